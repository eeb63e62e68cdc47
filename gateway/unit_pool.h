// The units the gateway serves: opened on first use with the library's own calls, closed after a
// failure that says the unit went away, and opened again by the next request. The values the
// library cannot read back (watchdog cycle, time-over values, filter, trigger conditions) are
// kept as last written through the gateway, and trigger hits are counted from the library's
// events.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "brevonix.h"
#include "register_map.h"

namespace brvx::gateway {

// What the gateway remembers of one unit while it has it open.
struct UnitSettings {
    std::uint8_t watchdogCycle = 0;
    std::array<std::uint8_t, kPorts> defaultOutputs{};
    std::uint8_t filterInterval = 0;
    std::uint8_t filterCount = 0;
    std::array<BrvxTrgCond, kPorts> triggers{};
};

struct HitCounters {
    std::array<std::atomic<std::uint16_t>, kPorts> hits{};
    std::array<std::atomic<std::uint8_t>, kPorts> lastData{};
};

// A Modbus exception code, or 0 for success.
using Outcome = std::uint8_t;
inline constexpr Outcome kDone = 0;

// The Modbus exception a library or unit code is answered with.
Outcome ExceptionFor(std::int32_t code);

class UnitPool {
  public:
    UnitPool();
    ~UnitPool();
    UnitPool(const UnitPool&) = delete;
    UnitPool& operator=(const UnitPool&) = delete;

    // Runs body(device, settings) with the unit open and its lock held. body returns the outcome
    // of its library calls through Call(); a failure that says the unit has gone closes it.
    template <typename Body>
    Outcome use(unsigned device, Body body) {
        Slot& slot = slots_[device];
        std::lock_guard lock(slot.mutex);
        if (!slot.open) {
            if (Outcome opened = open(device, slot); opened != kDone) return opened;
        }
        Outcome outcome = body(static_cast<std::uint16_t>(device), slot.settings);
        if (outcome == kGone) {
            BrvxClose(device);  // the next request opens it again
            slot.open = false;
        }
        return outcome == kGone ? ExceptionFor(BRVX_INVALID_DEVICE) : outcome;
    }

    const HitCounters& counters(unsigned device) const { return slots_[device].counters; }

    // For body: the outcome of one library call that returned `result`.
    static Outcome Call(std::uint16_t device, std::int32_t result);

  private:
    // Internal: the unit no longer answers (transfer failed, not open, not there).
    static constexpr Outcome kGone = 0xFF;

    struct Slot {
        std::mutex mutex;
        bool open = false;
        UnitSettings settings;
        HitCounters counters;
        const void* window = nullptr;
    };

    Outcome open(unsigned device, Slot& slot);

    std::array<Slot, kDevices> slots_;
};

}  // namespace brvx::gateway
