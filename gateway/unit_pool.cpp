#include "unit_pool.h"

#include <modbus/modbus.h>

#include "brevonix_events.h"
#include "error_text.h"
#include "log.h"
#include "open_outcome.h"

namespace brvx::gateway {
namespace {

// Called on the window's callback thread for each record of a unit's window, in order. A gap in
// the sequence numbers is records the library reported lost (a device-change record fills none).
void CountHit(const brvx_event* event, void* context) {
    auto* counters = static_cast<HitCounters*>(context);
    std::uint64_t previous = counters->lastSequence.exchange(event->sequence);
    if (event->sequence > previous + 1)
        counters->lost.fetch_add(static_cast<std::uint32_t>(event->sequence - previous - 1),
                                 std::memory_order_relaxed);
    if (event->message != BRVX_TRIGGER_MESSAGE || event->wparam >= kPorts) return;
    counters->hits[event->wparam].fetch_add(1, std::memory_order_relaxed);
    counters->totals[event->wparam].fetch_add(1, std::memory_order_relaxed);
    counters->lastData[event->wparam].store(static_cast<std::uint8_t>(event->lparam),
                                            std::memory_order_relaxed);
}

}  // namespace

void HitCounters::reset() {
    for (unsigned port = 0; port < kPorts; ++port) {
        hits[port] = 0;
        totals[port] = 0;
        lastData[port] = 0;
    }
    lost = 0;
}

Outcome ExceptionFor(std::int32_t code) {
    switch (ClassifyCode(code, CodeSource::kUnitCall)) {
        case CodeClass::kSucceeded:
            return kDone;
        case CodeClass::kUnitGone:
            return MODBUS_EXCEPTION_GATEWAY_TARGET;
        case CodeClass::kBadArgument:
            // An argument the gateway let through and the library refused; a bad direction or
            // data that disagrees is the unit's state, not the request's value.
            if (code == BRVX_INVALID_ARGUMENT || code == BRVX_INVALID_PORT)
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
        case CodeClass::kBusy:
        case CodeClass::kUnitError:
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

UnitPool::UnitPool(SafeState safe) : safe_(safe) {
    for (Slot& slot : slots_) slot.window = brvx_callback_window_new(CountHit, &slot.counters);
    if (safe_.after.count() > 0) watcher_ = std::thread([this] { watchWrites(); });
}

UnitPool::~UnitPool() {
    if (watcher_.joinable()) {
        {
            std::lock_guard lock(watchMutex_);
            stopping_ = true;
        }
        watchWake_.notify_all();
        watcher_.join();
    }
    for (unsigned device = 0; device < kDevices; ++device) {
        Slot& slot = slots_[device];
        std::lock_guard lock(slot.mutex);
        if (slot.open) BrvxClose(device);
        brvx_callback_window_free(slot.window);
    }
}

unsigned& UnitPool::callsOnThisThread() {
    thread_local unsigned calls = 0;
    return calls;
}

Outcome UnitPool::outcomeOf(std::uint16_t device, std::int32_t result) {
    ++callsOnThisThread();
    if (result) return kDone;
    std::int32_t code = BrvxGetLastError(device);
    if (ClassifyCode(code, CodeSource::kUnitCall) == CodeClass::kUnitGone) return kGone;
    return ExceptionFor(code);
}

Outcome UnitPool::stillThere(std::uint16_t device) {
    std::uint32_t directions = 0;
    return outcomeOf(device, BrvxGetDirections(device, &directions));
}

Outcome UnitPool::open(unsigned device, Slot& slot) {
    std::uint16_t number = static_cast<std::uint16_t>(device);
    slot.counters.reset();  // before the unit's event thread may count
    OpenOutcome outcome = OpenUnit(number, slot.window, BRVX_TRIGGER_MESSAGE);
    // A number still held open (by a unit that went away) is closed first, then opened again.
    if (!outcome.opened && outcome.codeClass() == CodeClass::kBusy) {
        BrvxClose(device);
        outcome = OpenUnit(number, slot.window, BRVX_TRIGGER_MESSAGE);
    }
    // While the unit cannot be opened it is absent to a master, whatever the reason.
    if (!outcome.opened) return MODBUS_EXCEPTION_GATEWAY_TARGET;
    slot.open = true;
    slot.settings = UnitSettings{};  // the opening turns the filter off; nothing else is known
    slot.armed = false;
    Log(Priority::kInfo, "unit " + std::to_string(device) + " opened");
    return kDone;
}

void UnitPool::drop(unsigned device, Slot& slot) {
    BrvxClose(device);  // a later request opens it again, as a new unit
    slot.open = false;
    slot.settings = UnitSettings{};
    slot.counters.reset();
    slot.armed = false;
    Log(Priority::kWarning, "unit " + std::to_string(device) + " has gone; closed");
}

void UnitPool::watchWrites() {
    std::unique_lock lock(watchMutex_);
    auto tick = std::max(std::chrono::milliseconds(10), safe_.after / 10);
    while (!watchWake_.wait_for(lock, tick, [this] { return stopping_; })) {
        auto now = std::chrono::steady_clock::now();
        for (unsigned device = 0; device < kDevices; ++device) {
            Slot& slot = slots_[device];
            std::lock_guard slotLock(slot.mutex);
            if (slot.open && slot.armed && now - slot.lastWrite >= safe_.after)
                makeSafe(device, slot);
        }
    }
}

// Drives every output port of the unit to its safe value; input ports are left alone.
void UnitPool::makeSafe(unsigned device, Slot& slot) {
    slot.armed = false;
    auto number = static_cast<std::uint16_t>(device);
    std::uint32_t inputs = 0;
    Outcome outcome = outcomeOf(number, BrvxGetDirections(number, &inputs));
    for (unsigned port = 0; port < kPorts && outcome == kDone; ++port)
        if (!(inputs & (1u << port)))
            outcome = outcomeOf(number, BrvxOutPort(number, port, safe_.outputs[port]));
    if (outcome == kGone) {
        drop(device, slot);
        return;
    }
    Log(outcome == kDone ? Priority::kInfo : Priority::kWarning,
        "unit " + std::to_string(device) + ": no write for " + std::to_string(safe_.after.count()) +
            " ms, outputs " +
            (outcome == kDone
                 ? "set to their safe values"
                 : "not all set to their safe values (exception " + std::to_string(outcome) + ")"));
}

}  // namespace brvx::gateway
