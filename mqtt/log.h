// The bridge's log (a line per event on standard output, started by the tools' prefix: the time,
// or the line's priority for the journal) and the clocks its timing reads.
#pragma once

#include <time.h>

#include <cstdint>

#include "brevonix/tools/service.h"

namespace brvx::mqtt {

using tools::Priority;

void Log(Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The steady clock in milliseconds, for deadlines.
std::int64_t NowMs();
// A clock's time in nanoseconds (CLOCK_MONOTONIC is the events' clock).
std::uint64_t ClockNs(clockid_t clock);

}  // namespace brvx::mqtt
