// Running under the service manager: a program tells it when it serves, keeps its watchdog fed,
// and writes log lines the journal files at their level.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// A program's log: a line per event on standard output, started by LinePrefix. The level is the
// most verbose priority written (kInfo until set): "error", "warning", "info" or "debug" as a
// --log-level names it (nothing for another word). Set it before any thread logs.
std::optional<Priority> ParseLogLevel(std::string_view name);
void SetLogLevel(Priority level);
bool Logs(Priority priority);
// Writes the line when its priority is within the level, in one write so that the lines of
// different threads never mix.
void LogLine(Priority priority, std::string_view line);

}  // namespace brvx::tools
