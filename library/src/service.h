// Service windows: one hidden window per slot, on its own thread, that probes the slot's unit on
// every device-change notice and drops a unit that no longer answers.
#pragma once

#include <cstdint>

#include "brevonix/platform/window.h"
#include "slots.h"

namespace brvx::lib {

inline constexpr const char* kServiceClassName = "brevonix-api-srm";

bool RegisterServiceClass();
void ServiceThread(DeviceSlot* slot);
platform::LResult ServiceWindowProc(platform::WindowHandle window, std::uint32_t message,
                                    platform::WParam wParam, platform::LParam lParam);
// True when slots 0 to n-1 all have their window; false as soon as one of their threads ended
// without one.
bool WaitForServiceWindows(unsigned n);
void StopServiceThreads(unsigned n);

}  // namespace brvx::lib
