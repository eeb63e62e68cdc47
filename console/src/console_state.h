// The state every handler of the console shares: one instance for the program.
#pragma once

#include <cstdint>

namespace console {

inline constexpr std::uint16_t kNoDevice = 0xFFFF;
inline constexpr std::uint32_t WM_USER_EVENT = 0x2000;
inline constexpr int kPorts = 6;

struct ConsoleState {
    std::uint16_t currentDevice = 0;  // kNoDevice while no unit is open
    std::uint8_t directionBits = 0;   // bit i set: port i is an input
    std::uint8_t eventsEnabled = 0;   // the next open asks for trigger events
    std::uint8_t wdtCycleSel = 0;
    std::uint8_t filterIntervalSel = 0;
    std::uint8_t filterCountSel = 0;
    std::uint8_t trgModeSel[kPorts] = {};
};

extern ConsoleState consoleState;

}  // namespace console
