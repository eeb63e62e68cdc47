// The CPU that idle units with event threads cost, with notices and polling.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brevonix/platform/clock.h"
#include "perf_children.h"
#include "perf_rows.h"

namespace brvx::perf {

using platform::MonotonicMicros;

// The share of a core that sixteen units, each opened with an event thread by eight processes,
// cost over 10 s while nothing changes: the clients and this process, whose threads serve the
// units. Measured with notices, and for the polling fallback with units that give none.
void IdleRow(const Setup& setup) {
    const int millis = 10000;
    auto setMarks = [&](bool on) {
        for (unsigned n = 0; n < 16; ++n)
            (n < 2 ? setup.pinnedUnits : setup.units).setReplyMarks(n, on);
    };
    std::vector<std::string> words{ProgramDirectory() + "/event_listener"};
    for (unsigned n = 0; n < 16; ++n) words.push_back(std::to_string(n));
    for (bool notices : {true, false}) {
        setMarks(notices);
        std::vector<PipedChild> children;
        for (int p = 0; p < 8; ++p) children.push_back(SpawnPiped(words));
        for (auto& child : children)
            if (ReadLine(child, 10000) != "ready")
                throw std::runtime_error("an opener did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the openings settle
        auto clients = [&] {
            double used = 0;
            for (auto& child : children) used += ChildCpuSeconds(child.pid);
            return used;
        };
        double clientsBefore = clients(), driverBefore = CpuSeconds();
        std::uint64_t start = MonotonicMicros();
        std::this_thread::sleep_for(std::chrono::milliseconds(millis));
        double elapsed = double(MonotonicMicros() - start) / 1e6;
        double clientShare = (clients() - clientsBefore) / elapsed;
        double driverShare = (CpuSeconds() - driverBefore) / elapsed;
        StopChildren(children);
        double share = clientShare + driverShare;
        Row row{notices ? "idle CPU, 16 units with event threads in 8 processes (% of a core)"
                        : "idle CPU as above, polling fallback (% of a core)",
                "driver and clients over 10 s",
                notices ? "at most 1%" : "-",
                {100 * share, 100 * share, 100 * share},
                "%"};
        row.met = !notices || share <= 0.01;
        char detail[128];
        std::snprintf(detail, sizeof detail, "%s: clients %.2f%%, driver %.2f%%",
                      notices ? "units that notify" : "units without notices, 10 ms polls",
                      100 * clientShare, 100 * driverShare);
        row.detail = detail;
        Report(row);
    }
    setMarks(true);
}

}  // namespace brvx::perf
