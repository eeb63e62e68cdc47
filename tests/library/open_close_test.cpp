/*
 * Opens and closes units through the library's calls and checks, after each call, the return
 * value, the recorded error, the commands that reached the unit and what is left in the slot. A
 * unit has to be plugged in before it can be created. The event tests also give a window, make two
 * ports trigger on any change, drive inputs and advance the test clock, so that the event thread
 * finds the hits and posts them. Errors are read back per device, or under 0xFFFF when they are
 * recorded globally. The later tests close a unit while events flow, from the event thread itself,
 * and when the unit refuses or stalls.
 */
#include "open_close.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "device_fixture.h"
#include "waiting.h"

namespace brvx::test {
namespace {

using OpenCloseTest = DeviceTest;

TEST_F(OpenCloseTest, CreateSendsTheOpeningSequenceAndCloseSendsClose) {
    ASSERT_TRUE(units.plug(4));
    std::uint16_t device = 4;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    EXPECT_EQ(opcodes(4), (std::vector<std::uint8_t>{0x87, 0x80, 0x91, 0x90, 0x92}));
    auto log = units.wireLog(4);
    // Entries 2 and 3 are the 0x91 and 0x90 of the list just matched, so these checks rely on that
    // order.
    EXPECT_EQ(log[2].command[15], 0);
    EXPECT_EQ(log[3].command[15], 0);
    // The opening commands must go from the log first, or the exact match on a lone 0x81 below
    // would fail.
    units.clearWireLog(4);
    ASSERT_EQ(BrvxClose(4), 1);
    EXPECT_EQ(opcodes(4), (std::vector<std::uint8_t>{0x81}));
    EXPECT_FALSE(lib::SlotOf(4).deviceHandle.isOpen());
}

// The device number is both input and output: on success the wildcard is replaced by the number
// taken, here 1 because 0 is already open, and on failure it is left as it was.
TEST_F(OpenCloseTest, AnyDeviceTakesTheFirstFreeUnitAndSaysNotFoundWhenNoneIs) {
    ASSERT_TRUE(units.plug(0));
    ASSERT_TRUE(units.plug(1));
    std::uint16_t first = 0;
    ASSERT_EQ(BrvxCreate(&first, nullptr, 0), 1);
    std::uint16_t any = BRVX_ANY_DEVICE;
    ASSERT_EQ(BrvxCreate(&any, nullptr, 0), 1);
    EXPECT_EQ(any, 1);
    std::uint16_t none = BRVX_ANY_DEVICE;
    EXPECT_EQ(BrvxCreate(&none, nullptr, 0), 0);
    EXPECT_EQ(none, BRVX_ANY_DEVICE);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_DEVICE_NOT_FOUND);
}

// Each number fails for a different reason: 5 is already open, 16 and 0xFFFE are rejected as
// arguments, and 7 is acceptable but has no unit plugged in.
TEST_F(OpenCloseTest, CreateRecordsItsArgumentAndOpeningFailuresGlobally) {
    ASSERT_TRUE(units.plug(5));
    struct Case {
        std::uint16_t number;
        std::int32_t code;
    };
    std::uint16_t five = 5;
    ASSERT_EQ(BrvxCreate(&five, nullptr, 0), 1);
    for (Case c : {Case{5, BRVX_DEVICE_IN_USE}, Case{16, BRVX_INVALID_ARGUMENT},
                   Case{0xFFFE, BRVX_INVALID_ARGUMENT}, Case{7, BRVX_DEVICE_NOT_FOUND}}) {
        std::uint16_t device = c.number;
        EXPECT_EQ(BrvxCreate(&device, nullptr, 0), 0);
        EXPECT_EQ(BrvxGetLastError(0xFFFF), c.code) << c.number;
        EXPECT_EQ(device, c.number);
    }
    // Slot 5 still holds the 0 of its successful create, so a second create does not disturb the
    // error state of whoever has the unit open.
    EXPECT_EQ(BrvxGetLastError(5), 0) << "the in-use failure is global, not the slot's";
    EXPECT_EQ(BrvxCreate(nullptr, nullptr, 0), 0);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_INVALID_ARGUMENT);
}

TEST_F(OpenCloseTest, ANullWindowStartsNoThreadButKeepsTheMessageNumber) {
    ASSERT_TRUE(units.plug(2));
    std::uint16_t device = 2;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0x2000), 1);
    EXPECT_EQ(lib::SlotOf(2).eventThread, nullptr);
    EXPECT_EQ(lib::SlotOf(2).notifyMessage, 0x2000u);
    platform::SleepMs(40);
    // The five are the opening sequence; a polling thread would have added status queries during
    // the 40 ms.
    EXPECT_EQ(opcodes(2).size(), 5u) << "nobody polls";
}

// The refused command is the second of the sequence, so 0x91, 0x90 and 0x92 are not sent. The
// unit's own code, 0x33, is recorded in the slot and the slot stays taken: another create reports
// it in use until a close frees it. The refusal applies once, which is why the last create
// succeeds.
TEST_F(OpenCloseTest, AFailingOpenCommandLeavesTheDeviceOpenUntilClosed) {
    ASSERT_TRUE(units.plug(3));
    units.addFault(3, Refusal(lib::OP_OPEN, 0x33));
    std::uint16_t device = 3;
    EXPECT_EQ(BrvxCreate(&device, nullptr, 0), 0);
    EXPECT_EQ(BrvxGetLastError(3), 0x33);
    EXPECT_EQ(opcodes(3), (std::vector<std::uint8_t>{0x87, 0x80}));
    EXPECT_EQ(BrvxCreate(&device, nullptr, 0), 0);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_DEVICE_IN_USE);
    EXPECT_EQ(BrvxClose(3), 1);
    EXPECT_EQ(BrvxCreate(&device, nullptr, 0), 1);
}

// An acceptable number that is not open gets its error in its own slot, while 20 has no slot to
// hold one and is recorded globally.
TEST_F(OpenCloseTest, CloseRecordsWhereThePartSays) {
    EXPECT_EQ(BrvxClose(9), 0);
    EXPECT_EQ(BrvxGetLastError(9), BRVX_INVALID_DEVICE);
    EXPECT_EQ(BrvxClose(20), 0);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_INVALID_ARGUMENT);
    // 0x10009 & 0xFFFF is 9, so this closes the unopened device 9 again and is not an out-of-range
    // number.
    EXPECT_EQ(BrvxClose(0x10009), 0) << "only the low 16 bits count";
    EXPECT_EQ(BrvxGetLastError(9), BRVX_INVALID_DEVICE);
}

TEST_F(OpenCloseTest, ADroppedDeviceClosesWithInvalidDeviceAndOpensAgainOnceBack) {
    ASSERT_TRUE(units.plug(6));
    std::uint16_t device = 6;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    units.unplug(6);
    dropSlot(6);
    EXPECT_EQ(BrvxClose(6), 0);
    EXPECT_EQ(BrvxGetLastError(6), BRVX_INVALID_DEVICE);
    EXPECT_EQ(BrvxCreate(&device, nullptr, 0), 0);
    // Not found, and not in use: the close above returned 0 but still released the slot, so the
    // absent unit is the sole obstacle.
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_DEVICE_NOT_FOUND);
    ASSERT_TRUE(units.plug(6));
    EXPECT_EQ(BrvxCreate(&device, nullptr, 0), 1);
}

// A unit pulled and plugged again is a new unit that never saw the opening commands: the old
// handle must not reach it, with or without a call in between.
TEST_F(OpenCloseTest, AReplugedUnitIsANewUnitThatTheOldHandleNeverReaches) {
    for (bool callWhileAbsent : {false, true}) {
        SCOPED_TRACE(callWhileAbsent ? "a call while it was out" : "no call while it was out");
        ASSERT_TRUE(units.plug(7));
        std::uint16_t device = 7;
        ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
        // A value that differs from a new unit's 0x00, so that the check at the end can tell the
        // two units apart.
        ASSERT_EQ(BrvxSetDirections(7, 0x3C), 1);
        ASSERT_TRUE(units.unplug(7));
        std::uint32_t directions = 0;
        if (callWhileAbsent) {
            EXPECT_EQ(BrvxGetDirections(7, &directions), 0);
        }
        ASSERT_TRUE(units.plug(7));
        // The first call may still find the old connection and fail on it (1), as a probe
        // would; from then on the device is dropped.
        EXPECT_EQ(BrvxGetDirections(7, &directions), 0);
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(BrvxGetDirections(7, &directions), 0) << "call " << call;
            EXPECT_EQ(BrvxGetLastError(7), BRVX_INVALID_DEVICE);
        }
        // Dropped, as the device-change handling would have left it: closed with the removal
        // code, then opened afresh.
        EXPECT_EQ(BrvxClose(7), 0);
        EXPECT_EQ(BrvxGetLastError(7), BRVX_INVALID_DEVICE);
        ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
        ASSERT_EQ(BrvxGetDirections(7, &directions), 1);
        EXPECT_EQ(directions, 0x00u) << "the new unit's own state";
        EXPECT_EQ(BrvxClose(7), 1);
        // The next round plugs in number 7 again and needs it both closed and absent.
        ASSERT_TRUE(units.unplug(7));
    }
}

// Opens a unit with events going to the sink and ports 0 and 5 set to trigger. The same port
// numbers appear as bits in the trigger status, as byte 15 of the 0x98 command and as wParam of
// the posted message. A failed ASSERT in the helper leaves the helper, not the test that called
// it.
class EventThreadTest : public DeviceTest {
  protected:
    void openWithEvents(std::uint16_t number) {
        ASSERT_TRUE(units.plug(number));
        std::uint16_t device = number;
        ASSERT_EQ(BrvxCreate(&device, sink.window(), 0x2000), 1);
        // 0x21 is bit 0 plus bit 5, the two ports whose trigger conditions are set below.
        ASSERT_EQ(send(number, lib::OP_POKEB, {16, 0x21}), 1);  // PA and PF inputs
        // With a count and an interval of 1, the 2 ms by which the tests advance the clock are
        // enough for a changed input to be accepted.
        ASSERT_EQ(send(number, lib::OP_SET_FILTER_COUNT, {1}), 1);
        ASSERT_EQ(send(number, lib::OP_SET_FILTER_INTERVAL, {1}), 1);
        ASSERT_EQ(send(number, lib::OP_SET_FILTER_END), 1);
        ASSERT_EQ(send(number, lib::OP_SET_TRG_COND, {0, 1, 0xFF, 0}), 1);  // ALT, every bit
        ASSERT_EQ(send(number, lib::OP_SET_TRG_COND, {5, 1, 0xFF, 0}), 1);
    }
    MessageSink sink;
};

TEST_F(EventThreadTest, HitsOnTwoPortsArePostedInPortOrderWithTheirData) {
    openWithEvents(1);
    // Port 5 is driven before port 0, so messages in order of arrival would fail the checks below.
    units.driveInput(1, 5, 0x55);
    units.driveInput(1, 0, 0x11);
    clock.advanceMillis(2);  // both changes are accepted together: trigger status 0x21
    ASSERT_TRUE(sink.waitFor(2));
    auto messages = sink.messages();
    EXPECT_EQ(messages[0].window, sink.window());
    EXPECT_EQ(messages[0].message, 0x2000u);
    EXPECT_EQ(messages[0].wParam, 0u);
    EXPECT_EQ(messages[0].lParam, 0x11);
    EXPECT_EQ(messages[1].wParam, 5u);
    EXPECT_EQ(messages[1].lParam, 0x55);
    auto log = units.wireLog(1);
    // Finds the poll that saw both hits; the next two exchanges must be the reads of port 0 and
    // port 5. The length check counts the status entry itself, hence 3.
    auto status =
        std::find_if(log.begin(), log.end(), [](auto& r) { return r.status[16] == 0x21; });
    ASSERT_NE(status, log.end());
    ASSERT_GE(log.end() - status, 3);
    EXPECT_EQ(status[1].opcode(), 0x98);
    EXPECT_EQ(status[1].command[15], 0);
    EXPECT_EQ(status[2].opcode(), 0x98);
    EXPECT_EQ(status[2].command[15], 5);
}

TEST_F(EventThreadTest, NothingArrivesAfterCloseReturnsEvenUnderABurstOfHits) {
    openWithEvents(2);
    std::atomic<bool> driving{true};
    std::thread burst([&] {
        // Each round writes a different value, since the trigger needs a change, and advances the
        // clock so that the filter accepts it.
        for (std::uint8_t value = 1; driving; ++value) {
            units.driveInput(2, 0, value);
            clock.advanceMillis(2);
            platform::SleepMs(1);
        }
    });
    // Three messages show that the thread is in the middle of its work when the close comes.
    ASSERT_TRUE(sink.waitFor(3));
    ASSERT_EQ(BrvxClose(2), 1);
    std::size_t atClose = sink.count();
    // The burst goes on during this wait, so a thread that outlived the close would have hits to
    // post and the count would rise.
    platform::SleepMs(60);
    driving = false;
    burst.join();
    EXPECT_EQ(sink.count(), atClose);
    EXPECT_EQ(lib::SlotOf(2).eventThread, nullptr);
    EXPECT_EQ(lib::SlotOf(2).notifyWindow, nullptr);
}

// Dropping the slot leaves its event thread behind. The create has a null window and so starts no
// thread of its own: any poll seen after the log is cleared would come from the old one.
TEST_F(EventThreadTest, ADroppedSlotsLeftoverThreadIsStoppedByTheNextCreate) {
    openWithEvents(3);
    dropSlot(3);
    std::uint16_t device = 3;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    EXPECT_EQ(lib::SlotOf(3).eventThread, nullptr);
    units.clearWireLog(3);
    platform::SleepMs(40);
    EXPECT_TRUE(opcodes(3).empty()) << "the old thread still polls";
}

// Plays the unit by hand, because the status reply has to carry bits that belong to no port, and
// therefore attaches and detaches the library itself. 0xC0 sets bits 6 and 7, so no port may be
// read with 0x98 and nothing may be posted.
TEST(EventThreadWire, StatusBitsOutsideThePortsAndFailedQueriesPostNothing) {
    testNamespace();
    ASSERT_TRUE(lib::LibraryAttach(nullptr));
    {
        WirePeer unit(0);
        std::atomic<int> statusQueries{0};
        std::atomic<std::uint8_t> statusCode{0};
        unit.respond([&](const RecordedExchange& exchange) {
            Reply reply;
            if (exchange.opcode() == 0x97) {
                ++statusQueries;
                reply.value = 0xC0;
                reply.status = statusCode;
            }
            return reply;
        });
        MessageSink sink;
        std::uint16_t device = 0;
        ASSERT_EQ(BrvxCreate(&device, sink.window(), 0x2000), 1);
        while (statusQueries < 3) platform::SleepMs(5);
        statusCode = 9;  // now the status query itself fails
        // Taken after the code is set, so the three further queries are all answered with 9. That
        // they arrive at all shows that a failed query does not end the polling.
        int before = statusQueries;
        while (statusQueries < before + 3) platform::SleepMs(5);
        BrvxClose(0);
        EXPECT_EQ(sink.count(), 0u);
        auto ops = unit.opcodes();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x98), 0);
    }
    // The peer and the sink went with the inner block, before the library is detached.
    lib::LibraryDetach();
}

// A procedure that the event thread calls directly (a window whose posts are handled on the
// posting thread) closes the unit from the event thread itself.
TEST_F(EventThreadTest, AProcedureOnTheEventThreadMayCloseTheUnit) {
    // -1 means that the close has not returned yet; its result is 0 or 1.
    std::atomic<int> closed{-1};
    std::atomic<int> posts{0};
    auto window = platform::CreateCallbackWindow([&](const platform::Message& message) {
        // The count rises for event messages alone, and the first of them closes the unit, so a
        // second post would show in the count without closing again.
        if (message.message == 0x2000 && ++posts == 1) closed = BrvxClose(4);
    });
    ASSERT_TRUE(units.plug(4));
    std::uint16_t device = 4;
    ASSERT_EQ(BrvxCreate(&device, window, 0x2000), 1);
    ASSERT_EQ(send(4, lib::OP_POKEB, {16, 0x21}), 1);  // PA and PF inputs
    ASSERT_EQ(send(4, lib::OP_SET_FILTER_COUNT, {1}), 1);
    ASSERT_EQ(send(4, lib::OP_SET_FILTER_INTERVAL, {1}), 1);
    ASSERT_EQ(send(4, lib::OP_SET_FILTER_END), 1);
    ASSERT_EQ(send(4, lib::OP_SET_TRG_COND, {0, 1, 0xFF, 0}), 1);
    ASSERT_EQ(send(4, lib::OP_SET_TRG_COND, {5, 1, 0xFF, 0}), 1);
    units.driveInput(4, 0, 0x11);
    // The poll loop still has this port to handle when the callback returns, and must notice that
    // the unit was closed meanwhile.
    units.driveInput(4, 5, 0x22);  // a second flagged port in the same poll
    clock.advanceMillis(2);
    WaitUntil([&] { return closed != -1; });  // 30 s: a hang
    EXPECT_EQ(closed, 1);
    platform::SleepMs(50);
    EXPECT_EQ(posts, 1) << "nothing is posted after the close";
    EXPECT_EQ(BrvxGetLastError(4), 0) << "nothing failed on a closed device after it";
    EXPECT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    EXPECT_EQ(BrvxClose(4), 1);
    platform::DestroyWindow(window);
}

// A close ends with the unit either open (its events still flowing, the close to be tried again)
// or closed (to be opened again), within the transfer limit: never half-way.
class CloseOutcomeTest : public EventThreadTest {
  protected:
    // The variable must be set before the base SetUp, so that it is in place whenever the first
    // connection is made.
    void SetUp() override {
        setenv("BREVONIX_TRANSFER_TIMEOUT_MS", "300", 1);  // read at the first connection
        EventThreadTest::SetUp();
    }
    // The count includes the descriptor that the listing itself holds open. Both counts contain
    // it, so comparing them is still exact.
    static long OpenDescriptors() {
        auto entries = std::filesystem::directory_iterator("/proc/self/fd");
        return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
    }
};

// A refusal is an answer, so the close fails with the unit's own code and the device stays usable,
// unlike the stalled close in the next test.
TEST_F(CloseOutcomeTest, ACloseTheUnitRefusesLeavesItOpenWithItsEventsFlowing) {
    openWithEvents(1);
    ASSERT_TRUE(units.addFault(1, Refusal(lib::OP_CLOSE, 0x30)));
    EXPECT_EQ(BrvxClose(1), 0);
    EXPECT_EQ(BrvxGetLastError(1), 0x30);
    // Taken after the failed close, so the message awaited below must come from the new hit.
    std::size_t before = sink.count();
    units.driveInput(1, 0, 0x5A);
    clock.advanceMillis(2);  // the filter accepts the change
    EXPECT_TRUE(sink.waitFor(before + 1)) << "the hit still arrives";
    EXPECT_EQ(BrvxClose(1), 1) << "tried again";
    std::uint16_t device = 1;
    EXPECT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    EXPECT_EQ(BrvxClose(1), 1);
}

// Without an answer the library cannot know the unit's state, so the close still returns 0 but
// gives up the handle and the event thread. A first open and close puts the slot's lasting
// descriptor into the baseline; otherwise it would look like a leak.
TEST_F(CloseOutcomeTest, ACloseTheUnitNeverAnswersClosesAfterTheLimitAndLeavesNothingOpen) {
    openWithEvents(2);
    ASSERT_EQ(BrvxClose(2), 1);
    long descriptors = OpenDescriptors();  // with the slot's own, made at its first opening
    std::uint16_t device = 2;
    ASSERT_EQ(BrvxCreate(&device, sink.window(), 0x2000), 1);
    // The stall of 1000 outlasts the 300 ms limit, so the close ends by the limit and not by a
    // late reply.
    ASSERT_TRUE(units.addFault(2, Stall(lib::OP_CLOSE, 1000)));
    EXPECT_EQ(BrvxClose(2), 0);
    EXPECT_EQ(BrvxGetLastError(2), BRVX_SYSTEM_ERROR);
    EXPECT_FALSE(lib::SlotOf(2).deviceHandle.isOpen());
    EXPECT_EQ(lib::SlotOf(2).eventThread, nullptr);
    // The driver ends its side once its late reply finds the connection gone.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == descriptors; }, 30000, 10))
        << OpenDescriptors() << " descriptors open, " << descriptors << " before";
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1) << "opened again";
    EXPECT_EQ(BrvxClose(2), 1);
}

}  // namespace
}  // namespace brvx::test
