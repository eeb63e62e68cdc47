// The gateway's rows of the performance table, measured side by side in one run against units
// served in this process and the real brevonix-modbusd as a process of its own.
//   brevonix-gateway-bench [--quick]
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/protocol/names.h"

namespace {

using brvx::bench::AllowEveryCore;
using brvx::bench::FreePort;
using brvx::bench::KeepOnCores;
using brvx::bench::MicrosPerOp;
using brvx::bench::Spawn;
using brvx::bench::Stop;
using brvx::bench::Summarise;
using Clock = std::chrono::steady_clock;

// Retries up to 200 times, 20 ms apart, so about 4 s of waiting covers a server that is still
// starting. The caller owns the returned context and must close and free it. On failure the whole
// program exits, so callers need no null check.
modbus_t* Connect(int port, int unitId) {
    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(client, unitId);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (modbus_connect(client) == 0) return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "cannot reach port %d\n", port);
    std::exit(1);
}

// A bare libmodbus server answering from memory, in a process of its own as the gateway is.
class BareServer {
  public:
    BareServer() {
        modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
        // Listening starts before the fork, so a client can connect before the child reaches its
        // accept. Port 0 lets the kernel choose, and getsockname reads the choice back.
        int listener = modbus_tcp_listen(context, 1);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        pid_ = fork();
        if (pid_ == 0) {
            // 48 discrete inputs are exactly what the latency row reads in one request.
            modbus_mapping_t* mapping = modbus_mapping_new(48, 48, 35, 42);
            modbus_tcp_accept(context, &listener);
            std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                int length = modbus_receive(context, query);
                // The child serves a single connection and ends when that client closes it.
                if (length <= 0) break;
                modbus_reply(context, query, length, mapping);
            }
            // _exit skips the parent's exit handlers and does not flush stdio buffers copied by
            // the fork.
            _exit(0);
        }
        close(listener);
        modbus_free(context);
    }
    // Blocks until the child ends, so the client's connection must be closed before this object is
    // destroyed.
    ~BareServer() { waitpid(pid_, nullptr, 0); }
    int port() const { return port_; }

  private:
    pid_t pid_ = 0;
    int port_ = 0;
};

pid_t StartDriver(const std::string& dir, const std::string& ns) {
    pid_t driver = Spawn({dir + "/brevonix-unitsim", "serve", "--units", "0,1"});
    while (!std::filesystem::exists(ns + "/" + brvx::protocol::kControlSocketName))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return driver;
}

// Returns without waiting for the port to open; the retries in Connect cover the start.
pid_t StartGateway(const std::string& dir, int port) {
    return Spawn({dir + "/brevonix-modbusd", "--listen", "127.0.0.1:" + std::to_string(port),
                  "--max-clients", "64"});
}

// Aggregate requests per second of `clients` connections, each on a unit of its own turn.
double RequestsPerSecond(int port, int clients, double seconds) {
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    // The deadline is set before the threads connect, so connection time counts against the rate.
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int c = 0; c < clients; ++c) {
        // c is captured by value because the loop changes it. The references stay valid because
        // every thread is joined before the function returns.
        threads.emplace_back([&, c] {
            // Eight clients alternate between unit identifiers 1 and 2, four on each; a lone
            // client uses 1.
            modbus_t* client = Connect(port, 1 + c % 2);
            std::uint16_t registers[6];
            long mine = 0;
            // Failed reads are not counted. Each thread adds its own tally once at the end, which
            // keeps the shared atomic out of the loop.
            while (Clock::now() < end)
                if (modbus_read_input_registers(client, 0, 6, registers) == 6) ++mine;
            done += mine;
            modbus_close(client);
            modbus_free(client);
        });
    }
    for (auto& thread : threads) thread.join();
    return double(done) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"The gateway's performance rows"};
    bool quick = false;
    cli.add_flag("--quick", quick, "Fewer rounds");
    CLI11_PARSE(cli, argc, argv);
    const int rounds = quick ? 5 : 15, n = quick ? 100 : 400;
    // The sibling programs are found beside this executable, whatever the working directory.
    std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();

    // The latency row: every process on one core, as in the C++ table, and each program in a
    // process of its own (driver, gateway, bare server, client), as on a station.
    KeepOnCores({0});
    std::string ns = *brvx::platform::ObjectNamespace();
    pid_t driver = Spawn({dir + "/brevonix-unitsim", "serve", "--units", "0,1"});
    while (!std::filesystem::exists(ns + "/" + brvx::protocol::kControlSocketName))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int port = FreePort();
    pid_t gateway = Spawn({dir + "/brevonix-modbusd", "--listen",
                           "127.0.0.1:" + std::to_string(port), "--max-clients", "64"});
    modbus_t* client = Connect(port, 1);
    BareServer bare;
    modbus_t* bareClient = Connect(bare.port(), 1);
    std::uint16_t device = 0;
    BrvxCreate(&device, nullptr, 0);
    std::uint8_t bits[48], value;
    std::vector<double> ratios, through, direct;
    for (int round = 0; round < rounds; ++round) {
        double viaGateway = MicrosPerOp(n, [&] { modbus_read_input_bits(client, 0, 48, bits); });
        double bareRead = MicrosPerOp(n, [&] { modbus_read_input_bits(bareClient, 0, 48, bits); });
        // Six ports of 8 bits make up the same 48 bits as one gateway request.
        double sixReads = MicrosPerOp(n, [&] {
            for (unsigned p = 0; p < 6; ++p) BrvxInPort(0, p, &value);
        });
        through.push_back(viaGateway);
        direct.push_back(bareRead + sixReads);
        // The ratio is taken within a round, so drift between rounds largely cancels. For example,
        // 60 us through the gateway against 40 + 12 us gives 1.15.
        ratios.push_back(viaGateway / (bareRead + sixReads));
    }
    BrvxClose(0);
    // With 15 rounds, low and high are the second smallest and second largest ratios; with 5 they
    // are the extremes.
    auto ratio = Summarise(ratios);
    std::printf(
        "| 48 input bits through the gateway | bare libmodbus server from memory + six library "
        "reads | %7.2fx | %.2f-%.2f | at most 1.2x | %s | %.1f us vs %.1f us\n",
        ratio.median, ratio.low, ratio.high, ratio.median <= 1.2 ? "met" : "MISS",
        Summarise(through).median, Summarise(direct).median);
    // Closing this connection ends the bare server's child, which the destructor waits for when
    // main returns.
    modbus_close(bareClient);
    modbus_free(bareClient);
    modbus_close(client);
    modbus_free(client);

    // The throughput row: a driver and a gateway started afresh, free to use every core (the
    // processes above were started on one).
    Stop(gateway);
    Stop(driver);
    // Must precede the spawns below, since child processes and the client threads inherit this
    // thread's core set.
    AllowEveryCore();
    driver = StartDriver(dir, ns);
    port = FreePort();
    gateway = StartGateway(dir, port);
    double seconds = quick ? 1.0 : 3.0;
    std::vector<double> scaling;
    double one = 0, eight = 0;
    for (int round = 0; round < (quick ? 2 : 5); ++round) {
        one = RequestsPerSecond(port, 1, seconds);
        eight = RequestsPerSecond(port, 8, seconds);
        scaling.push_back(eight / one);
    }
    // With the two quick rounds the index for the median rounds up to 1, so it is the larger
    // ratio. The two rates printed come from the last round, so their quotient can differ from the
    // median.
    auto scale = Summarise(scaling);
    std::printf(
        "| 8 clients over 2 units (requests per second) | one client | %7.2fx | %.2f-%.2f | at "
        "least 1.5x | %s | %.0f/s vs %.0f/s (last round)\n",
        scale.median, scale.low, scale.high, scale.median >= 1.5 ? "met" : "MISS", eight, one);
    Stop(gateway);
    Stop(driver);
    return 0;
}
