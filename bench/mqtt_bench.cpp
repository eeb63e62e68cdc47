// The MQTT bridge's rows of the performance table, measured against units served in this process,
// a mosquitto broker and brevonix-mqtt as processes of their own, and a subscriber here.
//   brevonix-mqtt-bench [--quick]
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "brevonix/platform/object_namespace.h"
#include "unit_server.h"

namespace {

using brvx::bench::FreePort;
using brvx::bench::Spawn;
using brvx::bench::Stop;
using brvx::bench::Summarise;
constexpr const char* kPrefix = "bench/station";

std::uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

bool Listening(int port) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return up;
}

// CPU seconds (user + system) a process or thread has used, from its stat file.
double CpuSeconds(const std::string& statPath) {
    std::ifstream stat(statPath);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.rfind(')') == std::string::npos) return 0;
    auto fields = text.substr(text.rfind(')') + 2);
    unsigned long utime = 0, stime = 0;
    std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                &stime);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The bridge's CPU seconds: its main thread, its network thread, and the rest (the library's
// event threads).
struct BridgeCpu {
    double main = 0, network = 0, library = 0;
};

BridgeCpu CpuOf(pid_t bridge) {
    BridgeCpu cpu;
    std::string tasks = "/proc/" + std::to_string(bridge) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream commFile(task.path() / "comm");
        std::string comm;
        std::getline(commFile, comm);
        double seconds = CpuSeconds(task.path() / "stat");
        if (task.path().filename() == std::to_string(bridge))
            cpu.main += seconds;
        else if (comm == "mqtt-network")
            cpu.network += seconds;
        else
            cpu.library += seconds;
    }
    return cpu;
}

long Field(const std::string& json, const char* key) {
    auto at = json.find(std::string("\"") + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtol(json.c_str() + at + std::strlen(key) + 3, nullptr, 10);
}

// One client that subscribes to the bridge's events and results and to a bare topic, and records
// when each message arrived.
class Subscriber {
  public:
    struct Event {
        long unit, value, seq, lost;
        std::uint64_t postedNs, receivedNs;
    };

    explicit Subscriber(int port) {
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_v5_callback_set(
            client_,
            [](mosquitto*, void* self, const mosquitto_message* message,
               const mosquitto_property*) { static_cast<Subscriber*>(self)->received(message); });
        if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "brevonix-mqtt-bench: cannot reach the broker\n");
            std::exit(1);
        }
        std::string events = std::string(kPrefix) + "/unit/+/event";
        // Results apart from events: overlapping filters would deliver an event twice.
        std::string results = std::string(kPrefix) + "/unit/+/+/result";
        std::string portResults = std::string(kPrefix) + "/unit/+/port/+/+/result";
        mosquitto_subscribe(client_, nullptr, events.c_str(), 1);
        mosquitto_subscribe(client_, nullptr, results.c_str(), 1);
        mosquitto_subscribe(client_, nullptr, portResults.c_str(), 1);
        mosquitto_subscribe(client_, nullptr, "bench/bare", 1);
        mosquitto_loop_start(client_);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Subscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }

    mosquitto* client() { return client_; }

    // Publishes a command and waits for its answer; false when it was refused or did not come.
    bool command(const std::string& topic, const std::string& payload) {
        std::string result = topic.substr(0, topic.size() - 4) + "/result";
        std::unique_lock lock(mutex_);
        results_.erase(result);
        mosquitto_publish(client_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false);
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return results_.count(result); });
        return results_.count(result) && results_[result].find("\"ok\":true") != std::string::npos;
    }

    std::vector<Event> takeEvents() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    // Waits until count events (in all) have arrived, or the time is up.
    void waitEvents(std::size_t count, int ms) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(ms),
                          [&] { return events_.size() >= count; });
    }

    // Waits until count events have arrived or none has for quietMs.
    void drain(std::size_t count, int quietMs) {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::size_t seen = events_.size();
            if (seen >= count || !arrived_.wait_for(lock, std::chrono::milliseconds(quietMs),
                                                    [&] { return events_.size() != seen; }))
                return;
        }
    }

    std::uint64_t bareHopNs() {
        std::unique_lock lock(mutex_);
        bareAt_ = 0;
        std::uint64_t start = MonotonicNs();
        mosquitto_publish(client_, nullptr, "bench/bare", 8, &start, 1, false);
        arrived_.wait_for(lock, std::chrono::seconds(1), [&] { return bareAt_ != 0; });
        return bareAt_ ? bareAt_ - start : 0;
    }

  private:
    void received(const mosquitto_message* message) {
        std::uint64_t now = MonotonicNs();
        std::string topic = message->topic;
        std::string payload(static_cast<const char*>(message->payload),
                            std::size_t(message->payloadlen));
        std::lock_guard lock(mutex_);
        if (topic == "bench/bare") {
            bareAt_ = now;
        } else if (topic.ends_with("/event")) {
            auto posted =
                std::strtoull(payload.c_str() + payload.find("\"time_ns\":") + 10, nullptr, 10);
            events_.push_back({Field(payload, "unit"), Field(payload, "value"),
                               Field(payload, "seq"), Field(payload, "lost"), posted, now});
        } else if (topic.ends_with("/result")) {
            results_[topic] = payload;
        }
        arrived_.notify_all();
    }

    mosquitto* client_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Event> events_;
    std::map<std::string, std::string> results_;
    std::uint64_t bareAt_ = 0;
};

pid_t StartBridge(const std::string& dir, int port, const std::string& units) {
    pid_t bridge = Spawn({dir + "/brevonix-mqtt", "-p", std::to_string(port), "--prefix", kPrefix,
                          "--units", units});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return bridge;
}

// Every port of the unit an input that samples at once and hits on every change.
bool SetUpInputs(Subscriber& subscriber, unsigned unit, unsigned ports) {
    std::string base = std::string(kPrefix) + "/unit/" + std::to_string(unit);
    bool good = subscriber.command(base + "/directions/set", std::to_string((1u << ports) - 1)) &&
                subscriber.command(base + "/filter/set", R"({"interval":1,"count":1})");
    for (unsigned port = 0; port < ports; ++port)
        good = good && subscriber.command(base + "/port/P" + char('A' + port) + "/trigger/set",
                                          R"({"mode":"ALT","mask":255})");
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"The MQTT bridge's performance rows"};
    bool quick = false;
    cli.add_flag("--quick", quick, "Fewer rounds");
    CLI11_PARSE(cli, argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    auto ns = brvx::platform::ObjectNamespace();
    if (!ns) {
        std::fprintf(stderr, "brevonix-mqtt-bench: no usable namespace (set BREVONIX_NAMESPACE)\n");
        return 1;
    }
    brvx::sim::SteadyClock clock;
    brvx::sim::UnitServer units(*ns, clock);
    for (unsigned n = 0; n < 16; ++n) units.plug(n);

    // A broker of the run's own.
    std::string work = *ns + "/mqtt-bench";
    std::filesystem::create_directories(work);
    int port = FreePort();
    {
        std::ofstream config(work + "/mosquitto.conf");
        config << "listener " << port << " 127.0.0.1\nallow_anonymous true\nlog_dest none\n";
        if (geteuid() == 0) config << "user root\n";
    }
    pid_t broker = Spawn({"/usr/sbin/mosquitto", "-c", work + "/mosquitto.conf"});
    for (int i = 0; i < 500 && !Listening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mosquitto_lib_init();

    // Latency: an input change to the subscriber's receipt of its event, against the library's
    // own event latency for the same hit (change to the posting, from the event's time stamp)
    // plus a bare publish-to-subscriber hop through the same broker, rounds alternating.
    pid_t bridge = StartBridge(dir, port, "0");
    int failures = 0;
    {
        Subscriber subscriber(port);
        if (!SetUpInputs(subscriber, 0, 1)) {
            std::fprintf(stderr, "brevonix-mqtt-bench: the bridge refused the set-up\n");
            return 1;
        }
        const int rounds = quick ? 3 : 9, hits = quick ? 30 : 60;
        std::vector<double> ratios, totals, library, hops;
        std::uint8_t value = 0;
        for (int round = 0; round < rounds; ++round) {
            std::vector<double> total, posted, hop;
            for (int i = 0; i < hits; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 9000));
                subscriber.takeEvents();
                std::uint64_t start = MonotonicNs();
                units.driveInput(0, 0, ++value);
                subscriber.waitEvents(1, 500);
                auto events = subscriber.takeEvents();
                if (events.size() != 1 || events[0].value != value) {
                    ++failures;
                    continue;
                }
                total.push_back(double(events[0].receivedNs - start) / 1e6);
                posted.push_back(double(events[0].postedNs - start) / 1e6);
            }
            for (int i = 0; i < hits; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 9000));
                if (auto took = subscriber.bareHopNs()) hop.push_back(double(took) / 1e6);
            }
            double t = Summarise(total).median, l = Summarise(posted).median,
                   h = Summarise(hop).median;
            totals.push_back(t);
            library.push_back(l);
            hops.push_back(h);
            ratios.push_back(t / (l + h));
        }
        auto ratio = Summarise(ratios);
        std::printf(
            "| input change to an MQTT subscriber's receipt, %.2f ms | the library's event "
            "latency for the same hits, %.2f ms + a bare publish-to-subscriber hop, %.3f ms | "
            "%.2fx | %.2f-%.2f | at most 1.2x | %s |%s\n",
            Summarise(totals).median, Summarise(library).median, Summarise(hops).median,
            ratio.median, ratio.low, ratio.high, ratio.median <= 1.2 ? "met" : "MISS",
            failures ? (" " + std::to_string(failures) + " hits missed").c_str() : "");
    }
    Stop(bridge);

    // Load: 16 units, every port an input changing at 50 Hz, for some seconds; every change
    // must arrive as an event, in order, without gaps. The bridge's CPU time is reported.
    bridge = StartBridge(dir, port, "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15");
    {
        Subscriber subscriber(port);
        bool ready = true;
        for (unsigned unit = 0; unit < 16; ++unit)
            ready = ready && SetUpInputs(subscriber, unit, 6);
        if (!ready) {
            std::fprintf(stderr, "brevonix-mqtt-bench: the bridge refused the set-up\n");
            return 1;
        }
        subscriber.takeEvents();
        const int seconds = quick ? 3 : 10, steps = seconds * 50;
        BridgeCpu before = CpuOf(bridge);
        auto began = std::chrono::steady_clock::now();
        auto next = began;
        for (int step = 1; step <= steps; ++step) {
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
            for (unsigned unit = 0; unit < 16; ++unit)
                for (unsigned p = 0; p < 6; ++p)
                    units.driveInput(unit, p, std::uint8_t(step * 7 + p));
        }
        const std::size_t expected = std::size_t(steps) * 16 * 6;
        // Until every event arrived, or none came for a second.
        subscriber.drain(expected, 1000);
        BridgeCpu after = CpuOf(bridge);
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        auto share = [&](double used) { return 100.0 * used / wall; };
        double cpu = after.main + after.network + after.library - before.main - before.network -
                     before.library;
        auto events = subscriber.takeEvents();
        // Per unit: consecutive sequence numbers and no loss reported.
        std::array<long, 16> lastSeq{};
        long outOfOrder = 0, lost = 0;
        for (const auto& event : events) {
            if (event.unit < 0 || event.unit > 15) continue;
            auto u = std::size_t(event.unit);
            if (lastSeq[u] && event.seq != lastSeq[u] + 1) ++outOfOrder;
            lastSeq[u] = event.seq;
            lost = std::max(lost, event.lost);
        }
        // The bridge lost nothing when every hit the library posted arrived: no gap in any
        // unit's sequence numbers and no loss reported. A change the library never posted as
        // a hit of its own (two changes within one poll of a late event thread latch as one)
        // is counted apart.
        bool bridgeClean = outOfOrder == 0 && lost == 0;
        bool met = events.size() == expected && bridgeClean;
        std::string note;
        if (!met && bridgeClean)
            note = "; " + std::to_string(expected - events.size()) +
                   " changes latched together with the next at the unit (the event thread "
                   "polled late), every posted hit published";
        std::printf(
            "| 16 units, 96 input ports changing at 50 Hz (%.0f events/s) | every change "
            "published | %zu of %zu | gaps %ld, lost %ld | no loss | %s | bridge CPU %.1f%% of a "
            "core over %.1f s (main thread %.1f%%, network thread %.1f%%, the library's event "
            "threads %.1f%%)%s\n",
            double(expected) / seconds, events.size(), expected, outOfOrder, lost,
            met ? "met" : "MISS", share(cpu), wall, share(after.main - before.main),
            share(after.network - before.network), share(after.library - before.library),
            note.c_str());
    }
    Stop(bridge);
    Stop(broker);
    mosquitto_lib_cleanup();
    std::filesystem::remove_all(work);
    return 0;
}
