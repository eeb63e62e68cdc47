// brevonix watch: trigger events as lines, plain, in a format of the user's, or JSON.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "json.h"
#include "unit.h"
#include "values.h"
#include "watch_session.h"

namespace brvx::cli {
namespace {

// Lines on standard output: plain, a format of the user's, or JSON.
class LinePrinter : public EventSink {
  public:
    LinePrinter(Output& out, std::string format, bool json, bool banner)
        : out_(out), format_(std::move(format)), json_(json), banner_(banner) {
        if (format_.empty()) format_ = "{time} #{seq} {port} {data} changed {changed}";
    }
    // Takes the monotonic start and the wall clock at nearly the same moment; WallTime converts
    // later stamps from this pair, so begin must come before the first hit.
    void begin(std::uint16_t device, const std::uint8_t (&)[kPortCount],
               std::uint64_t startNs) override {
        device_ = device;
        startNs_ = startNs;
        startWall_ = std::chrono::system_clock::now();
    }
    void ready(const std::string& what) override {
        if (!banner_) return;
        out_.line(json_ ? JsonObject().boolean("ready", true).text("watching", what).str()
                        : "ready: watching " + what);
    }
    // JSON carries data and changed as plain numbers, while the text form writes them in
    // hexadecimal.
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
            out_.line(out.str());
        } else {
            // The keys are filled in on a copy, so format_ keeps its placeholders for the next
            // event.
            std::string line = format_;
            Replace(line, "{time}", time);
            Replace(line, "{ns}", std::to_string(hit.timestampNs));
            Replace(line, "{seq}", std::to_string(hit.sequence));
            Replace(line, "{unit}", std::to_string(device_));
            Replace(line, "{port}", PortName(hit.port));
            Replace(line, "{data}", Hex(hit.data));
            Replace(line, "{changed}", Hex(hit.changed));
            out_.line(line);
        }
    }
    // count is what was lost since the previous report, not a running total: the watch loop passes
    // the difference.
    void lost(std::uint64_t count) override {
        if (json_)
            out_.line(JsonObject().number("lost", static_cast<std::int64_t>(count)).str());
        else
            out_.line("lost " + std::to_string(count) + " events");
    }
    void end(long) override {}

  private:
    // Each search starts again from the beginning of text, so every occurrence is replaced, but a
    // value must not contain its own key or the loop would never end.
    static void Replace(std::string& text, const std::string& key, const std::string& value) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    // The wall-clock time of a monotonic time stamp, as HH:MM:SS.uuuuuu local time.
    std::string WallTime(std::uint64_t ns) const {
        // An event can be stamped before begin, because the trigger conditions are set earlier.
        // The unsigned difference then wraps, and the signed cast turns it back into a small
        // negative offset: 5 ns early gives -5.
        auto since = std::chrono::nanoseconds(static_cast<std::int64_t>(ns - startNs_));
        auto wall =
            startWall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
        std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
        // Keeps only the part below one second, as strftime prints whole seconds: 12.345678 s
        // leaves 345678, printed as .345678 with leading zeros kept.
        auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count() %
            1000000;
        // localtime_r fills this local struct instead of the static buffer that localtime shares.
        std::tm local{};
        localtime_r(&seconds, &local);
        char text[32];
        std::size_t used = std::strftime(text, sizeof text, "%H:%M:%S", &local);
        // HH:MM:SS takes 8 characters, so the fraction is written from there on, over the
        // terminating null.
        std::snprintf(text + used, sizeof text - used, ".%06lld", static_cast<long long>(micros));
        return text;
    }

    Output& out_;
    std::string format_;
    bool json_;
    bool banner_;
    std::uint16_t device_ = 0;
    // Belongs with startWall_: both name the same instant on two clocks and are set together in
    // begin.
    std::uint64_t startNs_ = 0;
    std::chrono::system_clock::time_point startWall_;
};

// --format and --json, for the commands that print lines.
void AddLineOptions(CLI::App* command, WatchOptions& options) {
    auto* format =
        command->add_option("--format", options.format,
                            "Line format: {time} {ns} {seq} {unit} {port} {data} {changed}");
    // The parser refuses --json together with --format, since a format would have no effect on
    // JSON lines.
    command->add_flag("--json", options.json, "One JSON object per event")->excludes(format);
}

// The order of the locals matters: the output uses the signals held by stop, and the printer keeps
// a reference to the output, so each is destroyed before what it depends on. The true makes stop
// also notice when a pipe or socket on standard output loses its reader.
int PrintHits(std::uint16_t device, const WatchOptions& options) {
    StopSources stop(true);
    auto out = StandardOutput(stop.signals());
    LinePrinter printer(*out, options.format, options.json, options.banner);
    return Watch(device, options, printer, stop);
}

// brevonix trigger UNIT PORT MODE MASK DATA: a program's trigger conditions are its own and end
// with it, so the command holds the unit with the condition and prints its hits, as watch does.
void AddTriggerCommand(CLI::App& app, int& status) {
    // The parser stores into these objects after this function has returned. They are therefore
    // shared, and the callback's copies of the pointers keep them alive; status is captured by
    // reference and must outlive the parsing.
    auto options = std::make_shared<WatchOptions>();
    auto words = std::make_shared<std::vector<std::string>>();
    auto* trigger = app.add_subcommand(
        "trigger",
        "Hold a unit with one port's trigger condition and print its hits until --count, "
        "--idle-timeout or Ctrl+C (as watch UNIT PORT:MODE:MASK:DATA)");
    trigger->add_option("UNIT PORT MODE MASK DATA", *words, "MODE: ALT, AND, OR or 1-3")
        ->required()
        ->expected(5);
    AddWatchLimits(trigger, *options);
    AddLineOptions(trigger, *options);
    trigger->callback([=, &status] {
        const auto& a = *words;
        std::uint16_t device = ParseUnit(a[0]);
        unsigned port = ParsePort(a[1]);
        std::uint8_t mode = ParseTriggerMode(a[2]);
        CheckWatchedMode(port, mode);
        // The results of these two calls are dropped: they are made for the error they throw on a
        // bad byte. Watch parses the same text again from the joined argument.
        ParseByte(a[3], "mask");
        ParseByte(a[4], "data byte");
        // The words PB AND 0x0F 0x05 become PB:AND:0x0F:0x05, so the trigger command runs through
        // the same path as watch with one port.
        options->portArguments = {PortName(port) + ":" + a[2] + ":" + a[3] + ":" + a[4]};
        status = PrintHits(device, *options);
    });
}

}  // namespace

void AddWatchCommands(CLI::App& app, int& status) {
    auto watchOptions = std::make_shared<WatchOptions>();
    auto* watch = app.add_subcommand("watch",
                                     "Print trigger events until --count, --idle-timeout or "
                                     "Ctrl+C, then put back what the watch changed");
    auto watchUnit = std::make_shared<std::string>();
    watch->add_option("UNIT", *watchUnit, kUnitHelp)->required();
    AddWatchOptions(watch, *watchOptions);
    AddLineOptions(watch, *watchOptions);
    // status is assigned only when PrintHits returns; a CommandError, from a bad unit number for
    // example, passes through the callback and leaves it unchanged.
    watch->callback([=, &status] { status = PrintHits(ParseUnit(*watchUnit), *watchOptions); });
    AddRecordCommand(app, status);
    AddTriggerCommand(app, status);
}

}  // namespace brvx::cli
