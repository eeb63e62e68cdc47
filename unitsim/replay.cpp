#include "replay.h"

#include <poll.h>
#include <time.h>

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
#include "brevonix/tools/signals.h"
#include "brevonix/tools/value_grammar.h"
#include "vcd_trace.h"

namespace brvx::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReplyTimeoutMs = 10000;

// A failed replay's message.
struct ReplayFailed {
    std::string what;
};

// One request on the server's control channel: what it answered after "ok"; throws ReplayFailed
// unless it answers ok.
std::string Request(const std::string& control, const std::string& request) {
    auto socket = platform::SeqpacketSocket::connect(control);
    if (!socket)
        throw ReplayFailed{"no server is running (start one with 'brevonix-unitsim serve')"};
    std::vector<char> reply(1 << 16);
    long got = -1;
    if (socket->send(request.data(), request.size()) && socket->waitReadable(kReplyTimeoutMs))
        got = socket->receive(reply.data(), reply.size());
    if (got <= 0) throw ReplayFailed{"the server did not answer"};
    std::string text(reply.data(), static_cast<std::size_t>(got));
    if (text.rfind("ok\n", 0) == 0) return text.substr(3);
    throw ReplayFailed{text.substr(text.find(' ') + 1)};
}

// A pass shorter than this is not looped: each pass drives the unit at least once.
constexpr std::chrono::milliseconds kShortestLoop{10};
// Falling this far behind the trace's times is reported (once).
constexpr std::chrono::milliseconds kReportedLag{100};

// The pins of each port as the server has them now ("show DEVICE"): the pins a trace gives no
// value keep these.
std::array<std::uint8_t, kTracePorts> CurrentPins(const std::string& control, unsigned device) {
    std::string shown = Request(control, "show " + std::to_string(device));
    std::array<std::uint8_t, kTracePorts> pins{};
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, direction, latch, value;
        if (!(words >> name >> direction >> latch >> value)) continue;
        auto port = tools::ParsePortText(name);
        auto number = tools::ParseNumberText(value, 255);
        if (port && name.size() == 2 && number) pins[*port] = static_cast<std::uint8_t>(*number);
    }
    return pins;
}

// A replay in progress: where it drives, the pins it leaves alone, and when it fell behind.
class Player {
  public:
    Player(const ReplayCommand& replay, std::string control, int signalFd)
        : replay_(replay),
          control_(std::move(control)),
          signalFd_(signalFd),
          base_(CurrentPins(control_, replay.device)) {}

    // One pass through the trace; false when a signal ended it.
    bool playOnce(const Trace& trace) {
        auto start = Clock::now();
        for (unsigned port = 0; port < kTracePorts; ++port)
            drive(port, trace.initial[port], trace.initialMask[port]);
        for (const auto& step : trace.steps) {
            if (!waitUntil(At(start, step.timeNs))) return false;
            drive(step.port, step.value, step.mask);
        }
        return waitUntil(At(start, trace.endNs));
    }

  private:
    void drive(unsigned port, std::uint8_t value, std::uint8_t mask) {
        if (mask == 0 || !replay_.ports[port]) return;
        auto pins = static_cast<std::uint8_t>((base_[port] & ~mask) | (value & mask));
        Request(control_, "input " + std::to_string(replay_.device) + " " + std::to_string(port) +
                              " " + std::to_string(pins));
    }

    // Waits until the time comes; false when a termination signal came first, however late.
    bool waitUntil(Clock::time_point when) {
        for (;;) {
            auto left = when - Clock::now();
            if (left < Clock::duration::zero()) left = Clock::duration::zero();
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec timeout{static_cast<time_t>(ns / 1000000000),
                             static_cast<long>(ns % 1000000000)};
            pollfd fd{signalFd_, POLLIN, 0};
            if (ppoll(&fd, 1, &timeout, nullptr) > 0) return false;
            if (left == Clock::duration::zero()) return noteLag(when);
        }
    }

    bool noteLag(Clock::time_point when) {
        auto behind = Clock::now() - when;
        if (!lagReported_ && behind > kReportedLag) {
            lagReported_ = true;
            std::cerr << "brevonix-unitsim: replay is "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(behind).count()
                      << " ms behind the trace's times: the server takes changes slower than "
                         "the trace gives them\n";
        }
        return true;
    }

    Clock::time_point At(Clock::time_point start, std::uint64_t ns) const {
        return start + std::chrono::nanoseconds(
                           static_cast<std::int64_t>(static_cast<double>(ns) / replay_.speed));
    }

    const ReplayCommand& replay_;
    std::string control_;
    int signalFd_;
    std::array<std::uint8_t, kTracePorts> base_;
    bool lagReported_ = false;
};

CLI::Validator DeviceNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto value = tools::ParseDeviceText(text);
            if (!value) return tools::NumberProblem("device number", text, BRVX_MAX_DEVICES - 1);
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
std::optional<std::string> Unplayable(const Trace& trace, const ReplayCommand& replay) {
    double passNs = static_cast<double>(trace.endNs) / replay.speed;
    if (passNs > 1e18) return "at this speed the trace would last over 30 years";
    if (replay.loop && passNs < 1e6 * static_cast<double>(kShortestLoop.count()))
        return "the trace lasts under " + std::to_string(kShortestLoop.count()) +
               " ms at this speed: too short to loop";
    return std::nullopt;
}

}  // namespace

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
    replay->command
        ->add_option_function<std::string>(
            "--ports", [](const std::string&) {},
            "Drive only these ports, e.g. PA,PC (default: every port the trace declares)")
        ->check(PortList(replay->ports));
    return replay;
}

int RunReplay(const ReplayCommand& replay) {
    Trace trace;
    try {
        trace = ReadTrace(replay.path);
    } catch (const TraceError& error) {
        std::cerr << "brevonix-unitsim: " << error.what() << "\n";
        return 2;
    } catch (const std::bad_alloc&) {
        std::cerr << "brevonix-unitsim: " << replay.path << ": not enough memory to read it\n";
        return 2;
    }
    if (auto problem = Unplayable(trace, replay)) {
        std::cerr << "brevonix-unitsim: " << replay.path << ": " << *problem << "\n";
        return 2;
    }
    auto dir = platform::ObjectNamespace();
    if (!dir) {
        std::cerr << "brevonix-unitsim: the namespace directory cannot be used\n";
        return 1;
    }
    tools::BlockTerminationSignals();
    int signalFd = tools::TerminationSignalDescriptor();
    std::string control = *dir + "/" + protocol::kControlSocketName;
    try {
        Player player(replay, control, signalFd);
        do {
            if (player.playOnce(trace)) continue;
            if (replay.loop) return 0;  // the way a loop ends
            std::cerr << "brevonix-unitsim: replay stopped by a signal before the trace ended\n";
            return 1;
        } while (replay.loop);
    } catch (const ReplayFailed& failed) {
        std::cerr << "brevonix-unitsim: replay into unit " << replay.device << ": " << failed.what;
        if (failed.what.empty() || failed.what.back() != '\n') std::cerr << "\n";
        return 1;
    }
    return 0;
}

}  // namespace brvx::sim
