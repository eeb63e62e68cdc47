// Ways for the tests to reach states that the platform otherwise reaches only by chance. Exported
// by the platform library, declared only here, on the tests' include path.
#pragma once

#include <optional>
#include <string>

#include "brevonix/platform/export.h"
#include "brevonix/platform/window.h"

namespace brvx::platform {

// Makes the next `count` window creations fail.
BRVX_PLATFORM_API void failWindowCreationsForTesting(int count);

// Pretends to run on another kernel release ("2.6.9"); nothing restores the real one.
BRVX_PLATFORM_API void overrideKernelReleaseForTesting(std::optional<std::string> release);

// Posts a device-change notice now, as the watcher does.
BRVX_PLATFORM_API int raiseDeviceChange(WParam eventType);
BRVX_PLATFORM_API bool deviceWatcherRunning();

}  // namespace brvx::platform
