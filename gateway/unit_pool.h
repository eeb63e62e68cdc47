// The units the gateway serves: opened on first use with the library's own calls, closed after a
// failure that says the unit went away, and opened again by a later request. A unit opened again
// is a new unit: everything the gateway kept for the old one (the values the library cannot read
// back: watchdog cycle, time-over values, filter, trigger conditions; and the hit counters) is
// dropped with it. Trigger hits are counted from the library's events.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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
    std::array<std::atomic<std::uint16_t>, kPorts> hits{};    // wraps at 65536, never cleared
    std::array<std::atomic<std::uint32_t>, kPorts> totals{};  // cleared by a master
    std::array<std::atomic<std::uint8_t>, kPorts> lastData{};
    // Hits of any port the library could not deliver (merged at the unit, taken by a replaced
    // connection, a failed data query, or records the window fell behind on): the gaps in the
    // window's sequence numbers. Never cleared by a master.
    std::atomic<std::uint32_t> lost{0};
    // The last sequence number the window delivered; kept across reset(), as the window is.
    std::atomic<std::uint64_t> lastSequence{0};
    void reset();
};

// Outputs the gateway drives when no client has written to a unit for `after`.
struct SafeState {
    std::chrono::milliseconds after{0};  // 0: never
    std::array<std::uint8_t, kPorts> outputs{};
};

// A Modbus exception code, or 0 for success.
using Outcome = std::uint8_t;
inline constexpr Outcome kDone = 0;

// The Modbus exception a library or unit code is answered with.
Outcome ExceptionFor(std::int32_t code);

class UnitPool {
  public:
    explicit UnitPool(SafeState safe = {});
    ~UnitPool();
    UnitPool(const UnitPool&) = delete;
    UnitPool& operator=(const UnitPool&) = delete;

    // Runs body(device, settings, counters) with the unit open and its lock held. body returns
    // the outcome of its library calls through outcomeOf(); a failure that says the unit has gone
    // closes it and drops what was kept (answered with exception 11). `write` marks a client's
    // write for the safe state.
    template <typename Body>
    Outcome use(unsigned device, bool write, Body body) {
        Slot& slot = slots_[device];
        std::lock_guard lock(slot.mutex);
        if (!slot.open) {
            if (Outcome opened = open(device, slot); opened != kDone) return opened;
        }
        auto number = static_cast<std::uint16_t>(device);
        callsOnThisThread() = 0;
        Outcome outcome = body(number, slot.settings, slot.counters);
        // A request answered from what the gateway keeps alone still asks whether the unit is
        // the one it was kept for.
        if (outcome == kDone && callsOnThisThread() == 0) outcome = stillThere(number);
        if (outcome == kGone) {
            drop(device, slot);
            return ExceptionFor(BRVX_INVALID_DEVICE);
        }
        if (write && safe_.after.count() > 0) {
            slot.lastWrite = std::chrono::steady_clock::now();
            slot.armed = true;
        }
        return outcome;
    }

    // For body: the outcome of one library call that returned `result`.
    static Outcome outcomeOf(std::uint16_t device, std::int32_t result);

  private:
    // Internal: the unit no longer answers (transfer failed, not open, not there).
    static constexpr Outcome kGone = 0xFF;

    struct Slot {
        std::mutex mutex;
        bool open = false;
        UnitSettings settings;
        HitCounters counters;
        const void* window = nullptr;
        bool armed = false;  // a client wrote since the outputs were last made safe
        std::chrono::steady_clock::time_point lastWrite;
    };

    // Library calls made through outcomeOf() by this thread's current body. A function, not a
    // thread_local member: the member's access wrapper across files trips the sanitizers.
    static unsigned& callsOnThisThread();

    Outcome open(unsigned device, Slot& slot);
    static Outcome stillThere(std::uint16_t device);
    void drop(unsigned device, Slot& slot);
    void watchWrites();
    void makeSafe(unsigned device, Slot& slot);

    std::array<Slot, kDevices> slots_;
    SafeState safe_;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace brvx::gateway
