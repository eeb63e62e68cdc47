// Units for brevonix-web's busy-station row, served in this process so that their inputs change
// at the rate asked without a control request per change:
//   brevonix-web-bench-units
// Serves units 0 to 15 and the control channel in BREVONIX_NAMESPACE, prints "ready", then
// reads commands on standard input, one a line:
//   drive SECONDS RATE   every port of every unit gets a new input value RATE times a second for
//                        SECONDS; answers "done CHANGES WALL_S LATE_STEPS" when it has
// and ends at the end of its input.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "brevonix/platform/object_namespace.h"
#include "unit_server.h"

namespace {

constexpr unsigned kUnits = 16;
constexpr unsigned kPorts = 6;

// Drives every port RATE times a second for SECONDS; counts the steps that began late by more
// than a period.
void Drive(brvx::sim::UnitServer& units, int seconds, int rate) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    const int steps = seconds * rate;
    long changes = 0, late = 0;
    auto began = Clock::now(), next = began;
    for (int step = 1; step <= steps; ++step) {
        next += period;
        std::this_thread::sleep_until(next);
        if (Clock::now() - next > period) ++late;
        for (unsigned unit = 0; unit < kUnits; ++unit)
            for (unsigned port = 0; port < kPorts; ++port)
                changes += units.driveInput(unit, port, std::uint8_t(step * 7 + port)) ? 1 : 0;
    }
    double wall = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("done %ld %.3f %ld\n", changes, wall, late);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto ns = brvx::platform::ObjectNamespace();
    if (!ns) {
        std::fprintf(stderr,
                     "brevonix-web-bench-units: no usable namespace (set BREVONIX_NAMESPACE)\n");
        return 1;
    }
    brvx::sim::SteadyClock clock;
    brvx::sim::UnitServer units(*ns, clock);
    for (unsigned n = 0; n < kUnits; ++n) units.plug(n);
    if (!units.startControl()) {
        std::fprintf(stderr, "brevonix-web-bench-units: cannot serve the control channel\n");
        return 1;
    }
    std::printf("ready\n");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        int seconds = 0, rate = 0;
        if (words >> command >> seconds >> rate && command == "drive" && seconds > 0 && rate > 0)
            Drive(units, seconds, rate);
        else
            std::printf("error: not 'drive SECONDS RATE': %s\n", line.c_str());
    }
    return 0;
}
