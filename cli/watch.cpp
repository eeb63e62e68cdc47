// brevonix watch, brevonix record: trigger events as lines, JSON or a Value Change Dump.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brevonix/platform/readiness.h"
#include "brevonix/platform/signals.h"
#include "brevonix_events.h"
#include "commands.h"
#include "json.h"
#include "unit.h"
#include "values.h"

namespace brvx::cli {
namespace {

constexpr std::uint32_t kTriggerMessage = 0x2000;
constexpr std::uint32_t kQueueCapacity = 4096;

struct WatchOptions {
    std::vector<std::string> portSpecs;
    std::string filter = "1:1";
    long count = 0;
    double idleTimeout = 0;
    std::string format;
    bool json = false;
    std::string vcdPath;
};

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
    virtual void hit(const Hit& hit) = 0;
    virtual void lost(std::uint64_t count) = 0;
    virtual void end(long hits) = 0;
};

// Lines on standard output: plain, a format of the user's, or JSON.
class LinePrinter : public EventSink {
  public:
    LinePrinter(std::string format, bool json) : format_(std::move(format)), json_(json) {
        if (format_.empty()) format_ = "{time} #{seq} {port} {data} changed {changed}";
    }
    void begin(std::uint16_t device, const std::uint8_t (&)[kPortCount],
               std::uint64_t startNs) override {
        device_ = device;
        startNs_ = startNs;
        startWall_ = std::chrono::system_clock::now();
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
            std::printf("%s\n", out.str().c_str());
        } else {
            std::string line = format_;
            Replace(line, "{time}", time);
            Replace(line, "{ns}", std::to_string(hit.timestampNs));
            Replace(line, "{seq}", std::to_string(hit.sequence));
            Replace(line, "{unit}", std::to_string(device_));
            Replace(line, "{port}", PortName(hit.port));
            Replace(line, "{data}", Hex(hit.data));
            Replace(line, "{changed}", Hex(hit.changed));
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    void lost(std::uint64_t count) override {
        if (json_)
            std::printf(
                "%s\n",
                JsonObject().number("lost", static_cast<std::int64_t>(count)).str().c_str());
        else
            std::printf("lost %llu events\n", static_cast<unsigned long long>(count));
        std::fflush(stdout);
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
    std::uint16_t device_ = 0;
    std::uint64_t startNs_ = 0;
    std::chrono::system_clock::time_point startWall_;
};

// A Value Change Dump: one 1-bit signal per pin, PA0 to PF7, under one scope per unit; times in
// microseconds since the recording began.
class VcdWriter : public EventSink {
  public:
    explicit VcdWriter(const std::string& path) : path_(path), out_(path) {
        if (!out_) throw CommandError(kExitUsage, "cannot write '" + path + "'");
    }
    void begin(std::uint16_t device, const std::uint8_t (&ports)[kPortCount],
               std::uint64_t startNs) override {
        startNs_ = startNs;
        std::copy(std::begin(ports), std::end(ports), values_);
        std::time_t now = std::time(nullptr);
        char date[64];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        out_ << "$date " << date << " $end\n$version brevonix record 1.0 $end\n"
             << "$timescale 1 us $end\n$scope module unit" << device << " $end\n";
        for (unsigned port = 0; port < kPortCount; ++port)
            for (unsigned bit = 0; bit < 8; ++bit)
                out_ << "$var wire 1 " << Id(port, bit) << " " << PortName(port) << bit
                     << " $end\n";
        out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
        for (unsigned port = 0; port < kPortCount; ++port)
            for (unsigned bit = 0; bit < 8; ++bit)
                out_ << ((values_[port] >> bit) & 1) << Id(port, bit) << "\n";
        out_ << "$end\n";
    }
    void hit(const Hit& hit) override {
        std::uint64_t micros = hit.timestampNs > startNs_ ? (hit.timestampNs - startNs_) / 1000 : 0;
        if (micros <= lastMicros_) micros = lastMicros_ + 1;  // strictly increasing times
        lastMicros_ = micros;
        out_ << "#" << micros << "\n";
        for (unsigned bit = 0; bit < 8; ++bit)
            if (hit.changed >> bit & 1)
                out_ << ((hit.data >> bit) & 1) << Id(hit.port, bit) << "\n";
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
        out_ << "#" << std::max(ended, lastMicros_ + 1000) << "\n";
        out_.flush();
        std::printf("recorded %ld events to %s\n", hits, path_.c_str());
    }

  private:
    static char Id(unsigned port, unsigned bit) { return static_cast<char>('!' + port * 8 + bit); }
    std::string path_;
    std::ofstream out_;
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

int Watch(std::uint16_t device, const WatchOptions& options, EventSink& sink) {
    std::vector<WatchedPort> watched;
    for (const auto& spec : options.portSpecs) watched.push_back(ParseWatchSpec(spec));
    auto [interval, filterCount] = ParseFilter(options.filter);
    if (options.count < 0 || options.idleTimeout < 0)
        throw CommandError(kExitUsage, "--count and --idle-timeout take values of 0 or more");

    // Before the library starts its event thread, so that the thread inherits the blocked mask.
    int stopSignal = platform::terminationSignalDescriptor();
    std::unique_ptr<brvx_event_queue, QueueDeleter> queue(brvx_event_queue_new(kQueueCapacity));
    if (!queue || stopSignal < 0)
        throw CommandError(kExitUnitError, "cannot set up the event queue");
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
    for (const auto& w : watched) {
        restore.triggerSet(w.port);
        unit.check("BrvxSetTrgCond", [&] { return BrvxSetTrgCond(device, w.port, &w.condition); });
    }
    std::uint8_t ports[kPortCount] = {};
    for (unsigned port = 0; port < kPortCount; ++port)
        unit.check("BrvxInPort", [&] { return BrvxInPort(device, port, &ports[port]); });

    sink.begin(device, ports, MonotonicNs());
    int queueFd = brvx_event_queue_fd(queue.get());
    int idleMs = options.idleTimeout > 0 ? static_cast<int>(options.idleTimeout * 1000) : -1;
    long hits = 0;
    std::uint64_t lostSoFar = 0;
    int result = kExitOk;
    while (options.count == 0 || hits < options.count) {
        int ready = platform::waitReadable({queueFd, stopSignal}, idleMs);
        if (ready != 0) break;  // idle time-out, or SIGINT/SIGTERM: a normal end
        brvx_event events[64];
        int n = brvx_event_queue_read(queue.get(), events, 64, 0);
        bool gone = false;
        for (int i = 0; i < n && (options.count == 0 || hits < options.count); ++i) {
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
        LinePrinter printer(watchOptions->format, watchOptions->json);
        status = Watch(ParseUnit(*watchUnit), *watchOptions, printer);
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
        VcdWriter writer(recordOptions->vcdPath);
        status = Watch(device, *recordOptions, writer);
    });
}

}  // namespace brvx::cli
