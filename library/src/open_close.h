// Opening and closing units, and the event thread that reports trigger hits.
#pragma once

#include <atomic>
#include <cstdint>

#include "slots.h"

namespace brvx::lib {

// 0 when a device file was opened (its number written back for BRVX_ANY_DEVICE), else the code.
// notice, when given, is handed to the unit with the first command block of each connection.
std::int32_t OpenDeviceFile(std::uint16_t* device, const platform::NoticeEvent* notice = nullptr);
// True when the slot is closed afterwards; false when the wait or the close failed.
bool CloseDeviceFile(std::uint16_t device);
void EventThread(DeviceSlot* slot, const std::atomic<bool>* stop, platform::NoticeEvent* notice);
// Ends the slot's event thread, if one runs, and forgets where it posted.
void StopEventThread(DeviceSlot& slot);

}  // namespace brvx::lib
