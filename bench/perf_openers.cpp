// Input change to the posted message with eight openers of one unit in eight processes, against a
// floor of the same shape: eight bare notice clients of another unit in eight processes, woken by
// the same kind of notice, hits taking turns on the units. Each opener is compared with the
// floor's worst client and with the floor's client of the same rank (the k-th fastest median and
// p99 against the k-th fastest). A second floor of eight bare clients makes each exchange under
// one lock that all eight share, as the library makes each exchange under the unit's mutex that
// every process shares; and the single bare client's floor is printed as before.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_notice_client.h"
#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "perf_children.h"
#include "perf_rows.h"

namespace brvx::perf {

using platform::MonotonicMicros;

namespace {

constexpr int kProcesses = 8;

// Eight processes of one program, each holding one unit open.
struct OpenerGroup {
    std::vector<PipedChild> children;
    std::vector<std::vector<double>> latencies = std::vector<std::vector<double>>(kProcesses);

    OpenerGroup(const std::vector<std::string>& words) {
        for (int i = 0; i < kProcesses; ++i) children.push_back(SpawnPiped(words));
        for (auto& child : children)
            if (ReadLine(child, 10000) != "ready")
                throw std::runtime_error("an opener did not start");
    }
    // Each process's time from startMicros to its posting of the hit carrying value.
    void collect(unsigned value, std::uint64_t startMicros) {
        for (int k = 0; k < kProcesses; ++k) {
            // Lines of an earlier hit that came after its time-out are skipped.
            for (std::string line; !(line = ReadLine(children[k], 200)).empty();) {
                unsigned data = 0;
                unsigned long long postedNs = 0;
                if (std::sscanf(line.c_str(), "%u %llu", &data, &postedNs) != 2 || data != value)
                    continue;
                latencies[k].push_back((double(postedNs) / 1000.0 - double(startMicros)) / 1000.0);
                break;
            }
        }
    }
    // Every process's figures, fastest median first; p99s sorted apart (ranked on their own).
    std::vector<Latencies> ranked(std::vector<double>& p99s) const {
        std::vector<Latencies> each;
        for (const auto& values : latencies) each.push_back(SummariseLatencies(values));
        std::sort(each.begin(), each.end(),
                  [](const Latencies& a, const Latencies& b) { return a.median < b.median; });
        p99s.clear();
        for (const auto& figures : each) p99s.push_back(figures.p99);
        std::sort(p99s.begin(), p99s.end());
        return each;
    }
};

// The unit's directions and filter, set once after every opening (an opening turns the filter
// off); each opener sets its own condition.
void PrepareUnit(std::uint16_t device) {
    std::uint16_t number = device;
    BrvxCreate(&number, nullptr, 0);
    BrvxSetDirections(device, 0x01);
    BrvxSetFilter(device, 0, 1);
}

// How many hits reached every process of a group.
std::size_t Fewest(const OpenerGroup& group) {
    std::size_t fewest = SIZE_MAX;
    for (const auto& values : group.latencies) fewest = std::min(fewest, values.size());
    return fewest;
}

// Every opener against the floor's worst client, and the k-th fastest opener against the k-th
// fastest client (medians and p99s ranked apart), in one row.
void CompareWithFloor(const char* name, const char* against, const OpenerGroup& library,
                      const OpenerGroup& floor, std::size_t hits) {
    std::vector<double> libraryP99, floorP99;
    auto ours = library.ranked(libraryP99), bare = floor.ranked(floorP99);
    double worstRankRatio = 0, worstRankP99 = 0;
    std::string ranks;
    char text[320];
    for (std::size_t k = 0; k < ours.size(); ++k) {
        double ratio = ours[k].median / bare[k].median;
        worstRankRatio = std::max(worstRankRatio, ratio);
        worstRankP99 = std::max(worstRankP99, libraryP99[k] / floorP99[k]);
        std::snprintf(text, sizeof text, "%s%.2f", k ? " " : "", ratio);
        ranks += text;
    }
    const double floorMedian = bare.back().median, floorP99Worst = floorP99.back();
    Row row{name,
            against,
            "every opener: median <= 1.3x, p99 <= 2x of the worst and of its rank",
            {ours.back().median / floorMedian, ours.front().median / floorMedian,
             libraryP99.back() / floorP99Worst}};
    row.met = Fewest(library) == hits && Fewest(floor) == hits &&
              ours.back().median <= 1.3 * floorMedian && libraryP99.back() <= 2 * floorP99Worst &&
              worstRankRatio <= 1.3 && worstRankP99 <= 2;
    std::snprintf(text, sizeof text,
                  "openers: median %.3f-%.3f ms, p99 up to %.3f ms; floor: median %.3f-%.3f ms, "
                  "p99 up to %.3f ms; %zu and %zu of %zu hits reached every one; by rank: p99 "
                  "up to %.2fx, median ",
                  ours.front().median, ours.back().median, libraryP99.back(), bare.front().median,
                  floorMedian, floorP99Worst, Fewest(library), Fewest(floor), hits, worstRankP99);
    row.detail = text + ranks;
    Report(row);
}

void ReportSingleFloor(const OpenerGroup& library, const Latencies& singleFloor) {
    std::vector<double> libraryP99;
    auto ours = library.ranked(libraryP99);
    Row single{"the same, against one bare client",
               "bare floor of one client (median; p99)",
               "(reported)",
               {ours.back().median / singleFloor.median, ours.front().median / singleFloor.median,
                libraryP99.back() / singleFloor.p99}};
    single.met = true;
    char detail[128];
    std::snprintf(detail, sizeof detail, "worst opener's median %.3f ms against %.3f ms",
                  ours.back().median, singleFloor.median);
    single.detail = detail;
    Report(single);
}

}  // namespace

void ManyOpenersLatencyRow(const Setup& setup, const Latencies& singleFloor) {
    const std::uint16_t device = 5, floorDevice = 9, lockedDevice = 10;
    const std::string lockPath = setup.dir + "/bench-exchange-lock";
    bench::SharedLock lock(lockPath, true);
    OpenerGroup library({ProgramDirectory() + "/event_listener", std::to_string(device)});
    OpenerGroup floor({ProgramDirectory() + "/bare_listener", setup.path(floorDevice)});
    OpenerGroup locked({ProgramDirectory() + "/bare_listener", setup.path(lockedDevice), lockPath});
    for (std::uint16_t unit : {device, floorDevice, lockedDevice}) PrepareUnit(unit);
    // The worst of eight medians wanders more than one median: more hits than the one-opener row.
    const int hits = setup.quick ? 60 : 1000;
    // Each change comes a random time after the last process reported, so that none of them is
    // favoured by where it happened to be when the notice came.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(1000, 11000);
    for (int i = 0; i < hits; ++i) {
        auto value = static_cast<std::uint8_t>(i % 255 + 1);
        for (auto [group, unit] : {std::pair{&floor, floorDevice}, std::pair{&locked, lockedDevice},
                                   std::pair{&library, device}}) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
            std::uint64_t start = MonotonicMicros();
            setup.units.driveInput(unit, 0, value);
            group->collect(value, start);
        }
    }
    for (std::uint16_t unit : {device, floorDevice, lockedDevice}) BrvxClose(unit);
    for (OpenerGroup* group : {&library, &floor, &locked}) StopChildren(group->children);
    std::remove(lockPath.c_str());
    const auto count = static_cast<std::size_t>(hits);
    CompareWithFloor("input change to posted message, 8 openers in 8 processes, filter off",
                     "8 bare clients in 8 processes", library, floor, count);
    CompareWithFloor("the same, against bare clients whose exchanges share one lock",
                     "8 bare clients, each exchange under one shared lock", library, locked, count);
    ReportSingleFloor(library, singleFloor);
}

}  // namespace brvx::perf
