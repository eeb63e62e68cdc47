// SIGINT and SIGTERM as something a program waits for, instead of handlers that interrupt it.
#pragma once

#include "brevonix/platform/export.h"

namespace brvx::platform {

// Blocks SIGINT and SIGTERM in the calling thread. Call it before starting other threads (the
// library's included), so that they inherit the mask and the signals wait for the program.
BRVX_PLATFORM_API void blockTerminationSignals();
// Waits for SIGINT or SIGTERM (blocked first) and returns which.
BRVX_PLATFORM_API int waitForTerminationSignal();
// A descriptor that becomes readable when SIGINT or SIGTERM (blocked first) arrives; -1 on
// failure. It lives as long as the process.
BRVX_PLATFORM_API int terminationSignalDescriptor();

}  // namespace brvx::platform
