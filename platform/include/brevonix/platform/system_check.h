// Whether this system has every facility the library relies on.
#pragma once

#include <optional>
#include <string>

#include "brevonix/platform/export.h"

namespace brvx::platform {

// True on a supported system. False with LastError() kErrorAppWrongOs on an unsupported one, or
// with the query's own error when the system could not be asked.
BRVX_PLATFORM_API bool CheckPlatform();

}  // namespace brvx::platform
