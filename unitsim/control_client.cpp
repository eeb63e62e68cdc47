/*
 * Sends one control request on a fresh connection and repeats it while the server answers with the
 * busy text. A single deadline, fixed at the start, covers all attempts, so each wait gets only
 * the time still left.
 */
#include "control_client.h"

#include <chrono>
#include <thread>
#include <vector>

#include "brevonix/platform/seqpacket.h"

namespace brvx::sim {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kBusyPause{20};

// Never negative; less than a whole millisecond counts as 0, which also ends the retries.
int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ControlReply ExchangeControl(const std::string& path, const std::string& request, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<char> reply(1 << 20);
    for (;;) {
        auto socket = platform::SeqpacketSocket::connect(path);
        if (!socket) return {ControlReply::Outcome::NoServer, {}};
        long got = -1;
        if (socket->send(request.data(), request.size()) &&
            socket->waitReadable(MillisLeft(deadline)))
            got = socket->receive(reply.data(), reply.size());
        if (got <= 0) return {ControlReply::Outcome::NoAnswer, {}};
        std::string text(reply.data(), static_cast<std::size_t>(got));
        // Once the time is up, the busy text itself is handed back as an ordinary answer.
        if (text != kControlBusyReply || MillisLeft(deadline) == 0)
            return {ControlReply::Outcome::Answered, text};
        std::this_thread::sleep_for(kBusyPause);
    }
}

}  // namespace brvx::sim
