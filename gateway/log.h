// The gateway's log: the tools' log (a line per event on standard output, started by the time or,
// for the journal, the line's priority), at the level --log-level sets.
#pragma once

#include <string>

#include "brevonix/tools/service.h"

namespace brvx::gateway {

using tools::Logs;
using tools::Priority;

inline void Log(Priority priority, const std::string& line) {
    tools::LogLine(priority, line);
}

}  // namespace brvx::gateway
