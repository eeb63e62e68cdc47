#include "connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "pdu.h"

namespace brvx::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLength = 7;  // transaction, protocol, length, unit identifier
constexpr std::size_t kMaxFrame = kHeaderLength + kMaxPdu;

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
    std::uint8_t buffer[2 * kMaxFrame];
    std::size_t filled = 0;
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
    while (frameLength == 0 || in.filled < frameLength) {
        if (frameLength == 0 && in.filled >= kHeaderLength) {
            std::uint16_t protocol = Word(in.buffer + 2), length = Word(in.buffer + 4);
            if (protocol != 0 || length < 2 || length > 1 + kMaxPdu) {
                counters.busErrors.fetch_add(1, std::memory_order_relaxed);
                why = protocol != 0
                          ? "protocol identifier " + std::to_string(protocol) + " is not Modbus"
                          : "length field " + std::to_string(length) + " is no Modbus frame";
                return 0;
            }
            frameLength = kHeaderLength - 1 + length;
            continue;
        }
        bool idle = in.filled == 0;
        if (!WaitFor(fd, POLLIN,
                     idle ? in.lastExchange + idleLimit : in.pendingSince + requestLimit)) {
            why = idle ? "idle for " + std::to_string(options.idleTimeoutS) + " s"
                       : "a request took over " + std::to_string(kRequestTimeoutS) + " s to arrive";
            return 0;
        }
        ssize_t got = recv(fd, in.buffer + in.filled, sizeof in.buffer - in.filled, MSG_DONTWAIT);
        if (got == 0) {
            why = in.filled ? "ended by the client in the middle of a request"
                            : "ended by the client";
            return 0;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            why = std::string("receive failed: ") + std::strerror(errno);
            return 0;
        }
        in.lastReceive = Clock::now();
        if (in.filled == 0) in.pendingSince = in.lastReceive;
        in.filled += static_cast<std::size_t>(got);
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
        std::size_t pduLength =
            handler.answer(in.buffer[6], in.buffer + kHeaderLength, frameLength - kHeaderLength,
                           reply + kHeaderLength, summary);
        std::memcpy(reply, in.buffer, 4);  // transaction and protocol identifiers
        reply[4] = static_cast<std::uint8_t>((pduLength + 1) >> 8);
        reply[5] = static_cast<std::uint8_t>(pduLength + 1);
        reply[6] = in.buffer[6];
        bool sent = SendAll(fd, reply, kHeaderLength + pduLength,
                            in.pendingSince + std::chrono::seconds(kRequestTimeoutS));
        if (Logs(Priority::kDebug)) LogRequest(peer, summary, started, sent);
        if (!sent) {
            counters.noResponse.fetch_add(1, std::memory_order_relaxed);
            return "its reply could not be sent within " + std::to_string(kRequestTimeoutS) +
                   " s (transaction " + Hex(Word(in.buffer), 4) + ")";
        }
        std::memmove(in.buffer, in.buffer + frameLength, in.filled - frameLength);
        in.filled -= frameLength;
        in.lastExchange = Clock::now();
        in.pendingSince = in.lastReceive;  // any rest arrived with the last receive
    }
}

}  // namespace brvx::gateway
