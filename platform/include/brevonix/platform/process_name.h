// The short name the system keeps for a running process (what `ps -o comm` shows).
#pragma once

#include <string>

#include "brevonix/platform/export.h"

namespace brvx::platform {

// The program name of process pid, at most 15 characters on Linux, with bytes that are not
// printable text replaced by '?'. Empty when the process has gone or cannot be looked at.
BRVX_PLATFORM_API std::string ProcessName(int pid);

}  // namespace brvx::platform
