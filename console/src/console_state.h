// The state every handler of the console shares: one instance for the program.
#pragma once

#include <cstdint>

#include "brevonix.h"

namespace console {

// While no unit is open the console shows the number that asks for any unit.
inline constexpr std::uint16_t kNoDevice = BRVX_ANY_DEVICE;
// The dialog's own message for trigger events, and its number of port rows.
inline constexpr std::uint32_t WM_USER_EVENT = BRVX_TRIGGER_MESSAGE;
inline constexpr int kPorts = BRVX_PORT_COUNT;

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
