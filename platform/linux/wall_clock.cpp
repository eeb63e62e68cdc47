#include "wall_clock.h"

#include <atomic>
#include <limits>

#include "brevonix/platform/test_seams.h"

namespace brvx::platform {
namespace linux_impl::wall_clock {
namespace {

// A step of the wall clock made by a test: wall times from fromNs on read byNs later.
struct WallClockStep {
    std::atomic<std::int64_t> fromNs{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::int64_t> byNs{0};
};
constinit WallClockStep testStep;

}  // namespace

std::int64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::int64_t AfterTestStep(std::int64_t wallNs) {
    return wallNs >= testStep.fromNs.load(std::memory_order_relaxed)
               ? wallNs + testStep.byNs.load(std::memory_order_relaxed)
               : wallNs;
}

namespace {

std::int64_t WallClockNs() {
    return AfterTestStep(ClockNs(CLOCK_REALTIME));
}

}  // namespace

WallClockReading ReadWallClock() {
    // Reads taken a moment apart: a thread preempted between them reads again (a few times).
    constexpr std::int64_t kTightNs = 100'000;
    WallClockReading reading{};
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::int64_t before = ClockNs(CLOCK_MONOTONIC);
        reading.wallNs = WallClockNs();
        std::int64_t after = ClockNs(CLOCK_MONOTONIC);
        reading.offsetNs = reading.wallNs - (before + (after - before) / 2);
        if (after - before < kTightNs) break;
    }
    return reading;
}

bool WallClockStepped(std::int64_t offsetNs, std::int64_t laterOffsetNs) {
    constexpr std::int64_t kToleranceNs = 1'000'000;
    std::int64_t change = laterOffsetNs - offsetNs;
    return change > kToleranceNs || change < -kToleranceNs;
}

}  // namespace linux_impl::wall_clock

void StepWallClockForTesting(std::int64_t byNs) {
    using namespace linux_impl::wall_clock;
    testStep.byNs.store(byNs);
    testStep.fromNs.store(ClockNs(CLOCK_REALTIME));
}

}  // namespace brvx::platform
