/*
 * Formats log lines, with a word for their severity in front, for the tools' logger, and turns
 * clock readings into plain integers.
 */
#include "log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace brvx::mqtt {

void Log(Priority priority, const char* format, ...) {
    if (!tools::Logs(priority)) return;
    // A longer message is cut at 1023 characters; vsnprintf still ends it with a null.
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Lower priority values are more severe, and anything milder than a warning gets no word.
    const char* level = priority <= Priority::kError     ? "error: "
                        : priority == Priority::kWarning ? "warning: "
                                                         : "";
    tools::LogLine(priority, std::string(level) + text);
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

}  // namespace brvx::mqtt
