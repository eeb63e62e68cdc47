// Running under the service manager: a program tells it when it serves, keeps its watchdog fed,
// and writes log lines the journal files at their level.
#pragma once

#include <string>

namespace brvx::tools {

// Syslog priorities of log lines.
enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// Tells the service manager (when it started us with NOTIFY_SOCKET) that the program now serves,
// with status as the unit's status line. When the unit has WatchdogSec=, a thread of its own then
// sends WATCHDOG=1 at half that interval for the rest of the process's life. Call it once, after
// the program answers on its sockets; it does nothing when no service manager listens.
void NotifyReady(const std::string& status);

// How a log line starts: "<6>" (its priority) when standard output is the journal's stream
// (JOURNAL_STREAM names it), else the local time to the millisecond ("2026-05-04 13:02:01.123 ").
std::string LinePrefix(Priority priority);

}  // namespace brvx::tools
