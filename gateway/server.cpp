#include "server.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "brevonix/tools/signals.h"
#include "brevonix/tools/peer_address.h"
#include "log.h"
#include "requests.h"
#include "brevonix/tools/service.h"

namespace brvx::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLength = 7;  // transaction, protocol, length, unit identifier
constexpr std::size_t kMaxFrame = kHeaderLength + kMaxPdu;
// A connection over --max-clients waits this long for a client that is ending to free its slot.
constexpr auto kSlotGrace = std::chrono::milliseconds(250);

struct ModbusDeleter {
    void operator()(modbus_t* context) const { modbus_free(context); }
};

struct Client {
    int fd = -1;
    std::string peer;
    std::thread thread;
    std::atomic<bool> done{false};
};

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

std::uint16_t Word(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::string Hex(unsigned value, int digits) {
    char text[8];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// One client's connection, until it closes, is idle for too long, takes too long over a request
// (sending it, or reading its reply), sends what is no Modbus TCP frame, or the server stops
// (which shuts the connection down). Returns why it ended.
std::string ServeClient(const Client& client, RequestHandler& handler, DiagnosticCounters& counters,
                        const ServerOptions& options) {
    const auto idleLimit = std::chrono::seconds(options.idleTimeoutS);
    const auto requestLimit = std::chrono::seconds(kRequestTimeoutS);
    std::uint8_t buffer[2 * kMaxFrame];
    std::size_t filled = 0;
    Clock::time_point lastExchange = Clock::now(), pendingSince = lastExchange, lastReceive;
    std::uint8_t reply[kMaxFrame];
    for (;;) {
        // Read until the buffer holds one whole frame, as its header gives it.
        std::size_t frameLength = 0;
        while (frameLength == 0 || filled < frameLength) {
            if (frameLength == 0 && filled >= kHeaderLength) {
                std::uint16_t protocol = Word(buffer + 2), length = Word(buffer + 4);
                if (protocol != 0 || length < 2 || length > 1 + kMaxPdu) {
                    counters.busErrors.fetch_add(1, std::memory_order_relaxed);
                    return protocol != 0
                               ? "protocol identifier " + std::to_string(protocol) +
                                     " is not Modbus"
                               : "length field " + std::to_string(length) + " is no Modbus frame";
                }
                frameLength = kHeaderLength - 1 + length;
                continue;
            }
            bool idle = filled == 0;
            if (!WaitFor(client.fd, POLLIN,
                         idle ? lastExchange + idleLimit : pendingSince + requestLimit))
                return idle ? "idle for " + std::to_string(options.idleTimeoutS) + " s"
                            : "a request took over " + std::to_string(kRequestTimeoutS) +
                                  " s to arrive";
            ssize_t got = recv(client.fd, buffer + filled, sizeof buffer - filled, MSG_DONTWAIT);
            if (got == 0)
                return filled ? "ended by the client in the middle of a request"
                              : "ended by the client";
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return std::string("receive failed: ") + std::strerror(errno);
            }
            lastReceive = Clock::now();
            if (filled == 0) pendingSince = lastReceive;
            filled += static_cast<std::size_t>(got);
        }

        counters.busMessages.fetch_add(1, std::memory_order_relaxed);
        const Clock::time_point started = Clock::now();
        RequestSummary summary;
        std::size_t pduLength =
            handler.answer(buffer[6], buffer + kHeaderLength, frameLength - kHeaderLength,
                           reply + kHeaderLength, summary);
        std::memcpy(reply, buffer, 4);  // transaction and protocol identifiers
        reply[4] = static_cast<std::uint8_t>((pduLength + 1) >> 8);
        reply[5] = static_cast<std::uint8_t>(pduLength + 1);
        reply[6] = buffer[6];
        bool sent =
            SendAll(client.fd, reply, kHeaderLength + pduLength, pendingSince + requestLimit);
        if (Logs(LogLevel::kDebug)) {
            auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
            Log(LogLevel::kDebug,
                "request " + client.peer + " unit " + std::to_string(summary.unitId) +
                    " function " + std::to_string(summary.function) + " address " +
                    std::to_string(summary.address) + " count " + std::to_string(summary.count) +
                    (summary.outcome ? " exception " + std::to_string(summary.outcome)
                                     : std::string(" done")) +
                    " " + std::to_string(micros.count()) + " us" +
                    (sent ? "" : " (reply not sent)"));
        }
        if (!sent) {
            counters.noResponse.fetch_add(1, std::memory_order_relaxed);
            return "its reply could not be sent within " + std::to_string(kRequestTimeoutS) +
                   " s (transaction " + Hex(Word(buffer), 4) + ")";
        }
        std::memmove(buffer, buffer + frameLength, filled - frameLength);
        filled -= frameLength;
        lastExchange = Clock::now();
        pendingSince = lastReceive;  // any rest arrived with the last receive
    }
}

int MakeEvent() {
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void Signal(int event) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(event, &one, sizeof one);
}

void Drain(int event) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(event, &count, sizeof count);
}

// Waits until one of fds is readable or the deadline passes: its position, or -1.
int WaitAny(std::initializer_list<int> fds, Clock::time_point deadline) {
    pollfd entries[4] = {};
    nfds_t count = 0;
    for (int fd : fds) entries[count++] = pollfd{fd, POLLIN, 0};
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int ready = poll(entries, count,
                         left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        for (nfds_t i = 0; i < count; ++i)
            if (entries[i].revents) return static_cast<int>(i);
        return -1;
    }
}

}  // namespace

int Serve(const ServerOptions& options) {
    int stopSignal = tools::TerminationSignalDescriptor();  // before any thread starts
    std::unique_ptr<modbus_t, ModbusDeleter> listener(
        modbus_new_tcp_pi(options.host.c_str(), options.port.c_str()));
    int listening = listener ? modbus_tcp_pi_listen(listener.get(), 64) : -1;
    if (listening < 0) {
        Log(LogLevel::kError, "cannot listen on " + options.host + " port " + options.port + ": " +
                                  modbus_strerror(errno));
        return 1;
    }
    int freed = MakeEvent();
    if (freed < 0) {
        Log(LogLevel::kError, std::string("cannot make an event: ") + std::strerror(errno));
        return 1;
    }
    UnitPool units(options.safe);
    DiagnosticCounters counters;
    RequestHandler handler(units, counters, options.readOnly);
    std::list<std::unique_ptr<Client>> clients;
    std::atomic<unsigned> active{0};
    auto reap = [&] {
        Drain(freed);
        clients.remove_if([](const std::unique_ptr<Client>& c) {
            if (!c->done) return false;
            c->thread.join();
            tools::CloseDescriptor(c->fd);
            return true;
        });
    };
    Log(LogLevel::kInfo, "serving units 0-15 as unit identifiers 1-16 on " + options.host +
                             " port " + options.port + (options.readOnly ? " (read-only)" : ""));
    tools::NotifyReady("serving on " + options.host + " port " + options.port);
    const auto never = Clock::time_point::max();
    for (;;) {
        int ready = WaitAny({stopSignal, freed, listening}, never);  // stopping comes first
        if (ready == 0) break;
        if (ready == 1) reap();
        if (ready != 2) continue;
        int fd = modbus_tcp_pi_accept(listener.get(), &listening);
        if (fd < 0) continue;
        auto peer = tools::PeerAddressOf(fd);
        std::string name = peer ? peer->text : "unknown peer";
        Verdict verdict = Admit(options.admission, fd);
        if (!verdict.admitted) {
            Log(LogLevel::kWarning, "refused " + name +
                                        (verdict.who == "remote" || verdict.who == "unknown"
                                             ? ""
                                             : " (" + verdict.who + ")") +
                                        ": " + verdict.why);
            tools::CloseDescriptor(fd);
            continue;
        }
        // Over the limit, a client that is ending gets a moment to free its slot.
        bool stopping = false;
        auto graceEnd = Clock::now() + kSlotGrace;
        while (active.load() >= options.maxClients) {
            int woke = WaitAny({stopSignal, freed}, graceEnd);
            if (woke == 0) stopping = true;
            if (woke != 1) break;
            reap();
        }
        if (stopping) {
            tools::CloseDescriptor(fd);
            break;
        }
        if (active.load() >= options.maxClients) {
            Log(LogLevel::kWarning,
                "refused " + name + ": " + std::to_string(options.maxClients) + " clients already");
            tools::CloseDescriptor(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        Client* raw = client.get();
        raw->fd = fd;
        raw->peer = name;
        ++active;
        Log(LogLevel::kInfo,
            "connected " + name + (verdict.who == "remote" ? "" : " (" + verdict.who + ")"));
        // The descriptor is closed once the thread is joined, so that stopping never shuts down
        // a number reused meanwhile.
        raw->thread = std::thread([raw, &handler, &counters, &options, &active, freed] {
            std::string why = ServeClient(*raw, handler, counters, options);
            tools::ShutdownConnection(raw->fd);
            Log(LogLevel::kInfo, "closed " + raw->peer + ": " + why);
            raw->done = true;
            --active;  // the slot is free from here
            Signal(freed);
        });
        clients.push_back(std::move(client));
    }
    for (auto& client : clients) tools::ShutdownConnection(client->fd);
    for (auto& client : clients) {
        client->thread.join();
        tools::CloseDescriptor(client->fd);
    }
    tools::CloseDescriptor(listening);
    tools::CloseDescriptor(freed);
    Log(LogLevel::kInfo, "stopped");
    return 0;
}

}  // namespace brvx::gateway
