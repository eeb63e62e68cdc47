// The bridge's log (a line per event on standard output) and the clocks its timing reads.
#pragma once

#include <time.h>

#include <cstdint>

namespace brvx::mqtt {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The steady clock in milliseconds, for deadlines.
std::int64_t NowMs();
// A clock's time in nanoseconds (CLOCK_MONOTONIC is the events' clock).
std::uint64_t ClockNs(clockid_t clock);

}  // namespace brvx::mqtt
