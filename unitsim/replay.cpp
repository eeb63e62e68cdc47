#include "replay.h"

#include <poll.h>
#include <time.h>

#include <chrono>
#include <iostream>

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

// One request on the server's control channel; throws ReplayFailed unless it answers ok.
void Request(const std::string& control, const std::string& request) {
    auto socket = platform::SeqpacketSocket::connect(control);
    if (!socket)
        throw ReplayFailed{"no server is running (start one with 'brevonix-unitsim serve')"};
    char reply[512];
    long got = -1;
    if (socket->send(request.data(), request.size()) && socket->waitReadable(kReplyTimeoutMs))
        got = socket->receive(reply, sizeof reply);
    if (got <= 0) throw ReplayFailed{"the server did not answer"};
    std::string text(reply, static_cast<std::size_t>(got));
    if (text.rfind("ok\n", 0) == 0) return;
    throw ReplayFailed{text.substr(text.find(' ') + 1)};
}

void Drive(const std::string& control, unsigned device, unsigned port, std::uint8_t value) {
    Request(control, "input " + std::to_string(device) + " " + std::to_string(port) + " " +
                         std::to_string(value));
}

// Waits until the time comes; false when a termination signal came first.
bool WaitUntil(Clock::time_point when, int signalFd) {
    for (;;) {
        auto left = when - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd fd{signalFd, POLLIN, 0};
        if (ppoll(&fd, 1, &timeout, nullptr) > 0) return false;
    }
}

Clock::time_point At(Clock::time_point start, std::uint64_t ns, double speed) {
    return start +
           std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(ns) / speed));
}

// One pass through the trace; false when a signal ended it.
bool PlayOnce(const Trace& trace, const ReplayCommand& replay, const std::string& control,
              int signalFd) {
    auto start = Clock::now();
    for (unsigned port = 0; port < kTracePorts; ++port)
        if (trace.driven[port]) Drive(control, replay.device, port, trace.initial[port]);
    for (const auto& step : trace.steps) {
        if (!WaitUntil(At(start, step.timeNs, replay.speed), signalFd)) return false;
        Drive(control, replay.device, step.port, step.value);
    }
    return WaitUntil(At(start, trace.endNs, replay.speed), signalFd);
}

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
        ->check(CLI::Range(0.001, 1000.0));
    replay->command->add_flag("--loop", replay->loop, "Start again at the end");
    return replay;
}

int RunReplay(const ReplayCommand& replay) {
    Trace trace;
    try {
        trace = ReadTrace(replay.path);
    } catch (const TraceError& error) {
        std::cerr << "brevonix-unitsim: " << error.what() << "\n";
        return 2;
    }
    if (replay.loop && trace.endNs == 0) {
        std::cerr << "brevonix-unitsim: " << replay.path << ": the trace has no length to loop\n";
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
        do {
            if (PlayOnce(trace, replay, control, signalFd)) continue;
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
