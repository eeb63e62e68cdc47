// The gateway's log: one line per event on standard output, at four levels. Under the service
// manager (JOURNAL_STREAM set) each line starts with its syslog priority ("<6>") so the journal
// records it; elsewhere with the local time to the millisecond.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brvx::gateway {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// "error", "warning", "info", "debug"; nothing for another word.
std::optional<LogLevel> ParseLogLevel(std::string_view name);
// Sets the most verbose level written, and how lines start; call before any thread logs.
void SetLogLevel(LogLevel level);
bool Logs(LogLevel level);
void Log(LogLevel level, const std::string& line);

}  // namespace brvx::gateway
