// Against the real driver, with notices on: the event thread that waits for them ends or carries
// on as it did when it polled, whether the unit is pulled or the driver is killed outright.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "brevonix.h"
#include "brevonix_events.h"
#include "child_process.h"
#include "driver_process.h"
#include "waiting.h"

namespace brvx::stress {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kHitMessage = 0x2200;

// The next trigger hit's data byte, or -1 when none came within timeoutMs.
int NextHit(brvx_event_queue* queue, int timeoutMs) {
    auto giveUp = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < giveUp) {
        brvx_event event{};
        if (brvx_event_queue_read(queue, &event, 1, 100) == 1 && event.message == kHitMessage)
            return static_cast<int>(event.lparam);
    }
    return -1;
}

// Opens unit 0 with events and a condition on port A, and sees one hit come through.
void OpenWatching(test::DriverProcess& driver, brvx_event_queue* queue) {
    std::uint16_t device = 0;
    ASSERT_EQ(BrvxCreate(&device, brvx_event_queue_window(queue), kHitMessage), 1)
        << "global " << BrvxGetLastError(BRVX_ANY_DEVICE) << ", slot " << BrvxGetLastError(0);
    ASSERT_EQ(BrvxSetDirections(0, 0x01), 1);
    BrvxTrgCond anyChange{BRVX_TRG_ALT, 0xFF, 0};
    ASSERT_EQ(BrvxSetTrgCond(0, 0, &anyChange), 1);
    ASSERT_EQ(driver.control("input 0 PA 0x11"), "ok\n");
    ASSERT_EQ(NextHit(queue, 20000), 0x11);
}

TEST(NoticesOn, APulledUnitEndsAsBeforeAndTheNextOpeningIsNotified) {
    test::DriverProcess driver("0");
    brvx_event_queue* queue = brvx_event_queue_new(16);
    ASSERT_NE(queue, nullptr);
    OpenWatching(driver, queue);
    ASSERT_EQ(driver.control("unplug 0"), "ok\n");  // the connection's end wakes the thread
    std::uint8_t value = 0;
    EXPECT_EQ(BrvxInPort(0, 1, &value), 0);
    EXPECT_EQ(BrvxClose(0), 0);
    EXPECT_EQ(BrvxGetLastError(0), BRVX_INVALID_DEVICE);
    ASSERT_EQ(driver.control("plug 0"), "ok\n");
    OpenWatching(driver, queue);
    EXPECT_EQ(BrvxClose(0), 1);
    brvx_event_queue_free(queue);
}

// The device-change record of kind (arrival or removal) that comes next, skipping others: its
// unit number, or -1 when none came within timeoutMs (a hang).
long NextDeviceChange(brvx_event_queue* queue, std::uint64_t kind, int timeoutMs) {
    auto giveUp = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < giveUp) {
        brvx_event event{};
        if (brvx_event_queue_read(queue, &event, 1, 100) == 1 &&
            event.message == BRVX_EVENT_DEVICE_CHANGE && event.wparam == kind)
            return static_cast<long>(event.lparam);
    }
    return -1;
}

// A driver killed outright signals nothing and leaves its device files behind: the connection's
// end tells the event thread, and the program that only waits for events gets the record of a
// pull, then the record of an arrival once a new driver serves the unit.
TEST(NoticesOn, AKilledDriverIsReportedAsAPullAndANewOneAsAnArrival) {
    setenv("BREVONIX_TRANSFER_TIMEOUT_MS", "1000", 1);  // before this process's first connection
    brvx_event_queue* queue = brvx_event_queue_new(16);
    ASSERT_NE(queue, nullptr);
    {
        test::DriverProcess driver("0");
        OpenWatching(driver, queue);
        ASSERT_EQ(kill(driver.pid(), SIGKILL), 0);
        driver.stop();  // reaps it
    }
    EXPECT_EQ(NextDeviceChange(queue, BRVX_EVENT_DEVICE_REMOVAL, 30000), 0);
    std::uint8_t value = 0;
    EXPECT_EQ(BrvxInPort(0, 1, &value), 0);
    EXPECT_EQ(BrvxGetLastError(0), BRVX_INVALID_DEVICE) << "gone, as a pulled unit";
    EXPECT_EQ(NextHit(queue, 300), -1);
    EXPECT_EQ(BrvxClose(0), 0);
    EXPECT_EQ(BrvxGetLastError(0), BRVX_INVALID_DEVICE);
    test::DriverProcess again("0");  // a new unit under the same name
    EXPECT_EQ(NextDeviceChange(queue, BRVX_EVENT_DEVICE_ARRIVAL, 30000), 0);
    // The killed driver's control socket is still there: the new driver answers once it serves.
    ASSERT_TRUE(
        test::WaitUntil([&] { return again.control("show 0").rfind("ok", 0) == 0; }, 30000, 10));
    OpenWatching(again, queue);
    EXPECT_EQ(BrvxClose(0), 1);
    brvx_event_queue_free(queue);
}

// How many trigger status queries the unit's wire log holds.
long StatusQueries(test::DriverProcess& driver) {
    std::string log = driver.control("wire 0");
    long count = 0;
    for (std::size_t at = log.find("opcode 0x97"); at != std::string::npos;
         at = log.find("opcode 0x97", at + 1))
        ++count;
    return count;
}

TEST(NoticesOn, ADriverServingPlainRepliesIsPolledByAnIdleOpenerAndANotifyingOneIsNot) {
    struct Case {
        bool plain;
        const char* name;
    };
    for (Case c : {Case{true, "serve --plain-replies"}, Case{false, "serve"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--wire-log", "4194304"};
        if (c.plain) options.push_back("--plain-replies");
        test::DriverProcess driver("0", options);
        brvx_event_queue* queue = brvx_event_queue_new(16);
        ASSERT_NE(queue, nullptr);
        OpenWatching(driver, queue);
        platform::SleepMs(300);  // the thread's last round after the hit, if any, is over
        long before = StatusQueries(driver);
        platform::SleepMs(1000);
        long queries = StatusQueries(driver) - before;
        if (c.plain)
            EXPECT_GE(queries, 2) << "asked every 10 ms, as a unit that cannot tell is";
        else
            EXPECT_EQ(queries, 0) << "an idle opener of a notifying unit asks nothing";
        EXPECT_EQ(BrvxClose(0), 1);
        brvx_event_queue_free(queue);
    }
}

}  // namespace
}  // namespace brvx::stress
