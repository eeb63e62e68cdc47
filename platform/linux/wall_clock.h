// The clocks a device file reads: the monotonic clock, and the wall clock the kernel stamps
// messages with, together with a test's step of it (test_seams.h).
#pragma once

#include <time.h>

#include <cstdint>

namespace brvx::platform::linux_impl::wall_clock {

std::int64_t ClockNs(clockid_t clock);
// A wall time as it reads after the test's step, if one was made before it.
std::int64_t AfterTestStep(std::int64_t wallNs);

// The wall clock read together with its offset from the monotonic clock. The offset changes only
// when somebody sets the wall clock (rate corrections move both clocks alike), so comparing two
// offsets tells whether the wall clock was stepped in between.
struct WallClockReading {
    std::int64_t wallNs;
    std::int64_t offsetNs;
};

WallClockReading ReadWallClock();
// More than reading jitter: the wall clock was set between the two readings.
bool WallClockStepped(std::int64_t offsetNs, std::int64_t laterOffsetNs);

}  // namespace brvx::platform::linux_impl::wall_clock
