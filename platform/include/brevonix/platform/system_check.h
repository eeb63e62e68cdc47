// Whether this system has every facility the library relies on.
#pragma once

#include <optional>
#include <string>

#include "brevonix/platform/export.h"

namespace brvx::platform {

// True on a supported system. False with lastError() kErrorAppWrongOs on an unsupported one, or
// with the query's own error when the system could not be asked.
BRVX_PLATFORM_API bool checkPlatform();

// Lets tests pretend to run on another kernel release ("2.6.9"); nothing restores the real one.
BRVX_PLATFORM_API void overrideKernelReleaseForTesting(std::optional<std::string> release);

}  // namespace brvx::platform
