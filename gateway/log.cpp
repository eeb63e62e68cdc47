/*
 * Writes log lines to standard output behind a journal priority or the local time. SetLogLevel
 * sets the threshold and also picks the prefix from the environment; before it runs, the level is
 * info and the prefix is the time.
 */
#include "log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace brvx::gateway {
namespace {

std::atomic<int> gLevel{static_cast<int>(LogLevel::kInfo)};
bool gJournal = false;

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
    if (name == "error") return LogLevel::kError;
    if (name == "warning") return LogLevel::kWarning;
    if (name == "info") return LogLevel::kInfo;
    if (name == "debug") return LogLevel::kDebug;
    return std::nullopt;
}

void SetLogLevel(LogLevel level) {
    gLevel = static_cast<int>(level);
    const char* journal = std::getenv("JOURNAL_STREAM");
    gJournal = journal && *journal;
}

bool Logs(LogLevel level) {
    // Levels count up from the most severe, so a message passes when its number is at most the
    // threshold.
    return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed);
}

void Log(LogLevel level, const std::string& line) {
    if (!Logs(level)) return;
    char prefix[64];
    if (gJournal) {
        // Indexed by the level's number, so the order must match LogLevel's.
        static constexpr int kPriority[] = {3, 4, 6, 7};  // err, warning, info, debug
        std::snprintf(prefix, sizeof prefix, "<%d>", kPriority[static_cast<int>(level)]);
    } else {
        timeval now{};
        gettimeofday(&now, nullptr);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(prefix, sizeof prefix, "%s.%03d ", date,
                      static_cast<int>(now.tv_usec / 1000 % 1000));
    }
    // One write per line, so that lines of different threads never mix.
    std::printf("%s%s\n", prefix, line.c_str());
    // Without the flush, lines would wait in stdio's buffer when the output is a pipe or file.
    std::fflush(stdout);
}

}  // namespace brvx::gateway
