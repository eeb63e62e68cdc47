// Many processes and threads on one unit and on sixteen: every export in a random mix, the
// driver watching every exchange's framing and order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "driver_process.h"
#include "stress_support.h"
#include "wire_peer.h"

namespace brvx::stress {
namespace {

// Four processes of four threads make sixteen callers. Worker numbers them process * kThreads + t,
// so owner runs from 0 to 15 without repeats, and the buffer slices in RunOne depend on that.
constexpr int kProcesses = 4;
constexpr int kThreads = 4;
// Each thread makes at least this many calls, however long they take on a busy machine.
constexpr int kLeastCallsPerThread = 1000;

// One call of the mix. Returns true when the outcome is what the call must give: success, or
// the failure the call provokes on purpose (and then the code that failure must record).
struct MixOutcome {
    int result;
    std::int32_t expectedCode;  // 0: the call must succeed
};

// Picks one of sixteen calls with equal chance. Cases 13, 14 and the default provoke a failure, so
// about three calls in sixteen should fail; the others must succeed.
MixOutcome RunOne(std::uint16_t device, int thread, int owner, std::mt19937& random) {
    std::uint8_t byte = 0;
    std::uint32_t word = 0;
    std::uint8_t block[512];
    BrvxDevInfo info;
    // Each thread of each process owns a slice of the unit's buffer, so its contents can be
    // checked.
    std::uint32_t slice = static_cast<std::uint32_t>(4096 * (owner + 1));
    switch (random() % 16) {
        case 0:
            return {BrvxInPort(device, random() % 6, &byte), 0};
        case 1:
            return {BrvxGetUnitType(device, &word), 0};
        case 2:
            return {BrvxGetSwitchValue(device, &word), 0};
        case 3:
            return {BrvxGetDirections(device, &word), 0};
        case 4:
            return {BrvxGetDevInfo(device, &info), 0};
        case 5:
            // Same-numbered threads of the four processes share this register, so the read in case
            // 6 is judged by its success alone and not by the value.
            return {brvx_pokeb(device, 0x40 + thread, random() & 0xFF), 0};
        case 6:
            return {brvx_peekb(device, 0x40 + thread, &byte), 0};
        case 7: {
            for (int i = 0; i < 512; ++i)
                block[i] = static_cast<std::uint8_t>(i ^ thread ^ getpid());
            // A failed write, a failed read and a mismatch all come back as result 0 with no
            // expected code, which Worker counts as an unexpected failure.
            if (!brvx_write_buff(device, slice, sizeof block, block, 2)) return {0, 0};
            std::uint8_t back[512];
            if (!brvx_read_buff(device, slice, sizeof back, back, 2)) return {0, 0};
            return {std::memcmp(block, back, sizeof back) == 0 ? 1 : 0, 0};
        }
        case 8:
            return {brvx_write_echo(device, 64, block), 0};
        case 9:
            return {brvx_read_echo(device, 64, block), 0};
        case 10:
            return {BrvxGetWdtStatus(device, &byte), 0};
        case 11:
            return {BrvxResetWdt(device), 0};
        case 12:
            return {BrvxSetDefaultOutput(device, random() % 6, 0x55), 0};
        case 13: {
            BrvxTrgCond condition{0, 0, 0};
            return {BrvxSetTrgCond(device, 7, &condition), 0x13};  // the unit refuses port 7
        }
        case 14:
            // The valid calls in cases 0 and 12 stay within ports 0 to 5; 9 lies outside them.
            return {BrvxOutPort(device, 9, 1), BRVX_INVALID_PORT};
        default:
            return {BrvxReadFilterData(device, 0, nullptr), BRVX_INVALID_ARGUMENT};
    }
}

// Body of one forked process. The units are opened once, before any thread starts, and shared by
// all its threads. A failed opening returns 10, which the test counts as refused.
int Worker(int process, std::vector<std::uint16_t> devices, double seconds, Figures& figures) {
    for (std::uint16_t number : devices) {
        std::uint16_t device = number;
        if (!BrvxCreate(&device, nullptr, 0)) return 10;
        BrvxSetDirections(device, 0x00);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The factor 31 keeps the seeds of different processes apart: pid 1000 gives 31000 to
            // 31003, pid 1001 starts at 31031.
            std::mt19937 random(static_cast<unsigned>(getpid() * 31 + t));
            auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            // Both conditions must be met to stop: a thread with 600 calls when time runs out goes
            // on to 1000.
            for (int calls = 0;
                 std::chrono::steady_clock::now() < end || calls < kLeastCallsPerThread; ++calls) {
                std::uint16_t device = devices[random() % devices.size()];
                MixOutcome outcome = RunOne(device, t, process * kThreads + t, random);
                ++figures.exchanges;
                std::int32_t code = outcome.result ? 0 : BrvxGetLastError(device);
                if (outcome.expectedCode == 0 && outcome.result) continue;
                if (outcome.expectedCode != 0 && !outcome.result) {
                    ++figures.provokedFailures;
                    continue;
                }
                // Also reached when a call that had to fail succeeded; the code stored is then 0.
                ++figures.unexpectedFailures;
                figures.unexpectedCode = code;
            }
        });
    }
    // The threads use devices and figures by reference and the units must stay open for them, so
    // joining comes before closing.
    for (auto& thread : threads) thread.join();
    for (std::uint16_t device : devices) BrvxClose(device);
    return 0;
}

class ManyProcesses : public ::testing::TestWithParam<int> {};

TEST_P(ManyProcesses, ManyProcessesAndThreadsNeverInterleaveOrFail) {
    const int unitCount = GetParam();
    std::vector<std::uint16_t> devices;
    std::string list;
    for (int n = 0; n < unitCount; ++n) {
        devices.push_back(static_cast<std::uint16_t>(n));
        list += (n ? "," : "") + std::to_string(n);
    }
    test::DriverProcess driver(list);
    // Mapped before the forks, so that the workers' counts land in memory the test can read.
    SharedFigures figures;
    const double seconds = Seconds(2.0);
    std::vector<pid_t> workers;
    for (int p = 0; p < kProcesses; ++p)
        workers.push_back(Fork([&] { return Worker(p, devices, seconds, figures.get()); }));
    int crashes = 0, hangs = 0, refused = 0;
    for (pid_t worker : workers) {
        // With the default 2 seconds a worker gets 32000 ms before it counts as hung.
        int status = Reap(worker, static_cast<int>(seconds * 1000) + 30000);
        crashes += status == -1;
        hangs += status == -2;
        refused += status > 0;
    }
    // Read after every worker was reaped, while the driver still runs to answer.
    long interleavings = 0, served = 0;
    for (int n = 0; n < unitCount; ++n) {
        interleavings += driver.stat(static_cast<unsigned>(n), "interleavings");
        served += driver.stat(static_cast<unsigned>(n), "exchanges");
    }
    std::printf(
        "%d unit(s), %d processes x %d threads, %.1f s: %ld calls, %ld exchanges served, "
        "%ld interleavings, %ld provoked failures, %ld unexpected failures, %d crashes, %d hangs\n",
        unitCount, kProcesses, kThreads, seconds, figures->exchanges.load(), served, interleavings,
        figures->provokedFailures.load(), figures->unexpectedFailures.load(), crashes, hangs);
    EXPECT_EQ(crashes, 0);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(interleavings, 0);
    EXPECT_EQ(figures->unexpectedFailures.load(), 0)
        << "last unexpected code " << figures->unexpectedCode.load();
    // These two lower bounds keep the zeros above from passing merely because little or nothing
    // ran.
    EXPECT_GT(figures->provokedFailures.load(), 0);
    EXPECT_GT(served, 1000);
    EXPECT_EQ(driver.stop(), 0);
}

// One unit makes all sixteen threads compete for it; sixteen units spread the same load.
INSTANTIATE_TEST_SUITE_P(Units, ManyProcesses, ::testing::Values(1, 16));

}  // namespace
}  // namespace brvx::stress
