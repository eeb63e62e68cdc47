// Time: the wrapping millisecond tick count, sleeping, and a monotonic microsecond clock.
#pragma once

#include <cstdint>

#include "brevonix/platform/export.h"

namespace brvx::platform {

// Milliseconds since an arbitrary start, wrapping at 2^32.
BRVX_PLATFORM_API std::uint32_t TickCount();
BRVX_PLATFORM_API void SleepMs(std::uint32_t milliseconds);
BRVX_PLATFORM_API std::uint64_t MonotonicMicros();

}  // namespace brvx::platform
