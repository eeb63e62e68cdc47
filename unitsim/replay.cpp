/*
 * Plays a recorded trace into a served unit by turning its steps into "input" requests on the
 * server's control channel, each sent when its time comes. RunReplay() checks the whole trace
 * first, so an unusable one is refused before any pin is driven, then Play() runs one Player for
 * as many passes as needed. Every wait in a pass polls the termination-signal descriptor, which is
 * how a replay is cut short. Failures on the way travel as exceptions up to RunReplay(), which
 * turns them into messages and exit codes: 2 for a trace that cannot be played, 1 for a replay
 * that failed or was cut short.
 */
#include "replay.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "brevonix.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/seqpacket.h"
#include "brevonix/protocol/names.h"
#include "brevonix/tools/progress_line.h"
#include "brevonix/tools/signals.h"
#include "brevonix/tools/value_grammar.h"
#include "control_client.h"
#include "vcd_trace.h"

namespace brvx::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds each single request. drive() waits for its answer before the next step, so a signal that
// arrives meanwhile is noticed only at the next waitUntil().
constexpr int kReplyTimeoutMs = 10000;

// A failed replay's message.
struct ReplayFailed {
    // May already end in a newline when it comes from the server's reply; RunReplay() adds one
    // only where it is missing.
    std::string what;
};

// One request on the server's control channel: what it answered after "ok"; throws ReplayFailed
// unless it answers ok.
std::string Request(const std::string& control, const std::string& request) {
    ControlReply reply = ExchangeControl(control, request, kReplyTimeoutMs);
    if (reply.outcome == ControlReply::Outcome::NoServer)
        throw ReplayFailed{"no server is running (start one with 'brevonix-unitsim serve')"};
    if (reply.outcome == ControlReply::Outcome::NoAnswer)
        throw ReplayFailed{"the server did not answer"};
    // Cuts the three characters of "ok\n", so the caller gets only the lines below it.
    if (reply.text.rfind("ok\n", 0) == 0) return reply.text.substr(3);
    // Drops the first word: "error no such unit" becomes "no such unit". In a reply without a
    // space, find() gives npos, and npos + 1 wraps to 0, so the whole text is kept.
    throw ReplayFailed{reply.text.substr(reply.text.find(' ') + 1)};
}

// A pass shorter than this is not looped: each pass drives the unit at least once.
constexpr std::chrono::milliseconds kShortestLoop{10};
// Falling this far behind the trace's times is reported (once).
constexpr std::chrono::milliseconds kReportedLag{100};

// The pins of each port as the server has them now ("show DEVICE"): the pins a trace gives no
// value keep these.
std::array<std::uint8_t, kTracePorts> CurrentPins(const std::string& control, unsigned device) {
    std::string shown = Request(control, "show " + std::to_string(device));
    // A port that the reply does not list stays at 0.
    std::array<std::uint8_t, kTracePorts> pins{};
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, direction, latch, value;
        // A line with fewer than four words is no port line and is passed over; words after the
        // fourth are ignored.
        if (!(words >> name >> direction >> latch >> value)) continue;
        auto port = tools::ParsePortText(name);
        auto number = tools::ParseNumberText(value, 255);
        // ParsePortText() also takes bare digits such as "0", so the length test keeps only lines
        // that start with a two-character name like "PA".
        if (port && name.size() == 2 && number) pins[*port] = static_cast<std::uint8_t>(*number);
    }
    return pins;
}

// How often the progress line is redrawn.
constexpr std::chrono::milliseconds kProgressEvery{250};

// A replay in progress: where it drives, the pins it leaves alone, when it fell behind, and the
// progress line on a terminal.
class Player {
  public:
    // Members are initialized in the order they are declared, so control_ is filled before base_
    // uses it for its request; keep that order. That request can throw ReplayFailed, and the
    // ReplayCommand is held by reference, so it must outlive the player.
    Player(const ReplayCommand& replay, std::string control, int signalFd, bool progress)
        : replay_(replay),
          control_(std::move(control)),
          signalFd_(signalFd),
          base_(CurrentPins(control_, replay.device)),
          progress_(progress) {}

    // One pass through the trace, read again as it goes; false when a signal ended it.
    bool playOnce(const TraceFile& file, const TraceSummary& summary) {
        TraceReader reader(file, summary.bytes);
        summary_ = &summary;
        done_ = 0;
        ++passes_;
        // Each pass counts from its own start, so the trace's times begin at zero again and lag
        // from one pass is not carried into the next.
        start_ = Clock::now();
        while (auto step = reader.next()) {
            if (!waitUntil(At(step->timeNs))) return false;
            drive(step->port, step->value, step->mask);
            // Counts steps that drive() skips too, so that the progress line measures the trace
            // and not the requests sent.
            ++done_;
        }
        // The time after the last change belongs to the pass: with --loop the next one starts only
        // when the trace's full length is over.
        return waitUntil(At(summary.endNs));
    }

  private:
    void drive(unsigned port, std::uint8_t value, std::uint8_t mask) {
        if (mask == 0 || !replay_.ports[port]) return;
        // Bits in the mask come from the trace, the others from base_: base 0xF0, mask 0x0F and
        // value 0x35 give 0xF5.
        auto pins = static_cast<std::uint8_t>((base_[port] & ~mask) | (value & mask));
        Request(control_, "input " + std::to_string(replay_.device) + " " + std::to_string(port) +
                              " " + std::to_string(pins));
    }

    // Waits until the time comes; false when a termination signal came first, however late.
    bool waitUntil(Clock::time_point when) {
        for (;;) {
            auto left = when - Clock::now();
            // A time already past becomes a zero timeout, since ppoll() refuses a negative one.
            // The descriptor is still polled once, so a replay that runs behind can be stopped.
            if (left < Clock::duration::zero()) left = Clock::duration::zero();
            // With a progress line the wait is cut into slices of at most 250 ms to redraw it;
            // without one it sleeps through to the step.
            if (progress_.shown()) left = std::min<Clock::duration>(left, kProgressEvery);
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec timeout{static_cast<time_t>(ns / 1000000000),
                             static_cast<long>(ns % 1000000000)};
            pollfd fd{signalFd_, POLLIN, 0};
            if (ppoll(&fd, 1, &timeout, nullptr) > 0) return false;
            showProgress();
            // A slice that ran out, or an interrupted ppoll(), may leave time to wait, so the
            // clock decides and not ppoll()'s result.
            if (Clock::now() >= when) return noteLag(when);
        }
    }

    void showProgress() {
        auto now = Clock::now();
        if (!progress_.shown() || now - lastDrawn_ < kProgressEvery) return;
        lastDrawn_ = now;
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
        // Elapsed time is real time, so the total is scaled to match: a 10 s trace at speed 2
        // shows 5 s.
        auto total = static_cast<double>(summary_->endNs) / replay_.speed;
        std::string text = "replaying: " + std::to_string(done_) + " of " +
                           std::to_string(summary_->steps) + " changes, " +
                           tools::Duration(static_cast<std::uint64_t>(elapsed)) + " of " +
                           tools::Duration(static_cast<std::uint64_t>(total));
        if (replay_.loop) text += ", pass " + std::to_string(passes_);
        progress_.show(text);
    }

    // Always true, so that waitUntil() can return it directly: lag is reported but never ends the
    // replay, and late steps are still driven, without waiting.
    bool noteLag(Clock::time_point when) {
        auto behind = Clock::now() - when;
        if (!lagReported_ && behind > kReportedLag) {
            lagReported_ = true;
            progress_.clear();
            std::cerr << "brevonix-unitsim: replay is "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(behind).count()
                      << " ms behind the trace's times: the server takes changes slower than "
                         "the trace gives them\n";
        }
        return true;
    }

    // A step at 3,000,000 ns at speed 2 is due 1.5 ms after the pass began. Unplayable() caps the
    // scaled length at 1e18 ns, which fits the 64-bit count.
    Clock::time_point At(std::uint64_t ns) const {
        return start_ + std::chrono::nanoseconds(
                            static_cast<std::int64_t>(static_cast<double>(ns) / replay_.speed));
    }

    const ReplayCommand& replay_;
    std::string control_;
    int signalFd_;
    // Read once, when the player is built: later passes use the same values, even if something
    // else has driven the pins since.
    std::array<std::uint8_t, kTracePorts> base_;
    bool lagReported_ = false;
    tools::ProgressLine progress_;
    // Set by playOnce() before its first wait, because showProgress() reads it.
    const TraceSummary* summary_ = nullptr;
    std::uint64_t done_ = 0;
    std::uint64_t passes_ = 0;
    Clock::time_point start_;
    Clock::time_point lastDrawn_;
};

CLI::Validator DeviceNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto value = tools::ParseDeviceText(text);
            if (!value) return tools::NumberProblem("device number", text, BRVX_MAX_DEVICES - 1);
            // Rewritten as plain decimal for the conversion to unsigned that follows; this takes
            // effect because the option installs the validator with transform() and not check().
            text = std::to_string(*value);
            return {};
        },
        "0 to " + std::to_string(BRVX_MAX_DEVICES - 1));
}

// A speed: a finite number from 0.001 to 1000 (the range check alone lets NaN through).
CLI::Validator Speed() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::size_t used = 0;
            double value = 0;
            try {
                value = std::stod(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // stod() stops at the first character it cannot use, so "2x" gives used 1 against size
            // 2 and is refused. After an exception used is 0, which refuses any non-empty text; an
            // empty one fails on its value of 0.
            if (used != text.size() || !std::isfinite(value) || value < 0.001 || value > 1000)
                return "bad speed '" + text + "': a number from 0.001 to 1000";
            return {};
        },
        "0.001 to 1000");
}

// "PA,PC" or "0,2": the ports to drive.
CLI::Validator PortList(std::array<bool, BRVX_PORT_COUNT>& ports) {
    return CLI::Validator(
        [&ports](std::string& text) -> std::string {
            // The array starts with every port on, so it is cleared first and only the listed
            // ports are switched on again.
            ports.fill(false);
            std::istringstream items(text);
            for (std::string item; std::getline(items, item, ',');) {
                auto port = tools::ParsePortText(item);
                if (!port) return tools::PortProblem(item);
                ports[*port] = true;
            }
            return {};
        },
        "PORT,...");
}

// Refuses what cannot be played: a loop too short to drive anything, times beyond reach.
std::optional<std::string> Unplayable(const TraceSummary& trace, const ReplayCommand& replay) {
    // 1e18 ns is about 31.7 years. For the loop limit, 10 ms is 1e7 ns: a 15 ms trace at speed 2
    // lasts 7.5 ms, so it is refused with --loop but plays once without it.
    double passNs = static_cast<double>(trace.endNs) / replay.speed;
    if (passNs > 1e18) return "at this speed the trace would last over 30 years";
    if (replay.loop && passNs < 1e6 * static_cast<double>(kShortestLoop.count()))
        return "the trace lasts under " + std::to_string(kShortestLoop.count()) +
               " ms at this speed: too short to loop";
    return std::nullopt;
}

}  // namespace

// The options write straight into the returned object, so the caller must keep it alive until
// parsing is done.
std::unique_ptr<ReplayCommand> AddReplayCommand(CLI::App& app) {
    auto replay = std::make_unique<ReplayCommand>();
    replay->command = app.add_subcommand(
        "replay",
        "Drive a unit's input pins from a trace that 'brevonix record' wrote, at its times; ends "
        "with the trace (or repeats it with --loop until SIGINT or SIGTERM)");
    replay->command
        ->add_option("device", replay->device,
                     "Device number 0 to " + std::to_string(BRVX_MAX_DEVICES - 1))
        ->required()
        ->transform(DeviceNumber());
    replay->command->add_option("trace", replay->path, "The Value Change Dump")->required();
    replay->command
        ->add_option("--speed", replay->speed, "Play X times as fast (0.001 to 1000, default 1)")
        ->check(Speed());
    replay->command->add_flag("--loop", replay->loop, "Start again at the end");
    replay->command->add_flag("--quiet", replay->quiet,
                              "No progress line (shown only when standard error is a terminal)");
    // The callback is empty because the PortList() check itself fills replay->ports.
    replay->command
        ->add_option_function<std::string>(
            "--ports", [](const std::string&) {},
            "Drive only these ports, e.g. PA,PC (default: every port the trace declares)")
        ->check(PortList(replay->ports));
    return replay;
}

namespace {

// Plays the checked trace, once or until a signal; returns the exit code.
int Play(const ReplayCommand& replay, const TraceFile& file, const TraceSummary& summary,
         const std::string& control, int signalFd) {
    bool ended = true;
    {
        Player player(replay, control, signalFd, !replay.quiet && ::isatty(STDERR_FILENO));
        do {
            ended = player.playOnce(file, summary);
        } while (ended && replay.loop);
    }                                    // the progress line makes way
    if (ended || replay.loop) return 0;  // a signal is the way a loop ends
    std::cerr << "brevonix-unitsim: replay stopped by a signal before the trace ended\n";
    return 1;
}

}  // namespace

int RunReplay(const ReplayCommand& replay) {
    // Optional, so that the file can be opened inside the try block and still be there for the
    // passes after it.
    std::optional<TraceFile> file;
    TraceSummary summary;
    try {
        file.emplace(replay.path);
        summary = CheckTrace(*file);
    } catch (const TraceError& error) {
        std::cerr << "brevonix-unitsim: " << error.what() << "\n";
        return 2;
    }
    if (auto problem = Unplayable(summary, replay)) {
        std::cerr << "brevonix-unitsim: " << replay.path << ": " << *problem << "\n";
        return 2;
    }
    auto dir = platform::ObjectNamespace();
    if (!dir) {
        std::cerr << "brevonix-unitsim: the namespace directory cannot be used\n";
        return 1;
    }
    // Blocked before the descriptor is asked for, so that a signal shows up in waitUntil()'s poll
    // instead of ending the process in the middle of a pass.
    tools::BlockTerminationSignals();
    int signalFd = tools::TerminationSignalDescriptor();
    std::string control = *dir + "/" + protocol::kControlSocketName;
    try {
        return Play(replay, *file, summary, control, signalFd);
    } catch (const ReplayFailed& failed) {
        std::cerr << "brevonix-unitsim: replay into unit " << replay.device << ": " << failed.what;
        if (failed.what.empty() || failed.what.back() != '\n') std::cerr << "\n";
    } catch (const TraceError& error) {
        // Each pass reads the file again: one changed since it was checked is refused there.
        std::cerr << "brevonix-unitsim: " << error.what() << " (changed since it was checked)\n";
    }
    return 1;
}

}  // namespace brvx::sim
