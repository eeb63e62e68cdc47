// brevonix watch, brevonix record: trigger events as lines, JSON or a Value Change Dump.
#include <fcntl.h>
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
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brevonix_events.h"
#include "commands.h"
#include "json.h"
#include "unit.h"
#include "values.h"

namespace brvx::cli {
namespace {

constexpr std::uint32_t kTriggerMessage = 0x2000;
constexpr std::uint32_t kQueueCapacity = 4096;

// Without an event for this long, the watch asks the unit whether it still answers.
constexpr int kProbeIntervalMs = 500;

struct WatchOptions {
    std::vector<std::string> portSpecs;
    std::string filter = "1:1";
    std::string count = "0";
    std::string idleTimeout = "0";
    std::string format;
    bool json = false;
    bool banner = false;
    std::string vcdPath;
};

// Writing standard output failed: EPIPE when its reader has gone.
struct OutputFailed {
    int error;
};

void PrintLine(const std::string& line) {
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0)
        throw OutputFailed{errno};
}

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
WatchedPort ParseWatchSpec(const std::string& spec) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t colon; (colon = spec.find(':', start)) != std::string::npos;) {
        parts.push_back(spec.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(spec.substr(start));
    if (parts.size() > 4)
        throw CommandError(kExitUsage, "'" + spec + "' is not PORT[:MODE[:MASK[:DATA]]]");
    WatchedPort watched{ParsePort(parts[0]), {1, 0xFF, 0x00}};
    if (parts.size() > 1) watched.condition.mode = ParseTriggerMode(parts[1]);
    if (parts.size() > 2) watched.condition.mask = ParseByte(parts[2], "mask");
    if (parts.size() > 3) watched.condition.data = ParseByte(parts[3], "data byte");
    return watched;
}

std::pair<std::uint8_t, std::uint8_t> ParseFilter(const std::string& text) {
    auto colon = text.find(':');
    auto interval =
        static_cast<std::uint8_t>(ParseNumber(text.substr(0, colon), 5, "filter interval code"));
    std::uint8_t count =
        colon == std::string::npos ? 1 : ParseByte(text.substr(colon + 1), "filter count");
    return {interval, count};
}

std::uint64_t MonotonicNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// One trigger hit as the sinks see it.
struct Hit {
    std::uint64_t sequence;
    std::uint64_t timestampNs;  // monotonic
    unsigned port;
    std::uint8_t data;
    std::uint8_t changed;
};

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void begin(std::uint16_t device, const std::uint8_t (&ports)[kPortCount],
                       std::uint64_t startNs) = 0;
    // The unit is set up and the first event may come: the --banner line.
    virtual void ready(const std::string& what) = 0;
    virtual void hit(const Hit& hit) = 0;
    virtual void lost(std::uint64_t count) = 0;
    virtual void end(long hits) = 0;
};

// Lines on standard output: plain, a format of the user's, or JSON.
class LinePrinter : public EventSink {
  public:
    LinePrinter(std::string format, bool json, bool banner)
        : format_(std::move(format)), json_(json), banner_(banner) {
        if (format_.empty()) format_ = "{time} #{seq} {port} {data} changed {changed}";
    }
    void begin(std::uint16_t device, const std::uint8_t (&)[kPortCount],
               std::uint64_t startNs) override {
        device_ = device;
        startNs_ = startNs;
        startWall_ = std::chrono::system_clock::now();
    }
    void ready(const std::string& what) override {
        if (!banner_) return;
        PrintLine(json_ ? JsonObject().boolean("ready", true).text("watching", what).str()
                        : "ready: watching " + what);
    }
    void hit(const Hit& hit) override {
        std::string time = WallTime(hit.timestampNs);
        if (json_) {
            JsonObject out;
            out.text("time", time)
                .number("ns", static_cast<std::int64_t>(hit.timestampNs))
                .number("seq", static_cast<std::int64_t>(hit.sequence))
                .number("unit", device_)
                .text("port", PortName(hit.port))
                .number("data", hit.data)
                .number("changed", hit.changed);
            PrintLine(out.str());
        } else {
            std::string line = format_;
            Replace(line, "{time}", time);
            Replace(line, "{ns}", std::to_string(hit.timestampNs));
            Replace(line, "{seq}", std::to_string(hit.sequence));
            Replace(line, "{unit}", std::to_string(device_));
            Replace(line, "{port}", PortName(hit.port));
            Replace(line, "{data}", Hex(hit.data));
            Replace(line, "{changed}", Hex(hit.changed));
            PrintLine(line);
        }
    }
    void lost(std::uint64_t count) override {
        if (json_)
            PrintLine(JsonObject().number("lost", static_cast<std::int64_t>(count)).str());
        else
            PrintLine("lost " + std::to_string(count) + " events");
    }
    void end(long) override {}

  private:
    static void Replace(std::string& text, const std::string& key, const std::string& value) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    // The wall-clock time of a monotonic time stamp, as HH:MM:SS.uuuuuu local time.
    std::string WallTime(std::uint64_t ns) const {
        auto since = std::chrono::nanoseconds(static_cast<std::int64_t>(ns - startNs_));
        auto wall =
            startWall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
        std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
        auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count() %
            1000000;
        std::tm local{};
        localtime_r(&seconds, &local);
        char text[32];
        std::size_t used = std::strftime(text, sizeof text, "%H:%M:%S", &local);
        std::snprintf(text + used, sizeof text - used, ".%06lld", static_cast<long long>(micros));
        return text;
    }

    std::string format_;
    bool json_;
    bool banner_;
    std::uint16_t device_ = 0;
    std::uint64_t startNs_ = 0;
    std::chrono::system_clock::time_point startWall_;
};

// The dump's file. A regular file (new or existing) is written under a temporary name in its
// folder and renamed into place when the recording ends well, so a failed recording leaves an
// existing file as it was; anything else (a FIFO, /dev/stdout) is written directly. Nothing is
// opened before the unit is, and every write is checked.
class DumpFile {
  public:
    explicit DumpFile(std::string path) : path_(std::move(path)) {}
    ~DumpFile() {
        if (file_) std::fclose(file_);
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
    }
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;

    void open() {
        std::error_code ignored;
        std::string target = path_;
        if (std::filesystem::is_symlink(path_, ignored)) {
            auto resolved = std::filesystem::canonical(path_, ignored);
            if (!ignored) target = resolved.string();
        }
        struct stat info {};
        bool exists = ::stat(target.c_str(), &info) == 0;
        if (exists && !S_ISREG(info.st_mode)) {
            file_ = std::fopen(target.c_str(), "w");
            if (!file_) fail(errno);
            return;
        }
        target_ = target;
        auto slash = target.rfind('/');
        std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        for (int attempt = 0; !file_; ++attempt) {
            std::string candidate = folder + "." + name + "." + std::to_string(::getpid()) + "." +
                                    std::to_string(attempt) + ".tmp";
            int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST && attempt < 100) continue;
                fail(errno);
            }
            temporary_ = candidate;
            // An existing file keeps its permissions.
            if (exists) (void)::fchmod(fd, info.st_mode & 07777);
            file_ = ::fdopen(fd, "w");
            if (!file_) {
                int error = errno;
                ::close(fd);
                fail(error);
            }
        }
    }
    void write(const std::string& text) {
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail(errno);
    }
    void flush() {
        if (std::fflush(file_) != 0) fail(errno);
    }
    // The last flush, the close and the rename, each checked.
    void commit() {
        flush();
        if (!temporary_.empty() && ::fsync(::fileno(file_)) != 0) fail(errno);
        FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0) fail(errno);
        if (!temporary_.empty()) {
            if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
            temporary_.clear();
        }
    }

  private:
    [[noreturn]] void fail(int error) {
        throw CommandError(kExitUnitError, "cannot write '" + path_ + "': " + std::strerror(error));
    }
    std::string path_;
    std::string target_;
    std::string temporary_;
    FILE* file_ = nullptr;
};

// A Value Change Dump: one 1-bit signal per pin, PA0 to PF7, under one scope per unit; times in
// microseconds since the recording began.
class VcdWriter : public EventSink {
  public:
    VcdWriter(const std::string& path, bool banner) : path_(path), out_(path), banner_(banner) {}
    void begin(std::uint16_t device, const std::uint8_t (&ports)[kPortCount],
               std::uint64_t startNs) override {
        out_.open();
        startNs_ = startNs;
        std::copy(std::begin(ports), std::end(ports), values_);
        std::time_t now = std::time(nullptr);
        char date[64];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        std::string header =
            std::string("$date ") + date + " $end\n$version brevonix record 1.0 $end\n" +
            "$timescale 1 us $end\n$scope module unit" + std::to_string(device) + " $end\n";
        for (unsigned port = 0; port < kPortCount; ++port)
            for (unsigned bit = 0; bit < 8; ++bit)
                header += "$var wire 1 " + Id(port, bit) + " " + PortName(port) +
                          std::to_string(bit) + " $end\n";
        header += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
        for (unsigned port = 0; port < kPortCount; ++port)
            for (unsigned bit = 0; bit < 8; ++bit)
                header += std::to_string((values_[port] >> bit) & 1) + Id(port, bit) + "\n";
        header += "$end\n";
        out_.write(header);
        out_.flush();
    }
    void ready(const std::string& what) override {
        try {
            if (banner_) PrintLine("ready: recording " + what + " to " + path_);
        } catch (const OutputFailed&) {
            // The recording goes on without anyone reading the line.
        }
    }
    void hit(const Hit& hit) override {
        std::uint64_t micros = hit.timestampNs > startNs_ ? (hit.timestampNs - startNs_) / 1000 : 0;
        if (micros <= lastMicros_) micros = lastMicros_ + 1;  // strictly increasing times
        lastMicros_ = micros;
        std::string change = "#" + std::to_string(micros) + "\n";
        for (unsigned bit = 0; bit < 8; ++bit)
            if (hit.changed >> bit & 1)
                change += std::to_string((hit.data >> bit) & 1) + Id(hit.port, bit) + "\n";
        out_.write(change);
        out_.flush();
    }
    void lost(std::uint64_t count) override {
        std::fprintf(stderr, "brevonix: %llu events lost; the recording misses them\n",
                     static_cast<unsigned long long>(count));
    }
    void end(long hits) override {
        // The dump ends when the recording did, and at least a millisecond after the last change,
        // so that a reader sampling it sees the last values too.
        std::uint64_t ended = (MonotonicNs() - startNs_) / 1000;
        out_.write("#" + std::to_string(std::max(ended, lastMicros_ + 1000)) + "\n");
        out_.commit();
        // The recording is safe; a summary nobody reads is no failure.
        std::printf("recorded %ld events to %s\n", hits, path_.c_str());
        std::fflush(stdout);
    }

  private:
    static std::string Id(unsigned port, unsigned bit) {
        return std::string(1, static_cast<char>('!' + port * 8 + bit));
    }
    std::string path_;
    DumpFile out_;
    bool banner_;
    std::uint64_t startNs_ = 0;
    std::uint64_t lastMicros_ = 0;
    std::uint8_t values_[kPortCount] = {};
};

struct QueueDeleter {
    void operator()(brvx_event_queue* queue) const { brvx_event_queue_free(queue); }
};

// Puts back, when the watch ends however it ends, what the watch changed: the watched ports'
// trigger conditions (to NON: the library cannot read what they were) and the directions.
class Restorer {
  public:
    Restorer(std::uint16_t device, std::uint32_t directions)
        : device_(device), directions_(directions) {}
    ~Restorer() {
        BrvxTrgCond none{0, 0, 0};
        for (unsigned port : ports_) BrvxSetTrgCond(device_, port, &none);
        BrvxSetDirections(device_, directions_);
    }
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;
    void triggerSet(unsigned port) { ports_.push_back(port); }

  private:
    std::uint16_t device_;
    std::uint32_t directions_;
    std::vector<unsigned> ports_;
};

// What ends a watch from outside: SIGINT, SIGTERM and SIGHUP (a request to stop), SIGPIPE and a
// standard output whose reader has gone. The signals are blocked here, before the library starts
// a thread, so that every thread inherits the mask and they arrive on the descriptor instead.
class StopSources {
  public:
    // With watchOutput, standard output is the watch's product: its reader going ends the watch.
    explicit StopSources(bool watchOutput) {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd_ < 0)
            throw CommandError(kExitUnitError,
                               std::string("cannot wait for signals: ") + std::strerror(errno));
        struct stat info {};
        if (watchOutput && fstat(STDOUT_FILENO, &info) == 0 &&
            (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
            outputFd_ = STDOUT_FILENO;
    }
    ~StopSources() { close(signalFd_); }
    StopSources(const StopSources&) = delete;
    StopSources& operator=(const StopSources&) = delete;

    enum Wake { kTimeOut, kEvents, kStop, kOutputGone };
    // Waits up to timeoutMs (-1: without limit) for records on queueFd or a reason to stop.
    Wake wait(int queueFd, int timeoutMs) {
        // A pipe's writing end reports POLLERR once its reader has gone, whatever is asked for.
        pollfd fds[3] = {{signalFd_, POLLIN, 0}, {queueFd, POLLIN, 0}, {outputFd_, 0, 0}};
        int ready = poll(fds, outputFd_ >= 0 ? 3 : 2, timeoutMs);
        if (ready < 0 && errno != EINTR)
            throw CommandError(kExitUnitError, std::string("poll: ") + std::strerror(errno));
        if (ready <= 0) return kTimeOut;
        if (fds[0].revents) {
            signalfd_siginfo info{};
            if (read(signalFd_, &info, sizeof info) == sizeof info && info.ssi_signo == SIGPIPE)
                return kOutputGone;
            return kStop;
        }
        if (outputFd_ >= 0 && (fds[2].revents & (POLLERR | POLLHUP))) return kOutputGone;
        return kEvents;
    }

  private:
    int signalFd_ = -1;
    int outputFd_ = -1;
};

std::string TriggerText(const BrvxTrgCond& condition) {
    static const char* const modes[] = {"NON", "ALT", "AND", "OR"};
    return std::string(modes[condition.mode & 3]) + " mask " + Hex(condition.mask) + " data " +
           Hex(condition.data);
}

int Watch(std::uint16_t device, const WatchOptions& options, EventSink& sink, bool toOutput) {
    std::vector<WatchedPort> watched;
    for (const auto& spec : options.portSpecs) watched.push_back(ParseWatchSpec(spec));
    auto [interval, filterCount] = ParseFilter(options.filter);
    long count = ParseNumber(options.count, 0xFFFFFFFF, "--count");
    double idleTimeout = ParseSeconds(options.idleTimeout, "--idle-timeout");

    StopSources stop(toOutput);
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
    Restorer restore(device, directions);
    std::uint32_t inputs = directions;
    for (const auto& w : watched) inputs |= 1u << w.port;
    unit.check("BrvxSetDirections", [&] { return BrvxSetDirections(device, inputs); });
    unit.check("BrvxSetFilter", [&] { return BrvxSetFilter(device, interval, filterCount); });
    std::string what = "unit " + std::to_string(device) + ":";
    for (const auto& w : watched) {
        restore.triggerSet(w.port);
        unit.check("BrvxSetTrgCond", [&] { return BrvxSetTrgCond(device, w.port, &w.condition); });
        what += " " + PortName(w.port) + " " + TriggerText(w.condition) + ",";
    }
    what += " filter " + std::to_string(interval) + ":" + std::to_string(filterCount);
    std::uint8_t ports[kPortCount] = {};
    for (unsigned port = 0; port < kPortCount; ++port)
        unit.check("BrvxInPort", [&] { return BrvxInPort(device, port, &ports[port]); });

    int result = kExitOk;
    long hits = 0;
    try {
        sink.begin(device, ports, MonotonicNs());
        sink.ready(what);
        int queueFd = brvx_event_queue_fd(queue.get());
        using Clock = std::chrono::steady_clock;
        auto idleLimit =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idleTimeout));
        auto lastEvent = Clock::now();
        std::uint64_t lostSoFar = 0;
        while (count == 0 || hits < count) {
            int waitMs = kProbeIntervalMs;
            if (idleTimeout > 0) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(lastEvent + idleLimit -
                                                                         Clock::now());
                if (left.count() <= 0) break;  // idle time-out: a normal end
                waitMs = static_cast<int>(std::min<long long>(left.count(), kProbeIntervalMs));
            }
            auto wake = stop.wait(queueFd, waitMs);
            if (wake == StopSources::kStop || wake == StopSources::kOutputGone) break;
            if (wake == StopSources::kTimeOut) {
                // Quiet for a while: is the unit (and its driver) still there?
                if (Clock::now() - lastEvent >= std::chrono::milliseconds(kProbeIntervalMs)) {
                    std::uint32_t probe = 0;
                    if (!BrvxGetDirections(device, &probe)) {
                        std::int32_t code = FailureCode(device);
                        std::fprintf(stderr,
                                     "brevonix: unit %u no longer answers (error %d): has its "
                                     "driver stopped?\n",
                                     device, code);
                        result = kExitUnitGone;
                        break;
                    }
                }
                continue;
            }
            brvx_event events[64];
            int n = brvx_event_queue_read(queue.get(), events, 64, 0);
            bool gone = false;
            for (int i = 0; i < n && (count == 0 || hits < count); ++i) {
                const brvx_event& e = events[i];
                if (e.message == BRVX_EVENT_DEVICE_CHANGE) {
                    gone = gone || (e.wparam == BRVX_EVENT_DEVICE_REMOVAL && e.lparam == device);
                    continue;
                }
                if (e.message != kTriggerMessage || e.wparam >= kPortCount) continue;
                auto port = static_cast<unsigned>(e.wparam);
                auto data = static_cast<std::uint8_t>(e.lparam);
                sink.hit({e.sequence, e.timestamp_ns, port, data,
                          static_cast<std::uint8_t>(data ^ ports[port])});
                ports[port] = data;
                ++hits;
                lastEvent = Clock::now();
            }
            std::uint64_t lostNow = brvx_event_queue_lost(queue.get());
            if (lostNow != lostSoFar) sink.lost(lostNow - lostSoFar);
            lostSoFar = lostNow;
            if (gone) {
                std::fprintf(stderr, "brevonix: unit %u was pulled out\n", device);
                result = kExitUnitGone;
                break;
            }
        }
        sink.end(hits);
    } catch (const OutputFailed& failed) {
        // The reader of standard output has gone (a pipe's reader that had enough): a normal end.
        if (failed.error != EPIPE)
            throw CommandError(kExitUnitError, std::string("cannot write standard output: ") +
                                                   std::strerror(failed.error));
    }
    return result;
}

void AddWatchOptions(CLI::App* command, WatchOptions& options) {
    command->add_option("PORT", options.portSpecs,
                        "PORT[:MODE[:MASK[:DATA]]], e.g. PA or PB:AND:0x0F:0x05 (default: every "
                        "input port, ALT on every bit)");
    command->add_option("--filter", options.filter,
                        "INTERVAL[:COUNT] of the input filter (default 1:1)");
    command->add_option("--count", options.count, "Stop after N events");
    command->add_option("--idle-timeout", options.idleTimeout,
                        "Stop after S seconds without an event");
    command->add_flag("--banner", options.banner,
                      "Print a first line 'ready: ...' once the unit is set up and watched");
}

}  // namespace

void AddWatchCommands(CLI::App& app, int& status) {
    auto watchOptions = std::make_shared<WatchOptions>();
    auto* watch = app.add_subcommand("watch",
                                     "Print trigger events until --count, --idle-timeout or "
                                     "Ctrl+C, then put the trigger conditions back");
    auto watchUnit = std::make_shared<std::string>();
    watch->add_option("UNIT", *watchUnit, "Unit number 0 to 15")->required();
    AddWatchOptions(watch, *watchOptions);
    auto* format =
        watch->add_option("--format", watchOptions->format,
                          "Line format: {time} {ns} {seq} {unit} {port} {data} {changed}");
    watch->add_flag("--json", watchOptions->json, "One JSON object per event")->excludes(format);
    watch->callback([=, &status] {
        LinePrinter printer(watchOptions->format, watchOptions->json, watchOptions->banner);
        status = Watch(ParseUnit(*watchUnit), *watchOptions, printer, true);
    });

    auto recordOptions = std::make_shared<WatchOptions>();
    auto* record = app.add_subcommand(
        "record", "Record trigger events as a Value Change Dump (one signal per pin, PA0 to PF7)");
    auto recordUnit = std::make_shared<std::string>();
    record->add_option("UNIT", *recordUnit, "Unit number 0 to 15")->required();
    record->add_option("--vcd", recordOptions->vcdPath, "The file to write")->required();
    AddWatchOptions(record, *recordOptions);
    record->callback([=, &status] {
        std::uint16_t device = ParseUnit(*recordUnit);
        VcdWriter writer(recordOptions->vcdPath, recordOptions->banner);
        status = Watch(device, *recordOptions, writer, false);
    });
}

}  // namespace brvx::cli
