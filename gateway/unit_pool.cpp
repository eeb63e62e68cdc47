#include "unit_pool.h"

#include <modbus/modbus.h>

#include "brevonix_events.h"

namespace brvx::gateway {
namespace {

constexpr std::uint32_t kTriggerMessage = 0x2000;

// Called on the library's event thread for each record of a unit's window.
void CountHit(const brvx_event* event, void* context) {
    if (event->message != kTriggerMessage || event->wparam >= kPorts) return;
    auto* counters = static_cast<HitCounters*>(context);
    counters->hits[event->wparam].fetch_add(1, std::memory_order_relaxed);
    counters->lastData[event->wparam].store(static_cast<std::uint8_t>(event->lparam),
                                            std::memory_order_relaxed);
}

}  // namespace

Outcome ExceptionFor(std::int32_t code) {
    switch (code) {
        case BRVX_SYSTEM_ERROR:  // a transfer failed: the unit did not answer
        case BRVX_DEVICE_NOT_FOUND:
        case BRVX_INVALID_DEVICE:
            return MODBUS_EXCEPTION_GATEWAY_TARGET;
        case BRVX_INVALID_ARGUMENT:
        case BRVX_INVALID_PORT:
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        default:  // in use, bad direction, data not accord, the unit's own status
            return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
}

UnitPool::UnitPool() {
    for (Slot& slot : slots_) slot.window = brvx_callback_window_new(CountHit, &slot.counters);
}

UnitPool::~UnitPool() {
    for (unsigned device = 0; device < kDevices; ++device) {
        Slot& slot = slots_[device];
        std::lock_guard lock(slot.mutex);
        if (slot.open) BrvxClose(device);
        brvx_callback_window_free(slot.window);
    }
}

Outcome UnitPool::Call(std::uint16_t device, std::int32_t result) {
    if (result) return kDone;
    std::int32_t code = BrvxGetLastError(device);
    if (code == BRVX_SYSTEM_ERROR || code == BRVX_INVALID_DEVICE) return kGone;
    return ExceptionFor(code);
}

Outcome UnitPool::open(unsigned device, Slot& slot) {
    std::uint16_t number = static_cast<std::uint16_t>(device);
    if (!BrvxCreate(&number, slot.window, kTriggerMessage)) {
        // A number left open by a unit that went away is closed first, then opened again.
        if (BrvxGetLastError(BRVX_ANY_DEVICE) != BRVX_DEVICE_IN_USE)
            return ExceptionFor(BrvxGetLastError(BRVX_ANY_DEVICE));
        BrvxClose(device);
        if (!BrvxCreate(&number, slot.window, kTriggerMessage))
            return ExceptionFor(BrvxGetLastError(BRVX_ANY_DEVICE));
    }
    slot.open = true;
    slot.settings = UnitSettings{};  // the opening stops the filter; nothing else is known
    return kDone;
}

}  // namespace brvx::gateway
