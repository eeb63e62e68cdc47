#include "server.h"

#include <modbus/modbus.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "brevonix/platform/readiness.h"
#include "brevonix/platform/signals.h"
#include "brevonix/platform/socket_peer.h"
#include "requests.h"
#include "service.h"
#include "unit_pool.h"

namespace brvx::gateway {
namespace {

// A request must arrive whole within this time once its first byte has.
constexpr std::uint32_t kFrameTimeoutS = 5;

struct ModbusDeleter {
    void operator()(modbus_t* context) const { modbus_free(context); }
};
struct MappingDeleter {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};

struct Client {
    int fd = -1;
    std::string peer;
    std::thread thread;
    std::atomic<bool> done{false};
};

void Log(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// One client's connection, until it closes, goes quiet for too long, sends what is no frame, or
// the server stops (which shuts the connection down). Between requests the thread blocks in
// libmodbus with the idle time as its limit; within a request, the frame time-out applies.
void ServeClient(Client& client, RequestHandler& handler, const ServerOptions& options) {
    std::unique_ptr<modbus_t, ModbusDeleter> context(modbus_new_tcp("127.0.0.1", 0));
    std::unique_ptr<modbus_mapping_t, MappingDeleter> mapping(NewReplyMapping());
    if (!context || !mapping) return;
    modbus_set_socket(context.get(), client.fd);
    modbus_set_indication_timeout(context.get(), options.idleTimeoutS, 0);
    modbus_set_byte_timeout(context.get(), kFrameTimeoutS, 0);
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        int length = modbus_receive(context.get(), query);
        if (length <= 0) break;  // closed, idle too long, timed out mid-frame, or not a frame
        if (!handler.answer(context.get(), query, length, mapping.get())) break;
    }
}

}  // namespace

int Serve(const ServerOptions& options) {
    int stopSignal = platform::terminationSignalDescriptor();  // before any thread starts
    std::unique_ptr<modbus_t, ModbusDeleter> listener(
        modbus_new_tcp_pi(options.host.c_str(), options.port.c_str()));
    int listening = listener ? modbus_tcp_pi_listen(listener.get(), 64) : -1;
    if (listening < 0) {
        std::fprintf(stderr, "brevonix-modbusd: cannot listen on %s port %s: %s\n",
                     options.host.c_str(), options.port.c_str(), modbus_strerror(errno));
        return 1;
    }
    UnitPool units;
    RequestHandler handler(units, options.readOnly);
    std::list<std::unique_ptr<Client>> clients;
    auto reap = [&] {
        clients.remove_if([](const std::unique_ptr<Client>& c) {
            if (!c->done) return false;
            c->thread.join();
            return true;
        });
    };
    Log("serving units 0-15 as unit identifiers 1-16 on " + options.host + " port " + options.port +
        (options.readOnly ? " (read-only)" : ""));
    service::NotifyReady("serving on " + options.host + " port " + options.port);
    while (platform::waitReadable({listening, stopSignal}, 1000) != 1) {
        reap();
        if (platform::waitReadable({listening}, 0) != 0) continue;
        int fd = modbus_tcp_pi_accept(listener.get(), &listening);
        if (fd < 0) continue;
        auto peer = platform::peerAddress(fd);
        std::string name = peer ? peer->text : "unknown peer";
        if (!peer || !Allowed(peer->bytes, options.allow)) {
            Log("refused " + name + ": not in --allow");
            platform::closeDescriptor(fd);
            continue;
        }
        if (clients.size() >= options.maxClients) {
            Log("refused " + name + ": " + std::to_string(options.maxClients) + " clients already");
            platform::closeDescriptor(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        Client* raw = client.get();
        raw->fd = fd;
        raw->peer = name;
        raw->thread = std::thread([raw, &handler, &options] {
            ServeClient(*raw, handler, options);
            platform::closeDescriptor(raw->fd);
            Log("closed " + raw->peer);
            raw->done = true;
        });
        Log("connected " + name);
        clients.push_back(std::move(client));
    }
    for (auto& client : clients) platform::shutdownConnection(client->fd);
    for (auto& client : clients) client->thread.join();
    platform::closeDescriptor(listening);
    Log("stopped");
    return 0;
}

}  // namespace brvx::gateway
