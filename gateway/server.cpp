/*
 * Accepts connections on one thread and serves each admitted client on a thread of its own. Serve
 * waits on the stop signal, the freed event and the listening socket; Take admits or refuses a new
 * connection, and ClientThreads owns the ones being served. A client thread reports its end
 * through done, active_ and the event, and the Serve thread then joins it. Only the Serve thread
 * touches the client list, so the list needs no lock. stopAll must finish before the objects the
 * threads refer to go away.
 */
#include "server.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "brevonix/tools/peer_address.h"
#include "brevonix/tools/service.h"
#include "brevonix/tools/signals.h"
#include "connection.h"
#include "log.h"
#include "requests.h"

namespace brvx::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// A connection over --max-clients waits this long for a client that is ending to free its slot.
constexpr auto kSlotGrace = std::chrono::milliseconds(250);

struct ModbusDeleter {
    void operator()(modbus_t* context) const { modbus_free(context); }
};

// Its thread holds a raw pointer to it, so it must stay at one address until the thread is joined.
struct Client {
    int fd = -1;
    std::string peer;
    std::thread thread;
    std::atomic<bool> done{false};
};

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
        // Computed again on each pass, so an interrupted poll does not extend the wait; rounding
        // up keeps it from ending early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cap of 2^30 ms, about 12 days, fits an int. Serve's endless deadline can therefore
        // give -1, and its loop just waits again.
        int ready = poll(entries, count,
                         left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        // The order of fds is their priority when several are ready at once: Serve lists the stop
        // signal first, then freed, then the listener.
        for (nfds_t i = 0; i < count; ++i)
            if (entries[i].revents) return static_cast<int>(i);
        return -1;
    }
}

// The clients being served, a thread each. A thread that ends signals `freed`; the server then
// joins it and closes its descriptor (closed only once joined, so that stopping never shuts down
// a number reused meanwhile).
class ClientThreads {
  public:
    ClientThreads(RequestHandler& handler, DiagnosticCounters& counters,
                  const ServerOptions& options, int freed)
        : handler_(handler), counters_(counters), options_(options), freed_(freed) {}

    unsigned active() const { return active_.load(); }

    void reap() {
        // Drained before the scan: a thread that finishes later leaves the event set for the next
        // reap. Draining afterwards could swallow the signal of a client the scan had missed.
        Drain(freed_);
        clients_.remove_if([](const std::unique_ptr<Client>& c) {
            if (!c->done) return false;
            c->thread.join();
            tools::CloseDescriptor(c->fd);
            return true;
        });
    }

    void start(int fd, const std::string& peer) {
        auto client = std::make_unique<Client>();
        Client* raw = client.get();
        raw->fd = fd;
        raw->peer = peer;
        // Counted before the thread exists, so its own decrement cannot come first.
        ++active_;
        raw->thread = std::thread([this, raw] {
            std::string why = ServeConnection(raw->fd, raw->peer, handler_, counters_, options_);
            tools::ShutdownConnection(raw->fd);
            Log(Priority::kInfo, "closed " + raw->peer + ": " + why);
            // The order matters: done is set before the signal so that reap finds the client, and
            // the count drops before it so that Take sees the free slot.
            raw->done = true;
            --active_;  // the slot is free from here
            Signal(freed_);
        });
        clients_.push_back(std::move(client));
    }

    void stopAll() {
        // All connections are shut down before the first join, so the threads can end together
        // rather than one after another.
        for (auto& client : clients_) tools::ShutdownConnection(client->fd);
        for (auto& client : clients_) {
            client->thread.join();
            tools::CloseDescriptor(client->fd);
        }
        clients_.clear();
    }

  private:
    RequestHandler& handler_;
    DiagnosticCounters& counters_;
    const ServerOptions& options_;
    int freed_;
    std::atomic<unsigned> active_{0};
    std::list<std::unique_ptr<Client>> clients_;
};

// An accepted connection: admitted and served, or refused and closed. False when the server is
// to stop meanwhile.
bool Take(int fd, const ServerOptions& options, int stopSignal, int freed, ClientThreads& clients) {
    auto peer = tools::PeerAddressOf(fd);
    std::string name = peer ? peer->text : "unknown peer";
    Verdict verdict = Admit(options.admission, fd);
    if (!verdict.admitted) {
        bool anonymous = verdict.who == "remote" || verdict.who == "unknown";
        Log(Priority::kWarning,
            "refused " + name + (anonymous ? "" : " (" + verdict.who + ")") + ": " + verdict.why);
        tools::CloseDescriptor(fd);
        return true;
    }
    // Over the limit, a client that is ending gets a moment to free its slot.
    auto graceEnd = Clock::now() + kSlotGrace;
    // With 32 allowed and 32 active this waits; one ending client brings it to 31 and the loop
    // ends. graceEnd is fixed, so repeated wakes cannot stretch the wait, during which no other
    // connection is accepted.
    while (clients.active() >= options.maxClients) {
        int woke = WaitAny({stopSignal, freed}, graceEnd);
        if (woke == 0) {
            tools::CloseDescriptor(fd);
            return false;
        }
        if (woke != 1) break;
        clients.reap();
    }
    if (clients.active() >= options.maxClients) {
        Log(Priority::kWarning,
            "refused " + name + ": " + std::to_string(options.maxClients) + " clients already");
        tools::CloseDescriptor(fd);
        return true;
    }
    Log(Priority::kInfo,
        "connected " + name + (verdict.who == "remote" ? "" : " (" + verdict.who + ")"));
    clients.start(fd, name);
    return true;
}

}  // namespace

int Serve(const ServerOptions& options) {
    int stopSignal = tools::TerminationSignalDescriptor();  // before any thread starts
    std::unique_ptr<modbus_t, ModbusDeleter> listener(
        modbus_new_tcp_pi(options.host.c_str(), options.port.c_str()));
    int listening = listener ? modbus_tcp_pi_listen(listener.get(), 64) : -1;
    if (listening < 0) {
        Log(Priority::kError, "cannot listen on " + options.host + " port " + options.port + ": " +
                                  modbus_strerror(errno));
        return 1;
    }
    int freed = MakeEvent();
    if (freed < 0) {
        Log(Priority::kError, std::string("cannot make an event: ") + std::strerror(errno));
        return 1;
    }
    // clients refers to handler, which refers to units and counters, so this order of declaration
    // destroys each before what it refers to.
    UnitPool units(options.safe);
    DiagnosticCounters counters;
    RequestHandler handler(units, counters, options.readOnly);
    ClientThreads clients(handler, counters, options, freed);
    Log(Priority::kInfo, "serving units 0-" + std::to_string(kDevices - 1) +
                             " as unit identifiers " + std::to_string(kFirstUnitId) + "-" +
                             std::to_string(kFirstUnitId + kDevices - 1) + " on " + options.host +
                             " port " + options.port + (options.readOnly ? " (read-only)" : ""));
    tools::NotifyReady("serving on " + options.host + " port " + options.port);
    for (;;) {
        int ready = WaitAny({stopSignal, freed, listening}, Clock::time_point::max());
        if (ready == 0) break;  // stopping comes first
        if (ready == 1) clients.reap();
        if (ready != 2) continue;
        int fd = modbus_tcp_pi_accept(listener.get(), &listening);
        if (fd >= 0 && !Take(fd, options, stopSignal, freed, clients)) break;
    }
    // The threads write to freed as they end, so it is closed only after they are joined.
    clients.stopAll();
    tools::CloseDescriptor(listening);
    tools::CloseDescriptor(freed);
    Log(Priority::kInfo, "stopped");
    return 0;
}

}  // namespace brvx::gateway
