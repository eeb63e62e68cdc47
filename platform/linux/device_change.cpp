/*
 * Posts a device change to every top-level window and returns how many.
 */
#include "brevonix/platform/device_change.h"

#include "brevonix/platform/test_seams.h"

namespace brvx::platform {

int RaiseDeviceChange(WParam eventType) {
    return BroadcastMessage(WM_DEVICECHANGE, eventType, 0);
}

}  // namespace brvx::platform
