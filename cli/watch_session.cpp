// The watch loop shared by brevonix watch and brevonix record.
#include "watch_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "brevonix/tools/signals.h"
#include "commands.h"
#include "unit.h"
#include "unit_claims.h"

namespace brvx::cli {
namespace {

constexpr std::uint32_t kTriggerMessage = BRVX_TRIGGER_MESSAGE;
constexpr std::uint32_t kQueueCapacity = 4096;

// Without an event for this long, the watch asks the unit whether it still answers.
constexpr int kProbeIntervalMs = 500;

using Clock = std::chrono::steady_clock;

// Seconds as decimal digits with an optional fraction: "0.3", "20".
double ParseSeconds(const std::string& text, const char* what) {
    auto point = text.find('.');
    std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    bool digits =
        !text.empty() && text != "." &&
        std::all_of(whole.begin(), whole.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; });
    double seconds = digits ? std::strtod(text.c_str(), nullptr) : -1;
    if (!digits || seconds > 86400.0 * 365)
        throw CommandError(kExitUsage, std::string("bad ") + what + " '" + text +
                                           "': seconds from 0 to 31536000, e.g. 2 or 0.5");
    return seconds;
}

struct WatchedPort {
    unsigned port;
    BrvxTrgCond condition;
};

// PORT[:MODE[:MASK[:DATA]]]; the mode defaults to ALT on every bit.
WatchedPort ParseWatchedPort(const std::string& argument) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t colon; (colon = argument.find(':', start)) != std::string::npos;) {
        parts.push_back(argument.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(argument.substr(start));
    if (parts.size() > 4)
        throw CommandError(kExitUsage, "'" + argument + "' is not PORT[:MODE[:MASK[:DATA]]]");
    WatchedPort watched{ParsePort(parts[0]), {BRVX_TRG_ALT, 0xFF, 0x00}};
    if (parts.size() > 1) watched.condition.mode = ParseTriggerMode(parts[1]);
    if (parts.size() > 2) watched.condition.mask = ParseByte(parts[2], "mask");
    if (parts.size() > 3) watched.condition.data = ParseByte(parts[3], "data byte");
    CheckWatchedMode(watched.port, watched.condition.mode);
    return watched;
}

// Puts back, when the watch ends however it ends, what the watch changed: its trigger conditions
// (to NON: the library cannot read them; they are this program's own), the direction bits it
// flipped and the filter it set, each only where the unit still holds what the watch left.
class Restorer {
  public:
    Restorer(std::uint16_t device, std::uint32_t directions)
        : device_(device), directions_(directions) {}
    ~Restorer() {
        BrvxTrgCond none{0, 0, 0};
        for (unsigned port : ports_) BrvxSetTrgCond(device_, port, &none);
        directions_.putBack(device_);
        if (filter_) filter_->putBack();
    }
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;
    void triggerSet(unsigned port) { ports_.push_back(port); }
    DirectionClaim& directions() { return directions_; }
    void setFilter(FilterSetting wanted) { filter_.emplace(device_, wanted); }

  private:
    std::uint16_t device_;
    DirectionClaim directions_;
    std::optional<FilterClaim> filter_;
    std::vector<unsigned> ports_;
};

// The parsed limits of one watch.
struct Limits {
    long count;
    double idleTimeout;
    std::uint32_t ports = 0;  // bit n set: port n is watched
};

// Sets the unit up for the watch: inputs, filter and trigger conditions; returns what is watched
// as the banner says it, and fills ports with their bytes.
std::string SetUp(const Unit& unit, const WatchOptions& options, std::vector<WatchedPort> watched,
                  Restorer& restore, std::uint32_t directions, std::uint8_t (&ports)[kPortCount]) {
    std::uint16_t device = unit.number();
    std::uint32_t inputs = directions;
    for (const auto& w : watched) inputs |= 1u << w.port;
    if (inputs != directions) {
        unit.check("BrvxSetDirections", [&] { return BrvxSetDirections(device, inputs); });
        restore.directions().left(inputs);
    }
    std::string what = "unit " + std::to_string(device) + ":";
    for (const auto& w : watched) {
        restore.triggerSet(w.port);
        unit.check("BrvxSetTrgCond", [&] { return BrvxSetTrgCond(device, w.port, &w.condition); });
        what += std::string(what.back() == ':' ? " " : ", ") + PortName(w.port) + " " +
                TriggerText(w.condition);
    }
    if (!options.filter.empty()) {
        FilterSetting filter = ParseFilterSetting(options.filter);
        restore.setFilter(filter);
        what += ", filter " + FilterText(filter);
    }
    for (unsigned port = 0; port < kPortCount; ++port)
        unit.check("BrvxInPort", [&] { return BrvxInPort(device, port, &ports[port]); });
    return what;
}

// The events waiting on the queue, handed to the sink. Returns false when the unit was pulled
// out.
bool TakeEvents(brvx_event_queue* queue, std::uint16_t device, EventSink& sink,
                std::uint8_t (&ports)[kPortCount], const Limits& limits, long& hits,
                Clock::time_point& lastEvent) {
    brvx_event events[64];
    int n = brvx_event_queue_read(queue, events, 64, 0);
    bool gone = false;
    for (int i = 0; i < n && (limits.count == 0 || hits < limits.count); ++i) {
        const brvx_event& e = events[i];
        if (e.message == BRVX_EVENT_DEVICE_CHANGE) {
            gone = gone || (e.wparam == BRVX_EVENT_DEVICE_REMOVAL && e.lparam == device);
            continue;
        }
        // Only the ports asked for: a hit flagged on another port is not this watch's.
        if (e.message != kTriggerMessage || e.wparam >= kPortCount ||
            !(limits.ports >> e.wparam & 1))
            continue;
        auto port = static_cast<unsigned>(e.wparam);
        auto data = static_cast<std::uint8_t>(e.lparam);
        sink.hit({e.sequence, e.timestamp_ns, port, data,
                  static_cast<std::uint8_t>(data ^ ports[port])});
        ports[port] = data;
        ++hits;
        lastEvent = Clock::now();
    }
    return !gone;
}

// Whether the unit (and its driver) still answers; says so when not, after the sink has made
// way for the message.
bool StillAnswers(std::uint16_t device, EventSink& sink) {
    std::uint32_t probe = 0;
    if (BrvxGetDirections(device, &probe)) return true;
    std::int32_t code = FailureCode(device);
    sink.aside();
    std::fprintf(stderr,
                 "brevonix: unit %u no longer answers (error %d): has its driver stopped?\n",
                 device, code);
    return false;
}

// How long the next wait may last; 0 when the idle time-out has passed.
int WaitMs(const Limits& limits, Clock::time_point lastEvent, const EventSink& sink) {
    int waitMs = kProbeIntervalMs;
    if (sink.tickMs() > 0) waitMs = std::min(waitMs, sink.tickMs());
    if (limits.idleTimeout > 0) {
        auto idleLimit = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(limits.idleTimeout));
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(lastEvent + idleLimit - Clock::now());
        if (left.count() <= 0) return 0;
        waitMs = static_cast<int>(std::min<long long>(left.count(), waitMs));
    }
    return waitMs;
}

// The loop of a set-up watch; returns the exit code.
int Run(brvx_event_queue* queue, std::uint16_t device, EventSink& sink, StopSources& stop,
        std::uint8_t (&ports)[kPortCount], const Limits& limits) {
    int queueFd = brvx_event_queue_fd(queue);
    auto lastEvent = Clock::now();
    std::uint64_t lostSoFar = 0;
    long hits = 0;
    int result = kExitOk;
    while (limits.count == 0 || hits < limits.count) {
        int waitMs = WaitMs(limits, lastEvent, sink);
        if (waitMs == 0) break;  // idle time-out: a normal end
        auto wake = stop.wait(queueFd, waitMs);
        sink.tick();
        if (wake == StopSources::kStop || wake == StopSources::kOutputGone) break;
        if (wake == StopSources::kTimeOut) {
            // Quiet for a while: is the unit (and its driver) still there?
            if (Clock::now() - lastEvent >= std::chrono::milliseconds(kProbeIntervalMs) &&
                !StillAnswers(device, sink)) {
                result = kExitUnitGone;
                break;
            }
            continue;
        }
        bool present = TakeEvents(queue, device, sink, ports, limits, hits, lastEvent);
        std::uint64_t lostNow = brvx_event_queue_lost(queue);
        if (lostNow != lostSoFar) sink.lost(lostNow - lostSoFar);
        lostSoFar = lostNow;
        if (!present) {
            sink.aside();
            // The library reports a unit whose driver died as a pulled one.
            std::fprintf(stderr, "brevonix: unit %u was pulled out or its driver stopped\n",
                         device);
            result = kExitUnitGone;
            break;
        }
    }
    sink.end(hits);
    return result;
}

}  // namespace

std::uint64_t MonotonicNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

StopSources::StopSources(bool watchOutput) : signals_({SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct stat info {};
    if (watchOutput && fstat(STDOUT_FILENO, &info) == 0 &&
        (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
        outputFd_ = STDOUT_FILENO;
}

StopSources::Wake StopSources::wait(int queueFd, int timeoutMs) {
    // A pipe's writing end reports POLLERR once its reader has gone, whatever is asked for.
    pollfd fds[3] = {{signals_.fd(), POLLIN, 0}, {queueFd, POLLIN, 0}, {outputFd_, 0, 0}};
    int ready = poll(fds, outputFd_ >= 0 ? 3 : 2, timeoutMs);
    if (ready < 0 && errno != EINTR)
        throw CommandError(kExitUnitError, std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) return kTimeOut;
    if (fds[0].revents) {
        int signal = signals_.take();
        if (signal == SIGPIPE) return kOutputGone;
        return signal ? kStop : kEvents;
    }
    if (outputFd_ >= 0 && (fds[2].revents & (POLLERR | POLLHUP))) return kOutputGone;
    return kEvents;
}

void CheckWatchedMode(unsigned port, std::uint8_t mode) {
    if (mode == BRVX_TRG_NON)
        throw CommandError(kExitUsage, PortName(port) +
                                           " NON: a NON condition never hits, so nothing would "
                                           "be printed; give ALT, AND or OR");
}

std::string TriggerText(const BrvxTrgCond& condition) {
    return std::string(tools::TriggerModeName(condition.mode)) + " mask " + Hex(condition.mask) +
           " data " + Hex(condition.data);
}

int Watch(std::uint16_t device, const WatchOptions& options, EventSink& sink, StopSources& stop) {
    std::vector<WatchedPort> watched;
    for (const auto& argument : options.portArguments)
        watched.push_back(ParseWatchedPort(argument));
    if (!options.filter.empty())
        ParseFilterSetting(options.filter);  // a bad filter is said before the unit is touched
    Limits limits{static_cast<long>(ParseNumber(options.count, 0xFFFFFFFF, "--count")),
                  ParseSeconds(options.idleTimeout, "--idle-timeout")};

    std::unique_ptr<brvx_event_queue, QueueDeleter> queue(brvx_event_queue_new(kQueueCapacity));
    if (!queue) throw CommandError(kExitUnitError, "cannot set up the event queue");
    Unit unit(device, brvx_event_queue_window(queue.get()), kTriggerMessage);

    std::uint32_t directions = 0;
    unit.check("BrvxGetDirections", [&] { return BrvxGetDirections(device, &directions); });
    if (watched.empty())
        for (unsigned port = 0; port < kPortCount; ++port)
            if (directions >> port & 1) watched.push_back({port, {1, 0xFF, 0x00}});
    if (watched.empty())
        throw CommandError(kExitUsage, "unit " + std::to_string(device) +
                                           " has no input port to watch: name the ports");
    for (const auto& w : watched) limits.ports |= 1u << w.port;
    Restorer restore(device, directions);
    std::uint8_t ports[kPortCount] = {};
    std::string what = SetUp(unit, options, watched, restore, directions, ports);
    try {
        sink.begin(device, ports, MonotonicNs());
        sink.ready(what);
        return Run(queue.get(), device, sink, stop, ports, limits);
    } catch (const OutputFailed& failed) {
        // The reader of standard output has gone (a pipe's reader that had enough): a normal end.
        if (failed.error != EPIPE)
            throw CommandError(kExitUnitError, std::string("cannot write standard output: ") +
                                                   std::strerror(failed.error));
    } catch (const OutputStopped&) {
        // The unit is put back all the same, on the way out.
        sink.aside();
        throw CommandError(kExitUnitError,
                           "stopped by a signal while its output waited for a reader: the output "
                           "is incomplete");
    }
    return kExitOk;
}

void AddWatchOptions(CLI::App* command, WatchOptions& options) {
    command->add_option("PORT", options.portArguments,
                        "PORT[:MODE[:MASK[:DATA]]], e.g. PA or PB:AND:0x0F:0x05 (default: every "
                        "input port, ALT on every bit)");
    AddWatchLimits(command, options);
}

void AddWatchLimits(CLI::App* command, WatchOptions& options) {
    command->add_option("--filter", options.filter,
                        "Set the input filter to INTERVAL[:COUNT] (count 1 when left out) for the "
                        "watch's length (default: left as it is)");
    command->add_option("--count", options.count, "Stop after N events");
    command->add_option("--idle-timeout", options.idleTimeout,
                        "Stop after S seconds without an event");
    command->add_flag("--banner", options.banner,
                      "Print a first line 'ready: ...' once the unit is set up and watched");
}

}  // namespace brvx::cli
