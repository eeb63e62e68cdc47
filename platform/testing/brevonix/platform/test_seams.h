// Ways for the tests to reach states that the platform otherwise reaches only by chance. Exported
// by the platform library, declared only here, on the tests' include path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brevonix/platform/export.h"
#include "brevonix/platform/window.h"

namespace brvx::platform {

// Makes the next `count` window creations fail.
BRVX_PLATFORM_API void FailWindowCreationsForTesting(int count);

// Pretends to run on another kernel release ("2.6.9"); nothing restores the real one.
BRVX_PLATFORM_API void OverrideKernelReleaseForTesting(std::optional<std::string> release);

// Sets the wall clock as the device files see it: from now on, their readings of it and the times
// the kernel stamps on messages queued from now on are byNs later (earlier when negative). One
// step per process.
BRVX_PLATFORM_API void StepWallClockForTesting(std::int64_t byNs);

// Posts a device-change notice now, as the watcher does.
BRVX_PLATFORM_API int RaiseDeviceChange(WParam eventType);
BRVX_PLATFORM_API bool DeviceWatcherRunning();

}  // namespace brvx::platform
