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

}  // namespace brvx::platform
