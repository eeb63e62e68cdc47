/*
 * Times come from the monotonic clock, so setting the wall clock never shifts them.
 */
#include "brevonix/platform/clock.h"

#include <time.h>

#include <cerrno>

namespace brvx::platform {

std::uint64_t MonotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::uint32_t TickCount() {
    // Wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<std::uint32_t>(MonotonicMicros() / 1000u);
}

void SleepMs(std::uint32_t milliseconds) {
    timespec rest{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupting signal leaves the unslept time in rest, which the next pass sleeps.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace brvx::platform
