// Processes killed while they hold a unit's mutex, and units pulled out under load.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "brevonix/platform/window.h"
#include "driver_process.h"
#include "stress_support.h"
#include "wire_peer.h"

namespace brvx::stress {
namespace {

TEST(KilledOwners, EveryOtherProcessRecoversWithAtMostOneFailedCall) {
    test::DriverProcess driver("0");
    // The victim's exchange stalls inside the driver, with the unit's mutex held.
    ASSERT_EQ(driver.control("fault 0 stall 0x88 60000"), "ok\n");
    std::uint16_t device = 0;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);

    const int kills = 100;
    int worstFailures = 0, hangs = 0;
    for (int round = 0; round < kills; ++round) {
        // The victim sends seven commands: the close of the slot it inherited, the five opening
        // commands of its own connection, and the query that stalls.
        long before = driver.stat(0, "exchanges");
        pid_t victim = Fork([] {
            std::uint16_t own = 0;
            BrvxClose(0);  // the slot inherited from the test; the victim opens its own
            if (!BrvxCreate(&own, nullptr, 0)) return 3;
            std::uint8_t status;
            BrvxGetWdtStatus(0, &status);  // never returns: killed inside
            return 0;
        });
        while (driver.stat(0, "exchanges") < before + 7) platform::SleepMs(1);
        platform::SleepMs(1);
        kill(victim, SIGKILL);
        waitpid(victim, nullptr, 0);
        // This process goes on: at most the first call after the kill may fail.
        int failures = 0;
        auto start = std::chrono::steady_clock::now();
        for (int call = 0; call < 5; ++call) {
            std::uint8_t value;
            if (!BrvxInPort(0, 1, &value)) {
                ++failures;
                EXPECT_EQ(BrvxGetLastError(0), BRVX_SYSTEM_ERROR);
            }
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) ++hangs;
        worstFailures = std::max(worstFailures, failures);
    }
    driver.control("fault 0 clear");
    std::printf(
        "%d processes killed holding the mutex: at most %d failed call(s) after a kill, %d hangs\n",
        kills, worstFailures, hangs);
    EXPECT_LE(worstFailures, 1);
    EXPECT_EQ(hangs, 0);
    BrvxClose(0);
}

// A unit that stops answering holds up its own caller for the transfer time-out and no longer,
// and a process that merely has the unit open still exits while another is stuck with it.
TEST(SilentUnits, NobodyWaitsLongerThanTheTransferTimeOut) {
    setenv("BREVONIX_TRANSFER_TIMEOUT_MS", "400", 1);  // before this process's first connection
    test::DriverProcess driver("0");
    ASSERT_EQ(driver.control("fault 0 stall 0x88 60000"), "ok\n");
    std::uint16_t device = 0;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    long before = driver.stat(0, "exchanges");
    auto start = std::chrono::steady_clock::now();
    pid_t stuck = Fork([] {
        std::uint8_t status;
        return BrvxGetWdtStatus(0, &status) == 0 && BrvxGetLastError(0) == BRVX_SYSTEM_ERROR ? 0
                                                                                             : 1;
    });
    while (driver.stat(0, "exchanges") <= before) platform::SleepMs(1);
    pid_t exiting = Fork([] {
        std::exit(0);  // unloads with the unit open while the other child holds its mutex
        return 0;
    });
    EXPECT_EQ(Reap(exiting, 30000), 0);
    EXPECT_EQ(Reap(stuck, 30000), 0) << "the silent unit's call fails with code 1";
    // The 400 ms limit, far below the 5 s default (or the 60 s stall), and only that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    driver.control("fault 0 clear");
    std::uint8_t value;
    EXPECT_EQ(BrvxInPort(0, 1, &value), 1);
    BrvxClose(0);
}

// Codes a call may record while its unit comes and goes: its own argument codes are not
// provoked here, so these are the exchange's (1 transfer failed, 4 dropped or closed) and the
// opening's (2 not there, 3 still open).
const std::set<std::int32_t> kDocumentedWhileUnplugging = {
    0, BRVX_SYSTEM_ERROR, BRVX_DEVICE_NOT_FOUND, BRVX_DEVICE_IN_USE, BRVX_INVALID_DEVICE};

int UnplugWorker(int units, double seconds, Figures& figures) {
    if (!brvx_init()) return 10;
    auto window = platform::CreateCallbackWindow([](const platform::Message&) {});
    std::vector<bool> open(static_cast<std::size_t>(units), false);
    auto reopen = [&](std::uint16_t number) {
        if (open[number]) BrvxClose(number);  // a dropped unit is closed before it is opened again
        std::uint16_t device = number;
        open[number] = BrvxCreate(&device, window, 0x2000) == 1;
        if (!open[number]) {
            std::int32_t code = BrvxGetLastError(0xFFFF);
            if (!kDocumentedWhileUnplugging.count(code) &&
                !kDocumentedWhileUnplugging.count(BrvxGetLastError(number))) {
                ++figures.unexpectedFailures;
                figures.unexpectedCode = code;
            }
        }
    };
    for (int n = 0; n < units; ++n) reopen(static_cast<std::uint16_t>(n));
    std::mt19937 random(static_cast<unsigned>(getpid()));
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end || !figures.disturbanceOver) {
        auto number = static_cast<std::uint16_t>(random() % units);
        std::uint8_t value;
        std::uint32_t word;
        int result =
            random() % 2 ? BrvxInPort(number, 0, &value) : BrvxGetDirections(number, &word);
        ++figures.exchanges;
        if (result) continue;
        std::int32_t code = BrvxGetLastError(number);
        if (!kDocumentedWhileUnplugging.count(code)) {
            ++figures.unexpectedFailures;
            figures.unexpectedCode = code;
        }
        ++figures.provokedFailures;
        reopen(number);
    }
    // Every unit is back: close and create work on each (a last notice may still be on its way,
    // so a unit dropped just now is closed first, as any application would).
    int broken = 0;
    for (int n = 0; n < units; ++n) {
        auto number = static_cast<std::uint16_t>(n);
        BrvxClose(number);
        std::uint16_t device = number;
        if (BrvxCreate(&device, window, 0x2000) != 1 || BrvxClose(number) != 1) {
            std::fprintf(stderr, "unit %d does not reopen: global %d, slot %d\n", n,
                         BrvxGetLastError(0xFFFF), BrvxGetLastError(number));
            ++broken;
        }
    }
    brvx_done();
    platform::DestroyWindow(window);
    return broken == 0 ? 0 : 20;
}

TEST(HotUnplug, CallsUnderLoadSucceedOrSayWhyAndUnitsComeBack) {
    const int unitCount = 4;
    test::DriverProcess driver("0,1,2,3");
    SharedFigures figures;
    const int cycles = 100;
    const double seconds = Seconds(4.0);
    std::vector<pid_t> workers;
    for (int p = 0; p < 3; ++p)
        workers.push_back(Fork([&] { return UnplugWorker(unitCount, seconds, figures.get()); }));
    std::mt19937 random(7);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto number = static_cast<unsigned>(random() % unitCount);
        EXPECT_EQ(driver.control("unplug " + std::to_string(number)), "ok\n");
        platform::SleepMs(static_cast<std::uint32_t>(5 + random() % 15));
        EXPECT_EQ(driver.control("plug " + std::to_string(number)), "ok\n");
        platform::SleepMs(static_cast<std::uint32_t>(5 + random() % 10));
    }
    figures->disturbanceOver = true;
    int crashes = 0, hangs = 0, broken = 0;
    for (pid_t worker : workers) {
        int status = Reap(worker, static_cast<int>(seconds * 1000) + 30000);
        crashes += status == -1;
        hangs += status == -2;
        broken += status > 0;
    }
    std::printf(
        "%d unplug/plug cycles under 3 processes: %ld calls, %ld failed with a documented code, "
        "%ld with another, %d crashes, %d hangs, %d processes that could not reopen\n",
        cycles, figures->exchanges.load(), figures->provokedFailures.load(),
        figures->unexpectedFailures.load(), crashes, hangs, broken);
    EXPECT_EQ(crashes, 0);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(figures->unexpectedFailures.load(), 0) << "code " << figures->unexpectedCode.load();
}

}  // namespace
}  // namespace brvx::stress
