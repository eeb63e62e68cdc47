#include "connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "frame_buffer.h"
#include "log.h"
#include "pdu.h"

namespace brvx::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes; false at the deadline or on error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

// Everything goes out by the deadline or the connection is given up: a client that does not read
// its replies cannot hold a thread.
bool SendAll(int fd, const std::uint8_t* data, std::size_t length, Clock::time_point deadline) {
    while (length > 0) {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            length -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string Hex(unsigned value, int digits) {
    char text[8];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// What one client has sent so far, and when.
struct Inbox {
    FrameBuffer frames;
    Clock::time_point lastExchange = Clock::now();  // the last reply sent (or the connection)
    // When the first byte of the request under way was read: requests sent ahead wait unread in
    // the connection, and the system keeps no arrival time for each of their bytes.
    Clock::time_point pendingSince = lastExchange;
    Clock::time_point lastReceive;
};

// Reads until the inbox holds one whole frame, as its header gives it: the frame's length, or 0
// with why the connection ends.
std::size_t ReadFrame(int fd, Inbox& in, DiagnosticCounters& counters, const ServerOptions& options,
                      std::string& why) {
    const auto idleLimit = std::chrono::seconds(options.idleTimeoutS);
    const auto requestLimit = std::chrono::seconds(kRequestTimeoutS);
    std::size_t frameLength = 0;
    while (frameLength == 0 || in.frames.filled() < frameLength) {
        if (frameLength == 0) {
            frameLength = in.frames.frameLength(why);
            if (!why.empty()) {
                counters.busErrors.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
            if (frameLength != 0) continue;
        }
        bool idle = in.frames.filled() == 0;
        if (!WaitFor(fd, POLLIN,
                     idle ? in.lastExchange + idleLimit : in.pendingSince + requestLimit)) {
            why = idle ? "idle for " + std::to_string(options.idleTimeoutS) + " s"
                       : "a request took over " + std::to_string(kRequestTimeoutS) + " s to arrive";
            return 0;
        }
        ssize_t got = recv(fd, in.frames.space(), in.frames.room(), MSG_DONTWAIT);
        if (got == 0) {
            why = idle ? "ended by the client" : "ended by the client in the middle of a request";
            return 0;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            why = std::string("receive failed: ") + std::strerror(errno);
            return 0;
        }
        in.lastReceive = Clock::now();
        if (idle) in.pendingSince = in.lastReceive;
        in.frames.received(static_cast<std::size_t>(got));
    }
    return frameLength;
}

void LogRequest(const std::string& peer, const RequestSummary& summary, Clock::time_point started,
                bool sent) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    Log(Priority::kDebug,
        "request " + peer + " unit " + std::to_string(summary.unitId) + " function " +
            std::to_string(summary.function) + " address " + std::to_string(summary.address) +
            " count " + std::to_string(summary.count) +
            (summary.outcome ? " exception " + std::to_string(summary.outcome)
                             : std::string(" done")) +
            " " + std::to_string(micros.count()) + " us" + (sent ? "" : " (reply not sent)"));
}

}  // namespace

std::string ServeConnection(int fd, const std::string& peer, RequestHandler& handler,
                            DiagnosticCounters& counters, const ServerOptions& options) {
    Inbox in;
    std::uint8_t reply[kMaxFrame];
    for (;;) {
        std::string why;
        std::size_t frameLength = ReadFrame(fd, in, counters, options, why);
        if (frameLength == 0) return why;
        counters.busMessages.fetch_add(1, std::memory_order_relaxed);
        const Clock::time_point started = Clock::now();
        RequestSummary summary;
        const std::uint8_t* frame = in.frames.frame();
        std::size_t pduLength =
            handler.answer(frame[6], frame + kHeaderLength, frameLength - kHeaderLength,
                           reply + kHeaderLength, summary);
        std::memcpy(reply, frame, 4);  // transaction and protocol identifiers
        reply[4] = static_cast<std::uint8_t>((pduLength + 1) >> 8);
        reply[5] = static_cast<std::uint8_t>(pduLength + 1);
        reply[6] = frame[6];
        bool sent = SendAll(fd, reply, kHeaderLength + pduLength,
                            in.pendingSince + std::chrono::seconds(kRequestTimeoutS));
        if (Logs(Priority::kDebug)) LogRequest(peer, summary, started, sent);
        if (!sent) {
            counters.noResponse.fetch_add(1, std::memory_order_relaxed);
            return "its reply could not be sent within " + std::to_string(kRequestTimeoutS) +
                   " s (transaction " + Hex(Word(frame), 4) + ")";
        }
        in.frames.consume(frameLength);
        in.lastExchange = Clock::now();
        in.pendingSince = in.lastReceive;  // any rest arrived with the last receive
    }
}

}  // namespace brvx::gateway
