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
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "brevonix/platform/object_namespace.h"
#include "mqtt_bench_client.h"
#include "unit_server.h"

namespace {

constexpr int kFilterMicros = 1260;  // the filter the load row sets: interval 1, count 1

using brvx::bench::FreePort;
using brvx::bench::Spawn;
using brvx::bench::Stop;
using brvx::bench::Summarise;
using namespace brvx::bench::mqtt;

// The time from an input change to the subscriber's receipt of its event (and to its posting,
// from the event's time stamp), for hits at irregular intervals; misses are counted.
struct Hits {
    std::vector<double> total, posted;
    int missed = 0;
};

Hits MeasureHits(brvx::sim::UnitServer& units, Subscriber& subscriber, int count,
                 std::uint8_t& value) {
    Hits hits;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 9000));
        subscriber.takeEvents();
        std::uint64_t start = MonotonicNs();
        units.driveInput(0, 0, ++value);
        subscriber.waitEvents(1, 2000);
        auto events = subscriber.takeEvents();
        if (events.size() != 1 || events[0].value != value) {
            ++hits.missed;
            continue;
        }
        hits.total.push_back(double(events[0].receivedNs - start) / 1e6);
        hits.posted.push_back(double(events[0].postedNs - start) / 1e6);
    }
    return hits;
}

bool LatencyRow(brvx::sim::UnitServer& units, int port, bool quick) {
    Subscriber subscriber(port);
    if (!SetUpInputs(subscriber, 0, 1)) {
        std::fprintf(stderr, "brevonix-mqtt-bench: the bridge refused the set-up\n");
        return false;
    }
    const int rounds = quick ? 3 : 9, count = quick ? 30 : 60;
    std::vector<double> ratios, totals, library, hops;
    std::uint8_t value = 0;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        Hits hits = MeasureHits(units, subscriber, count, value);
        failures += hits.missed;
        std::vector<double> hop;
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 9000));
            if (auto took = subscriber.bareHopNs()) hop.push_back(double(took) / 1e6);
        }
        double t = Summarise(hits.total).median, l = Summarise(hits.posted).median,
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
        Summarise(totals).median, Summarise(library).median, Summarise(hops).median, ratio.median,
        ratio.low, ratio.high, ratio.median <= 1.2 ? "met" : "MISS",
        failures ? (" " + std::to_string(failures) + " hits missed").c_str() : "");
    return true;
}

// Rounds with and without a client that floods the bridge with commands, alternating.
bool FloodRow(brvx::sim::UnitServer& units, int port, bool quick) {
    Subscriber subscriber(port);
    if (!SetUpInputs(subscriber, 0, 1)) return false;
    const int rounds = quick ? 3 : 7, count = quick ? 30 : 60, rate = 20000;
    std::vector<double> flooded, quiet, ratios, postedFlooded, postedQuiet;
    std::uint8_t value = 0;
    int failures = 0;
    std::uint64_t sent = 0;
    double seconds = 0;
    for (int round = 0; round < rounds; ++round) {
        Hits without = MeasureHits(units, subscriber, count, value);
        auto began = std::chrono::steady_clock::now();
        Flooder flooder(port, rate);
        Hits with = MeasureHits(units, subscriber, count, value);
        sent += flooder.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        failures += without.missed + with.missed;
        double f = Summarise(with.total).median, q = Summarise(without.total).median;
        flooded.push_back(f);
        quiet.push_back(q);
        postedFlooded.push_back(Summarise(with.posted).median);
        postedQuiet.push_back(Summarise(without.posted).median);
        ratios.push_back(f / q);
    }
    auto ratio = Summarise(ratios);
    std::printf(
        "| input change to an MQTT subscriber while a client floods the bridge with commands "
        "(%.0f commands/s sent), %.2f ms | the same without the flood, %.2f ms | %.2fx | "
        "%.2f-%.2f | at most 1.5x | %s | posted by the library after %.2f ms with the flood, "
        "%.2f ms without%s\n",
        double(sent) / seconds, Summarise(flooded).median, Summarise(quiet).median, ratio.median,
        ratio.low, ratio.high, ratio.median <= 1.5 ? "met" : "MISS",
        Summarise(postedFlooded).median, Summarise(postedQuiet).median,
        failures ? ("; " + std::to_string(failures) + " hits missed").c_str() : "");
    return true;
}

// Every port of every unit changed every 20 ms from began, steps times. Returns the steps that
// began within the filter's interval of the one before, because this loop woke late and caught
// up: the filter rightly takes the earlier value of each port as a glitch.
int DriveSteps(brvx::sim::UnitServer& units, int steps,
               std::chrono::steady_clock::time_point began) {
    auto next = began, previous = began;
    int bunched = 0;
    for (int step = 1; step <= steps; ++step) {
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        auto now = std::chrono::steady_clock::now();
        if (step > 1 && now - previous < std::chrono::microseconds(kFilterMicros)) ++bunched;
        previous = now;
        for (unsigned unit = 0; unit < 16; ++unit)
            for (unsigned p = 0; p < 6; ++p) units.driveInput(unit, p, std::uint8_t(step * 7 + p));
    }
    return bunched;
}

// Sequence numbers that do not follow the one before in their unit, and the losses the library
// reported: each hit carries its unit's count so far, so a unit's last hit holds its total.
std::pair<long, long> SequenceGaps(const std::vector<Subscriber::Event>& events) {
    std::array<long, 16> lastSeq{};
    std::array<long, 16> unitLost{};
    long outOfOrder = 0;
    for (const auto& event : events) {
        if (event.unit < 0 || event.unit > 15) continue;
        auto u = std::size_t(event.unit);
        if (lastSeq[u] && event.seq != lastSeq[u] + 1) ++outOfOrder;
        lastSeq[u] = event.seq;
        unitLost[u] = std::max(unitLost[u], event.lost);
    }
    return {outOfOrder, std::accumulate(unitLost.begin(), unitLost.end(), 0L)};
}

// Load: 16 units, every port an input changing at 50 Hz, for some seconds; every change must
// arrive as an event, in order, without gaps, or be reported lost. The bridge's CPU time is
// reported.
bool LoadRow(brvx::sim::UnitServer& units, pid_t bridge, int port, bool quick) {
    Subscriber subscriber(port);
    bool ready = true;
    for (unsigned unit = 0; unit < 16; ++unit) ready = ready && SetUpInputs(subscriber, unit, 6);
    if (!ready) {
        std::fprintf(stderr, "brevonix-mqtt-bench: the bridge refused the set-up\n");
        return false;
    }
    subscriber.takeEvents();
    const int seconds = quick ? 3 : 10, steps = seconds * 50;
    BridgeCpu before = CpuOf(bridge);
    auto began = std::chrono::steady_clock::now();
    int bunched = DriveSteps(units, steps, began);
    const std::size_t expected = std::size_t(steps) * 16 * 6;
    // Until every event arrived, or none came for a second.
    subscriber.drain(expected, 1000);
    BridgeCpu after = CpuOf(bridge);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    auto share = [&](double used) { return 100.0 * used / wall; };
    double cpu =
        after.main + after.network + after.library - before.main - before.network - before.library;
    auto events = subscriber.takeEvents();
    auto [outOfOrder, lost] = SequenceGaps(events);
    // Every change driven is a published hit or a loss the library reported; nothing between
    // the library and the subscriber goes missing (no gap in a unit's sequence numbers). Two
    // steps within the filter's interval make the filter drop the first as a glitch: counted
    // apart, as no change of the unit's.
    std::size_t accounted = events.size() + std::size_t(lost);
    bool met = accounted == expected && outOfOrder == 0;
    std::string note;
    if (accounted != expected)
        note = "; " + std::to_string(long(expected) - long(accounted)) +
               " changes neither published nor reported lost";
    note += "; " + std::to_string(bunched) +
            " steps of the driving loop came within the filter's 1.26 ms of the one before "
            "(up to 96 changes each that the filter drops)";
    std::printf(
        "| 16 units, 96 input ports changing at 50 Hz (%.0f changes/s) | every change published "
        "or reported lost | %zu changes driven: %zu published + %ld reported lost = %zu | gaps "
        "%ld | changes = published + lost | %s | bridge CPU %.1f%% of a core over %.1f s (main "
        "thread %.1f%%, network threads %.1f%%, the library's event threads %.1f%%)%s\n",
        double(expected) / seconds, expected, events.size(), lost, accounted, outOfOrder,
        met ? "met" : "MISS", share(cpu), wall, share(after.main - before.main),
        share(after.network - before.network), share(after.library - before.library), note.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"The MQTT bridge's performance rows"};
    bool quick = false;
    cli.add_flag("--quick", quick, "Fewer rounds");
    bool floodOnly = false;
    cli.add_flag("--flood-only", floodOnly, "Only the row with a command flood");
    CLI11_PARSE(cli, argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as soon as it is measured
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
    if (!floodOnly && !LatencyRow(units, port, quick)) return 1;
    // The same while another client floods the bridge with commands, against no flood.
    if (!FloodRow(units, port, quick)) return 1;
    Stop(bridge);
    if (floodOnly) {
        Stop(broker);
        return 0;
    }

    bridge = StartBridge(dir, port, "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15");
    bool loaded = LoadRow(units, bridge, port, quick);
    Stop(bridge);
    Stop(broker);
    mosquitto_lib_cleanup();
    std::filesystem::remove_all(work);
    return loaded ? 0 : 1;
}
