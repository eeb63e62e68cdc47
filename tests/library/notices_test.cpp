// A unit that notifies: an idle opener sends it nothing, a hit reaches the window without anybody
// asking, and a unit that numbers its replies never has another exchange's reply taken (neither
// a late duplicate nor, with the wall clock set meanwhile, its own reply refused).
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "brevonix/platform/test_seams.h"
#include "brevonix_events.h"
#include "device_fixture.h"
#include "waiting.h"

namespace brvx::test {
namespace {

constexpr std::uint32_t kTriggerMessage = 0x2100;

class NoticesTest : public DeviceTest {
  protected:
    // Unit 0 plugged and opened with events into a queue of its own, PA an input whose every
    // change is a hit.
    void openWatchingPortA(std::uint32_t queueCapacity = 16) {
        ASSERT_TRUE(units.plug(0));
        ASSERT_NO_FATAL_FAILURE(watchPortA(queueCapacity));
    }
    // The same on unit 0 plugged already.
    void watchPortA(std::uint32_t queueCapacity = 16) {
        queue = brvx_event_queue_new(queueCapacity);
        ASSERT_NE(queue, nullptr);
        std::uint16_t device = 0;
        ASSERT_EQ(BrvxCreate(&device, brvx_event_queue_window(queue), kTriggerMessage), 1);
        ASSERT_EQ(BrvxSetDirections(device, 0x01), 1);
        BrvxTrgCond anyChange{BRVX_TRG_ALT, 0xFF, 0};
        ASSERT_EQ(BrvxSetTrgCond(device, 0, &anyChange), 1);
    }
    void TearDown() override {
        if (queue) {
            EXPECT_EQ(BrvxClose(0), 1);
            brvx_event_queue_free(queue);
        }
        DeviceTest::TearDown();
    }
    brvx_event_queue* queue = nullptr;
};

// The event counters (eventfds) the process holds.
long EventCounters() {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;  // the iterator's own descriptor is gone by the time it is read
        auto target = std::filesystem::read_symlink(entry.path(), gone);
        if (!gone && target == "anon_inode:[eventfd]") ++count;
    }
    return count;
}

bool NextRecord(brvx_event_queue* queue, brvx_event& event) {
    pollfd entry{brvx_event_queue_fd(queue), POLLIN, 0};
    if (poll(&entry, 1, 30000) != 1) return false;  // only catches a hang
    return brvx_event_queue_read(queue, &event, 1, 0) == 1;
}

TEST_F(NoticesTest, AnIdleOpenerSendsNothingToANotifyingUnitAndPollsOneThatCannotTell) {
    struct Case {
        bool notifies;
        unsigned device;
    };
    brvx_event_queue* events = brvx_event_queue_new(16);
    ASSERT_NE(events, nullptr);
    for (Case c : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(c.notifies ? "notifying unit" : "unit that cannot tell");
        ASSERT_TRUE(units.plug(c.device));
        ASSERT_TRUE(units.setReplyMarks(c.device, c.notifies));
        std::uint16_t device = static_cast<std::uint16_t>(c.device);
        ASSERT_EQ(BrvxCreate(&device, brvx_event_queue_window(events), kTriggerMessage), 1);
        std::uint8_t value = 0;
        ASSERT_EQ(BrvxInPort(device, 0, &value), 1);
        // After the unit's first reply saying it notifies, the thread finishes at most the round
        // it was in; then it waits for a notice.
        platform::SleepMs(300);
        units.clearWireLog(c.device);
        platform::SleepMs(1000);
        auto opcodes = this->opcodes(c.device);
        if (c.notifies) {
            EXPECT_TRUE(opcodes.empty()) << opcodes.size() << " exchanges";
        } else {
            EXPECT_GE(opcodes.size(), 2u) << "asked every 10 ms";
            for (std::uint8_t opcode : opcodes) EXPECT_EQ(opcode, lib::OP_GET_TRG_STATUS);
        }
        ASSERT_EQ(BrvxClose(device), 1);
    }
    brvx_event_queue_free(events);
}

TEST_F(NoticesTest, AHitTheFilterAcceptsLaterArrivesWithNobodyAsking) {
    ASSERT_NO_FATAL_FAILURE(openWatchingPortA());
    ASSERT_EQ(BrvxSetFilter(0, 3, 2), 1);  // two samples 5.04 ms apart
    ASSERT_TRUE(units.driveInput(0, 0, 0x5A));
    platform::SleepMs(300);  // the thread's last round, if any, is over
    units.clearWireLog(0);
    platform::SleepMs(100);       // time for polls, if the thread made any
    clock.advanceMicros(10'080);  // the unit's timer accepts the change now
    brvx_event event{};
    ASSERT_TRUE(NextRecord(queue, event));
    EXPECT_EQ(event.message, kTriggerMessage);
    EXPECT_EQ(event.wparam, 0u);
    EXPECT_EQ(event.lparam, 0x5A);
    EXPECT_EQ(opcodes(0),
              (std::vector<std::uint8_t>{lib::OP_GET_TRG_STATUS, lib::OP_GET_PORT_EVENT}))
        << "the status was asked only after the notice";
}

// A round whose status query the unit refused leaves the flag set at the unit, which notifies only
// when a flag is gained: the thread must ask again by itself, or the port's hits would wait for
// another port's.
TEST_F(NoticesTest, AHitWhoseStatusQueryTheUnitRefusedOnceStillArrives) {
    ASSERT_NO_FATAL_FAILURE(openWatchingPortA());
    platform::SleepMs(300);  // the thread's first round, asked before it knew, is over
    units.clearWireLog(0);
    ASSERT_TRUE(units.addFault(0, Refusal(lib::OP_GET_TRG_STATUS, 0x30)));
    ASSERT_TRUE(units.driveInput(0, 0, 0x3C));
    brvx_event event{};
    ASSERT_TRUE(NextRecord(queue, event)) << "the hit stayed at the unit";
    EXPECT_EQ(event.message, kTriggerMessage);
    EXPECT_EQ(event.wparam, 0u);
    EXPECT_EQ(event.lparam, 0x3C);
    auto asked = opcodes(0);
    EXPECT_GE(std::count(asked.begin(), asked.end(), lib::OP_GET_TRG_STATUS), 2)
        << "refused, then asked again";
    EXPECT_EQ(asked.back(), lib::OP_GET_PORT_EVENT);
}

// The unit takes a data query's flag and byte with it even when it answers with an error: the hit
// is gone, and the program is told so rather than left with a silent jump in the data.
TEST_F(NoticesTest, AFailedDataQueryCountsAsAPossibleLoss) {
    ASSERT_NO_FATAL_FAILURE(openWatchingPortA());
    ASSERT_TRUE(units.addFault(0, Refusal(lib::OP_GET_PORT_EVENT, 0x13)));
    ASSERT_TRUE(units.driveInput(0, 0, 0x11));
    ASSERT_TRUE(WaitUntil([&] { return brvx_event_queue_lost(queue) == 1; }, 30000, 5))
        << brvx_event_queue_lost(queue) << " lost";
    ASSERT_TRUE(units.driveInput(0, 0, 0x22));
    brvx_event event{};
    ASSERT_TRUE(NextRecord(queue, event));
    EXPECT_EQ(event.lparam, 0x22);
    EXPECT_EQ(brvx_event_queue_lost(queue), 1u);
}

// The opener held from fetching (another holder of the unit's mutex) while PA changes again and
// again: the unit keeps one flag and the latest byte, and counts every byte it overwrote. Each
// change reaches the program as a hit or as a reported loss, never as nothing. A unit that does
// not number its replies cannot say, and nothing is counted for it.
TEST_F(NoticesTest, ChangesMergedBeforeTheOpenerFetchedThemAreCountedLost) {
    constexpr std::uint8_t kChanges = 12;
    for (bool numbered : {true, false}) {
        SCOPED_TRACE(numbered ? "numbered replies" : "plain replies");
        ASSERT_TRUE(units.plug(0));
        ASSERT_TRUE(units.setReplyMarks(0, numbered));
        ASSERT_NO_FATAL_FAILURE(watchPortA());
        {
            platform::MutexHold hold(*lib::SlotOf(0).ioMutex);
            ASSERT_TRUE(hold.acquired());
            for (std::uint8_t value = 1; value <= kChanges; ++value)
                ASSERT_TRUE(units.driveInput(0, 0, value));
        }
        brvx_event event{};
        ASSERT_TRUE(NextRecord(queue, event));
        EXPECT_EQ(event.lparam, kChanges) << "the latest byte";
        if (numbered) {
            EXPECT_EQ(brvx_event_queue_lost(queue), kChanges - 1u) << "reported with the hit";
        } else {
            std::uint8_t value = 0;  // a round trip: any round the thread was in is over
            ASSERT_EQ(BrvxInPort(0, 0, &value), 1);
            EXPECT_EQ(brvx_event_queue_lost(queue), 0u);
        }
        EXPECT_EQ(BrvxClose(0), 1);
        brvx_event_queue_free(queue);
        queue = nullptr;
        ASSERT_TRUE(units.unplug(0));
    }
}

// Changes driven as fast as the driver takes them while the opener fetches as fast as it can: how
// they interleave differs from run to run, but every change is counted exactly once.
TEST_F(NoticesTest, EveryChangeDrivenFasterThanTheOpenerFetchesIsAHitOrALoss) {
    constexpr unsigned kChanges = 2000;
    ASSERT_NO_FATAL_FAILURE(openWatchingPortA(kChanges));
    for (unsigned i = 1; i <= kChanges; ++i)
        ASSERT_TRUE(units.driveInput(0, 0, static_cast<std::uint8_t>(i)));  // each a new value
    unsigned hits = 0;
    auto accounted = [&] {
        brvx_event events[64];
        for (int got; (got = brvx_event_queue_read(queue, events, 64, 0)) > 0;)
            hits += static_cast<unsigned>(got);
        return hits + brvx_event_queue_lost(queue) >= kChanges;
    };
    ASSERT_TRUE(WaitUntil(accounted, 30000, 5))
        << hits << " hits, " << brvx_event_queue_lost(queue) << " lost";
    std::uint8_t value = 0;  // a round trip: any round the thread was in is over
    ASSERT_EQ(BrvxInPort(0, 0, &value), 1);
    accounted();
    EXPECT_EQ(hits + brvx_event_queue_lost(queue), kChanges)
        << hits << " hits, " << brvx_event_queue_lost(queue) << " lost";
    EXPECT_GT(brvx_event_queue_lost(queue), 0u) << "the driver ran ahead of the opener";
}

// A forked child runs no event thread: the notice it inherited (the thread's own, and the device
// file's copy for the unit) is not kept open by it once it closes the inherited unit.
TEST_F(NoticesTest, AForkedChildThatClosesTheInheritedUnitHoldsNoCopyOfItsNotice) {
    ASSERT_NO_FATAL_FAILURE(openWatchingPortA());
    std::uint8_t value = 0;
    ASSERT_EQ(BrvxInPort(0, 0, &value), 1);  // the notice is at the unit
    long parentCounters = EventCounters();
    pid_t child = fork();
    if (child == 0) {
        long atFork = EventCounters();
        if (BrvxClose(0) != 1) _exit(10);
        // Two went: the thread's notice at the fork, the device file's copy with the close.
        _exit(atFork == parentCounters - 1 && EventCounters() == parentCounters - 2 ? 0 : 11);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the close failed; 11: an eventfd stayed open";
    EXPECT_EQ(EventCounters(), parentCounters) << "the parent's are its own";
}

TEST_F(NoticesTest, ALateDuplicateReplyIsNeverTaken) {
    ASSERT_TRUE(units.plug(0));
    std::uint16_t device = 0;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    for (std::uint8_t address = 0x40; address < 0x48; ++address)
        ASSERT_EQ(brvx_pokeb(device, address, address + 1u), 1);
    ASSERT_TRUE(units.addFault(0, AnsweredTwice(lib::OP_PEEKB)));  // every read
    for (std::uint8_t address = 0x40; address < 0x48; ++address) {
        std::uint8_t value = 0;
        ASSERT_EQ(brvx_peekb(device, address, &value), 1) << int(address);
        EXPECT_EQ(value, address + 1) << "its own answer, not the previous read's";
    }
    ASSERT_TRUE(units.clearFaults(0));
    ASSERT_EQ(BrvxClose(device), 1);
}

// A reply that comes again after the next command went out lands in front of that command's data
// phase or its status block: read by its number and dropped, whatever length the data phase has.
TEST_F(NoticesTest, ALateDuplicateIsNeverTakenAsData) {
    ASSERT_TRUE(units.plug(0));
    std::uint16_t device = 0;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    for (std::uint32_t length : {8u, 24u, 64u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> written(length);
        for (std::uint32_t i = 0; i < length; ++i) written[i] = static_cast<std::uint8_t>(i + 1);
        ASSERT_EQ(brvx_write_echo(device, length, written.data()), 1);
        const sim::Fault twice = AnsweredTwice(lib::OP_POKEB, 1);
        ASSERT_TRUE(units.addFault(0, twice));
        ASSERT_EQ(brvx_pokeb(device, 0x40, 0x22), 1);
        std::vector<std::uint8_t> echo(length);
        ASSERT_EQ(brvx_read_echo(device, length, echo.data()), 1) << BrvxGetLastError(device);
        EXPECT_EQ(echo, written);
        std::vector<std::uint8_t> buffer(length);
        ASSERT_EQ(brvx_pokeb(device, 0x40, 0x23), 1);
        ASSERT_TRUE(units.addFault(0, twice));
        ASSERT_EQ(brvx_pokeb(device, 0x40, 0x22), 1);
        ASSERT_EQ(brvx_read_buff(device, 0, length, buffer.data(), BRVX_WIDTH_8), 1)
            << BrvxGetLastError(device);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(length, 0)) << "the buffer as powered on";
    }
    std::set<unsigned> connections;
    for (const auto& record : units.wireLog(0)) connections.insert(record.connection);
    EXPECT_EQ(connections.size(), 1u) << "a duplicate known by its number replaces nothing";
    ASSERT_EQ(BrvxClose(device), 1);
}

// The event thread's status queries answered twice: each duplicate lands in front of the next
// exchange, the main thread's reads among them. No read takes it, and no hit is lost to a
// replaced connection.
TEST_F(NoticesTest, DuplicatedStatusRepliesCostNoHitAndNoRead) {
    ASSERT_NO_FATAL_FAILURE(openWatchingPortA());
    std::uint8_t pattern[24];
    for (std::uint8_t i = 0; i < sizeof pattern; ++i)
        pattern[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_EQ(brvx_write_echo(0, sizeof pattern, pattern), 1);
    ASSERT_EQ(brvx_pokeb(0, 0x40, 0x5C), 1);
    ASSERT_TRUE(units.addFault(0, AnsweredTwice(lib::OP_GET_TRG_STATUS)));  // every status query
    units.clearWireLog(0);
    for (std::uint8_t value = 1; value <= 20; ++value) {
        ASSERT_TRUE(units.driveInput(0, 0, value));
        std::uint8_t echo[24] = {};
        ASSERT_EQ(brvx_read_echo(0, sizeof echo, echo), 1) << BrvxGetLastError(0);
        EXPECT_EQ(std::memcmp(echo, pattern, sizeof echo), 0) << int(value);
        std::uint8_t stored = 0;
        ASSERT_EQ(brvx_peekb(0, 0x40, &stored), 1) << BrvxGetLastError(0);
        EXPECT_EQ(stored, 0x5C) << int(value);
        brvx_event event{};
        ASSERT_TRUE(NextRecord(queue, event));
        EXPECT_EQ(event.lparam, value) << "every change a hit of its own, in order";
    }
    EXPECT_EQ(brvx_event_queue_lost(queue), 0u);
    std::set<unsigned> connections;
    for (const auto& record : units.wireLog(0)) connections.insert(record.connection);
    EXPECT_EQ(connections.size(), 1u) << "no connection replaced";
    ASSERT_TRUE(units.clearFaults(0));
}

// Stalled: the status block alone, and a data phase from the unit with it.
TEST_F(NoticesTest, AWallClockSetBackDuringAStalledReplyDoesNotFailTheCall) {
    ASSERT_TRUE(units.plug(0));
    std::uint16_t device = 0;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    ASSERT_EQ(brvx_pokeb(device, 0x40, 0x77), 1);
    BrvxDevInfo expected{};
    ASSERT_EQ(BrvxGetDevInfo(device, &expected), 1);
    for (std::uint8_t stalled : {lib::OP_PEEKB, lib::OP_GET_DEV_INFO}) {
        SCOPED_TRACE(int(stalled));
        ASSERT_TRUE(units.addFault(0, Stall(stalled, 300)));
        long before = units.exchanges(0);
        std::thread setter([&] {
            // Once the command is at the unit: its reply will look older than the command.
            while (units.exchanges(0) == before) platform::SleepMs(1);
            platform::StepWallClockForTesting(-10'000'000'000);
        });
        bool answered = false;
        if (stalled == lib::OP_PEEKB) {
            std::uint8_t value = 0;
            answered = brvx_peekb(device, 0x40, &value) == 1 && value == 0x77;
        } else {
            BrvxDevInfo info{};
            answered = BrvxGetDevInfo(device, &info) == 1 &&
                       std::memcmp(&info, &expected, sizeof info) == 0;
        }
        setter.join();
        platform::StepWallClockForTesting(0);
        EXPECT_TRUE(answered) << "code " << BrvxGetLastError(device);
    }
    ASSERT_EQ(BrvxClose(device), 1);
}

}  // namespace
}  // namespace brvx::test
