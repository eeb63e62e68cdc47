// Device-change notices: WM_DEVICECHANGE posted to every top-level window of the process whenever
// a device file appears in or disappears from the namespace.
//
// A watcher on the namespace directory runs while the process has at least one window, and stops
// (its thread joined) when the last window is destroyed.
#pragma once

#include "brevonix/platform/export.h"
#include "brevonix/platform/window.h"

namespace brvx::platform {

inline constexpr WParam DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr WParam DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WParam DBT_DEVICEREMOVECOMPLETE = 0x8004;

// Posts the arrival or removal of one device to every window. A device is removed once: its
// removal is posted only if none was since its last arrival, whoever found it first (the watcher
// seeing its file go, or the library seeing its driver die and the file then go). Returns how many
// windows it was posted to; 0 for a removal already posted.
BRVX_PLATFORM_API int PostDeviceChange(WParam kind, LParam device);

}  // namespace brvx::platform
