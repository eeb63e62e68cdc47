/*
 * Reports readiness and watchdog signs of life to systemd, and writes levelled log lines. A line
 * passes the level check, gets a prefix suited to where standard output goes, and is flushed at
 * once. The level is the state that logging threads share with whoever sets it.
 */
#include "brevonix/tools/service.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace brvx::tools {

namespace {

// Atomic so that threads can read it while logging; relaxed order suffices because no other data
// depends on it.
std::atomic<int> gLogLevel{static_cast<int>(Priority::kInfo)};

// JOURNAL_STREAM is "DEVICE:INODE" of the stream the journal gave us; it may have been inherited
// by a child whose output goes elsewhere, so it counts only when standard output is that stream.
bool StdoutIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    if (fstat(STDOUT_FILENO, &info) != 0) return false;
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

}  // namespace

void NotifyReady(const std::string& status) {
    std::string message = "READY=1\nSTATUS=" + status;
    // The 0 leaves NOTIFY_SOCKET in the environment, which the watchdog thread's later calls still
    // need.
    if (sd_notify(0, message.c_str()) <= 0) return;  // no service manager listens
    std::uint64_t watchdogUs = 0;
    if (sd_watchdog_enabled(0, &watchdogUs) <= 0 || watchdogUs == 0) return;
    // The period is captured by value because the detached thread outlives this call. An interval
    // of 30 s gives a message at once and then one every 15 s.
    std::thread([period = std::chrono::microseconds(watchdogUs / 2)] {
        for (;;) {
            sd_notify(0, "WATCHDOG=1");
            std::this_thread::sleep_for(period);
        }
    }).detach();
}

std::string LinePrefix(Priority priority) {
    // Decided once, at the first call, so standard output has to be in its final place before
    // anything is logged.
    static const bool journal = StdoutIsJournal();
    char text[40];
    if (journal) {
        std::snprintf(text, sizeof text, "<%d>", static_cast<int>(priority));
        return text;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // The milliseconds go right after the date and time, over strftime's terminating null:
    // 123456789 ns gives ".123 ".
    std::snprintf(text + used, sizeof text - used, ".%03ld ", now.tv_nsec / 1000000);
    return text;
}

std::optional<Priority> ParseLogLevel(std::string_view name) {
    if (name == "error") return Priority::kError;
    if (name == "warning") return Priority::kWarning;
    if (name == "info") return Priority::kInfo;
    if (name == "debug") return Priority::kDebug;
    return std::nullopt;
}

void SetLogLevel(Priority level) {
    gLogLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool Logs(Priority priority) {
    // Smaller numbers are more urgent: at kInfo (6), kWarning (4) passes and kDebug (7) does not.
    return static_cast<int>(priority) <= gLogLevel.load(std::memory_order_relaxed);
}

void LogLine(Priority priority, std::string_view line) {
    if (!Logs(priority)) return;
    std::string text = LinePrefix(priority);
    text.append(line).push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without the flush, lines to a pipe or file would sit in the buffer and appear late or be
    // lost in a crash.
    std::fflush(stdout);
}

}  // namespace brvx::tools
