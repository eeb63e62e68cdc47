// Input change at the unit to the posted message: the bare floor, the library with and without
// the filter, and the polling fallback, hits taking turns on four units.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "bare_notice_client.h"
#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "brevonix_events.h"
#include "perf_rows.h"

namespace brvx::perf {

using bench::Spread;
using platform::MonotonicMicros;

namespace {

// One opener of a unit through the library: an event queue, port 0 an input with a condition on
// any change, and the unit's filter at the interval code given (0: off).
class LibraryOpener {
  public:
    LibraryOpener(std::uint16_t device, std::uint8_t filterInterval)
        : device_(device), queue_(brvx_event_queue_new(64)) {
        std::uint16_t number = device;
        BrvxCreate(&number, brvx_event_queue_window(queue_), 0x2000);
        BrvxSetDirections(device, 0x01);
        BrvxSetFilter(device, filterInterval, 1);
        BrvxTrgCond alt{1, 0xFF, 0};
        BrvxSetTrgCond(device, 0, &alt);
    }
    ~LibraryOpener() {
        BrvxClose(device_);
        brvx_event_queue_free(queue_);
    }
    LibraryOpener(const LibraryOpener&) = delete;
    LibraryOpener& operator=(const LibraryOpener&) = delete;

    // From startMicros to the posting of the hit carrying value, in ms; -1 when none came.
    double latency(std::uint8_t value, std::uint64_t startMicros) {
        for (std::uint64_t giveUp = MonotonicMicros() + 200000; MonotonicMicros() < giveUp;) {
            brvx_event events[16];
            int n = brvx_event_queue_read(queue_, events, 16, 50);
            for (int i = 0; i < n; ++i)
                if (events[i].message == 0x2000 && events[i].lparam == value)
                    return (double(events[i].timestamp_ns) / 1000.0 - double(startMicros)) / 1000.0;
        }
        return -1;
    }

  private:
    std::uint16_t device_;
    brvx_event_queue* queue_;
};

// The same for the bare floor's ring.
double FloorLatency(brvx::bench::BareNoticeClient& floor, std::uint8_t value,
                    std::uint64_t startMicros) {
    for (std::uint64_t giveUp = MonotonicMicros() + 200000; MonotonicMicros() < giveUp;) {
        pollfd ready{floor.ringFd(), POLLIN, 0};
        if (poll(&ready, 1, 50) != 1) continue;
        for (auto hit : floor.take())
            if (hit.data == value) return (double(hit.postedMicros) - double(startMicros)) / 1000.0;
    }
    return -1;
}

void ReportLatency(const char* name, const char* against, const char* goal, const Latencies& got,
                   bool met, Spread shown, const char* unit) {
    Row row{name, against, goal, shown, unit};
    row.met = met && got.count > 0;
    char detail[128];
    std::snprintf(detail, sizeof detail, "median %.3f ms, p99 %.3f ms, least %.3f ms over %zu hits",
                  got.median, got.p99, got.least, got.count);
    row.detail = detail;
    Report(row);
}

}  // namespace

// Input change at the unit to the posted message, hits taking turns on four units: the bare floor,
// the library with the filter off, with the filter at 1.26 ms, and polling a unit that gives no
// notices. Returns the floor's figures, which the eight-opener row is judged against.
Latencies EventLatencyRows(const Setup& setup) {
    const std::uint16_t bare = 7, off = 4, filtered = 6, polled = 8;
    const double interval = 1.26, poll = 10.0;
    setup.units.setReplyMarks(polled, false);
    std::uint16_t number = bare;
    BrvxCreate(&number, nullptr, 0);  // sets the directions of the floor's unit
    BrvxSetDirections(bare, 0x01);
    brvx::bench::BareNoticeClient floor(setup.path(bare));
    LibraryOpener withoutFilter(off, 0), withFilter(filtered, 1), polling(polled, 1);
    std::vector<double> times[4];
    const std::size_t hits = setup.quick ? 60 : 300;
    std::mt19937 random(4242);
    std::uniform_int_distribution<int> pause(1000, 11000);  // a random phase of a 10 ms poll
    for (std::size_t i = 0; i < hits; ++i) {
        auto value = static_cast<std::uint8_t>(i % 255 + 1);
        for (int k = 0; k < 4; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
            const std::uint16_t device[4] = {bare, off, filtered, polled};
            std::uint64_t start = MonotonicMicros();
            setup.units.driveInput(device[k], 0, value);
            LibraryOpener* opener[4] = {nullptr, &withoutFilter, &withFilter, &polling};
            double ms =
                k == 0 ? FloorLatency(floor, value, start) : opener[k]->latency(value, start);
            if (ms >= 0) times[k].push_back(ms);
        }
    }
    BrvxClose(bare);
    setup.units.setReplyMarks(polled, true);
    Latencies f = SummariseLatencies(times[0]), o = SummariseLatencies(times[1]),
              w = SummariseLatencies(times[2]), p = SummariseLatencies(times[3]);
    ReportLatency("bare floor: notice, status and data byte, eventfd ring (ms)", "-", "-", f, true,
                  {f.median, f.least, f.p99}, "ms");
    ReportLatency("input change to posted message, filter off", "bare floor (median; p99)",
                  "median <= 1.3x, p99 <= 2x", o,
                  o.median <= 1.3 * f.median && o.p99 <= 2 * f.p99 && o.count == hits,
                  {o.median / f.median, o.median / f.median, o.p99 / f.p99}, "x");
    ReportLatency("input change to posted message, filter 1.26 ms (ms)", "bare floor + 1.26 ms",
                  "median, p99 <= floor's + 1.26", w,
                  w.median <= f.median + interval && w.p99 <= f.p99 + interval && w.count == hits,
                  {w.median, w.least, w.p99}, "ms");
    ReportLatency(
        "polling fallback: unit without notices, filter 1.26 ms (ms)",
        "poll period 10 ms + filter interval 1.26 ms", "median <= 6.76, p99 <= 11.76", p,
        p.median <= poll / 2 + interval + 0.5 && p.p99 <= poll + interval + 0.5 && p.count == hits,
        {p.median, p.least, p.p99}, "ms");
    return f;
}

}  // namespace brvx::perf
