// Opening and closing units, and the event thread that reports trigger hits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "slots.h"

namespace brvx::lib {

// 0 when a device file was opened (its number written back for BRVX_ANY_DEVICE), else the code.
// notice, when given, is handed to the unit with the first command block of each connection.
std::int32_t OpenDeviceFile(std::uint16_t* device, const platform::NoticeEvent* notice = nullptr);
// How a close at the unit ended: the code to record (0 when it succeeded), and whether the slot is
// closed now. The unit stays open only when it refused the close with a status of its own, or when
// its mutex could not be had within the transfer limit.
struct CloseOutcome {
    std::int32_t code;
    bool closed;
};
// Sends the close command under the unit's mutex (waited for at most the transfer limit) and
// closes the file unless the unit stays open.
CloseOutcome CloseAtUnit(DeviceSlot& slot);

// Where an event thread posts, and the notice it waits for.
struct EventDelivery {
    const void* window;
    std::uint32_t message;
    std::shared_ptr<platform::NoticeEvent> notice;
};
// Starts the slot's event thread; false when no thread could be started.
bool StartEventThread(DeviceSlot& slot, const EventDelivery& delivery);
void EventThread(DeviceSlot* slot, const std::atomic<bool>* stop, platform::NoticeEvent* notice);
// Ends the slot's event thread, if one runs, and forgets where it posted.
void StopEventThread(DeviceSlot& slot);

}  // namespace brvx::lib
