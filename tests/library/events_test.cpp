// Trigger hits and device-change notices as records: event queues read through their descriptor,
// and callback windows with a C function.
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "brevonix/platform/window.h"
#include "brevonix_events.h"
#include "device_fixture.h"

namespace brvx::test {
namespace {

// The number given to BrvxCreate for hits. Callbacks compare against it, since device changes
// reach the same window under a number of their own.
constexpr std::uint32_t kTriggerMessage = 0x2000;

using EventsTest = DeviceTest;

// Asks for the state at this moment: the time-out of 0 makes poll return at once, with 1 if the
// descriptor is ready.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

// One record, waiting for it through the queue's descriptor as a poll loop would.
bool nextRecord(brvx_event_queue* queue, brvx_event& event, int timeoutMs = 30000) {
    pollfd entry{brvx_event_queue_fd(queue), POLLIN, 0};
    // The waiting is done by poll, so the read has a time-out of 0. A descriptor that was not
    // signalled fails here even if a record were waiting.
    if (poll(&entry, 1, timeoutMs) != 1) return false;
    return brvx_event_queue_read(queue, &event, 1, 0) == 1;
}

// Callbacks run on their window's own thread: a test waits for what they do.
template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs = 30000) {
    // The time is counted in sleeps of 5 ms, so the real wait can be somewhat longer than
    // timeoutMs.
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (condition()) return true;
        platform::SleepMs(5);
    }
    // One more look, for a condition met during the last sleep.
    return condition();
}

// Opens the unit with the window and a trigger on every change of PA.
void WatchPortA(std::uint16_t device, const void* window) {
    // A failed ASSERT leaves only this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The opening comes first because it resets the filter and starts
    // without conditions.
    ASSERT_EQ(BrvxCreate(&device, window, kTriggerMessage), 1);
    // The mask 0xFF takes in the eight bits of the port.
    BrvxTrgCond anyChange{1, 0xFF, 0};
    ASSERT_EQ(BrvxSetDirections(device, 0x01), 1);
    ASSERT_EQ(BrvxSetFilter(device, 1, 1), 1);
    ASSERT_EQ(BrvxSetTrgCond(device, 0, &anyChange), 1);
}

void WatchPortA(std::uint16_t device, brvx_event_queue* queue) {
    WatchPortA(device, brvx_event_queue_window(queue));
}

TEST_F(EventsTest, ABurstOfHitsArrivesInOrderWithGapFreeSequenceNumbers) {
    ASSERT_TRUE(units.plug(0));
    // Room for 64 records, well above the 20 hits, so nothing may be lost.
    brvx_event_queue* queue = brvx_event_queue_new(64);
    ASSERT_NE(queue, nullptr);
    ASSERT_NO_FATAL_FAILURE(WatchPortA(0, queue));
    EXPECT_FALSE(readable(brvx_event_queue_fd(queue)));

    std::vector<brvx_event> records;
    for (int i = 1; i <= 20; ++i) {
        // The values run from 7 to 140: they fit a byte and differ from one hit to the next, so
        // each step is a change.
        units.driveInput(0, 0, static_cast<std::uint8_t>(i * 7));
        // The unit runs on the manual clock, so the test has to move it for the filter to accept
        // the new input.
        clock.advanceMillis(2);
        brvx_event event;
        ASSERT_TRUE(nextRecord(queue, event)) << "hit " << i;
        records.push_back(event);
    }
    EXPECT_FALSE(readable(brvx_event_queue_fd(queue))) << "quiet once drained";
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].message, kTriggerMessage);
        // Sequence numbers start at 1. The port is in wparam and its value in lparam, so the third
        // record has sequence 3 and lparam 21.
        EXPECT_EQ(records[i].sequence, i + 1);
        EXPECT_EQ(records[i].wparam, 0u);
        EXPECT_EQ(records[i].lparam, static_cast<std::int64_t>((i + 1) * 7));
        if (i > 0) {
            EXPECT_GT(records[i].timestamp_ns, records[i - 1].timestamp_ns);
        }
    }
    EXPECT_EQ(brvx_event_queue_lost(queue), 0u);
    // Closing the unit before freeing the queue ends the posting while the window still exists.
    ASSERT_EQ(BrvxClose(0), 1);
    brvx_event_queue_free(queue);
}

TEST_F(EventsTest, AFullQueueCountsWhatItLosesAndShowsTheGap) {
    brvx_event_queue* queue = brvx_event_queue_new(2);
    ASSERT_NE(queue, nullptr);
    auto window = brvx_event_queue_window(queue);
    // Posting succeeds even when the queue is full: the loss shows in the queue's count, not in
    // the result of PostMessage.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(platform::PostMessage(window, kTriggerMessage, 0, i));
    EXPECT_TRUE(readable(brvx_event_queue_fd(queue)));
    brvx_event events[8];
    // The queue keeps the oldest records: of five posted, 1 and 2 are read and the other three are
    // counted as lost.
    ASSERT_EQ(brvx_event_queue_read(queue, events, 8, 0), 2);
    EXPECT_EQ(events[0].sequence, 1u);
    EXPECT_EQ(events[1].sequence, 2u);
    EXPECT_EQ(brvx_event_queue_lost(queue), 3u);
    EXPECT_FALSE(readable(brvx_event_queue_fd(queue)));

    ASSERT_TRUE(platform::PostMessage(window, kTriggerMessage, 0, 9));
    ASSERT_EQ(brvx_event_queue_read(queue, events, 8, 0), 1);
    // Lost records used up the numbers 3, 4 and 5.
    EXPECT_EQ(events[0].sequence, 6u) << "the lost records leave a gap";
    EXPECT_EQ(events[0].lparam, 9);
    EXPECT_EQ(brvx_event_queue_read(queue, events, 8, 30), 0) << "time-out with nothing waiting";
    brvx_event_queue_free(queue);
}

TEST_F(EventsTest, ArgumentsAreCheckedWithDocumentedCodes) {
    EXPECT_EQ(brvx_event_queue_new(0), nullptr);
    EXPECT_EQ(brvx_platform_last_error(),
              static_cast<std::uint32_t>(BRVX_EVENT_ERROR_INVALID_ARGUMENT));
    // One above the largest capacity must be refused, like 0.
    EXPECT_EQ(brvx_event_queue_new(BRVX_EVENT_QUEUE_MAX_CAPACITY + 1), nullptr);
    brvx_event event;
    // A bad argument gives -1, which a caller can tell from 0, the result of a time-out.
    EXPECT_EQ(brvx_event_queue_read(nullptr, &event, 1, 0), -1);
    EXPECT_EQ(brvx_event_queue_fd(nullptr), -1);
    EXPECT_EQ(brvx_callback_window_new(nullptr, nullptr), nullptr);
    // An ordinary address that was not handed out as a window: freeing it must return 0 and set
    // the code for an invalid handle.
    int notAWindow = 0;
    EXPECT_EQ(brvx_callback_window_free(&notAWindow), 0);
    EXPECT_EQ(brvx_platform_last_error(),
              static_cast<std::uint32_t>(BRVX_EVENT_ERROR_INVALID_HANDLE));
}

// The library's event thread then posts into a handle that no longer exists: the posts fail and
// nothing else changes.
TEST_F(EventsTest, DestroyingAQueueWithRecordsWaitingAndTheUnitOpenIsSafe) {
    ASSERT_TRUE(units.plug(1));
    brvx_event_queue* queue = brvx_event_queue_new(4);
    ASSERT_NO_FATAL_FAILURE(WatchPortA(1, queue));
    units.driveInput(1, 0, 0x11);
    clock.advanceMillis(2);
    brvx_event event;
    ASSERT_TRUE(nextRecord(queue, event));
    platform::PostMessage(brvx_event_queue_window(queue), kTriggerMessage, 3, 3);  // left waiting
    // The window is fetched while the queue exists, because the queue pointer may not be used
    // after the free.
    auto window = brvx_event_queue_window(queue);
    brvx_event_queue_free(queue);
    EXPECT_FALSE(platform::PostMessage(window, kTriggerMessage, 0, 0));
    units.driveInput(1, 0, 0x22);  // another hit for the event thread to post, into nothing
    clock.advanceMillis(2);
    // The event thread works in real time, not on the manual clock, so it gets a moment to try its
    // post.
    platform::SleepMs(50);
    std::uint8_t value = 0;
    EXPECT_EQ(BrvxInPort(1, 0, &value), 1);
    EXPECT_EQ(BrvxClose(1), 1);
}

TEST_F(EventsTest, UnitsComingAndGoingArriveAsRecords) {
    brvx_event_queue* queue = brvx_event_queue_new(16);
    // No unit is opened here: device changes reach a queue without BrvxCreate. The queue has to
    // exist before the plug for the arrival to be recorded.
    ASSERT_TRUE(units.plug(5));
    ASSERT_TRUE(units.unplug(5));
    struct Expected {
        std::uint64_t what;
        std::int64_t device;
    };
    for (Expected expected :
         {Expected{BRVX_EVENT_DEVICE_ARRIVAL, 5}, Expected{BRVX_EVENT_DEVICE_REMOVAL, 5}}) {
        brvx_event event;
        ASSERT_TRUE(nextRecord(queue, event));
        EXPECT_EQ(event.message, BRVX_EVENT_DEVICE_CHANGE);
        EXPECT_EQ(event.wparam, expected.what);
        EXPECT_EQ(event.lparam, expected.device);
    }
    brvx_event_queue_free(queue);
}

TEST_F(EventsTest, ACallbackWindowHandsEachRecordToTheCFunction) {
    struct Seen {
        std::mutex mutex;
        std::vector<brvx_event> events;
    } seen;
    // A lambda without captures converts to the C function pointer, so the state has to come in
    // through context.
    auto callback = [](const brvx_event* event, void* context) {
        auto* into = static_cast<Seen*>(context);
        // The callback runs on another thread than the test, so both sides take the mutex around
        // the list.
        std::lock_guard lock(into->mutex);
        // Device changes are left out, so the list holds just the three posted messages.
        if (event->message != BRVX_EVENT_DEVICE_CHANGE) into->events.push_back(*event);
    };
    const void* window = brvx_callback_window_new(callback, &seen);
    ASSERT_NE(window, nullptr);
    for (int i = 0; i < 3; ++i) platform::PostMessage(window, kTriggerMessage, 2, 0x40 + i);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(seen.mutex);
        return seen.events.size() == 3u;
    }));
    std::lock_guard lock(seen.mutex);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.events[i].sequence, i + 1);
        EXPECT_EQ(seen.events[i].wparam, 2u);
        EXPECT_EQ(seen.events[i].lparam, static_cast<std::int64_t>(0x40 + i));
    }
    EXPECT_EQ(brvx_callback_window_free(window), 1);
    EXPECT_FALSE(platform::PostMessage(window, kTriggerMessage, 0, 0));
}

// A window procedure may call BrvxClose on receiving a trigger message; so may a callback, although
// the hit it handles came from the very event thread that the close stops.
TEST_F(EventsTest, ACallbackMayCloseTheUnitWhoseHitItHandles) {
    ASSERT_TRUE(units.plug(2));
    struct State {
        // -1 means that the callback has not got that far; the calls' own results are 0 or 1.
        std::atomic<int> hits{0};
        std::atomic<int> closed{-1};
    } state;
    auto callback = [](const brvx_event* event, void* context) {
        auto* self = static_cast<State*>(context);
        if (event->message != kTriggerMessage) return;
        // The close runs inside the callback, on the first hit. The count goes on, so a hit posted
        // after the close would show up as 2.
        if (++self->hits == 1) self->closed = BrvxClose(2);
    };
    const void* window = brvx_callback_window_new(callback, &state);
    ASSERT_NE(window, nullptr);
    ASSERT_NO_FATAL_FAILURE(WatchPortA(2, window));
    units.driveInput(2, 0, 0x33);
    clock.advanceMillis(2);
    ASSERT_TRUE(waitUntil([&] { return state.closed != -1; }));
    EXPECT_EQ(state.closed, 1);
    // A further change of the input with the unit closed, followed by time for a stray message to
    // arrive.
    units.driveInput(2, 0, 0x44);
    clock.advanceMillis(2);
    platform::SleepMs(50);
    EXPECT_EQ(state.hits, 1) << "nothing is posted after the close";
    std::uint16_t again = 2;
    EXPECT_EQ(BrvxCreate(&again, nullptr, 0), 1) << "the close was complete";
    EXPECT_EQ(BrvxClose(2), 1);
    EXPECT_EQ(brvx_callback_window_free(window), 1);
}

// The device-change record comes from the watcher while the unit's event thread posts hits to the
// same window: closing the unit and stopping the services from the callback waits for neither.
TEST_F(EventsTest, ACallbackMayCloseAUnitAndStopTheServicesOnADeviceChange) {
    ASSERT_TRUE(units.plug(3));
    ASSERT_EQ(brvx_init(), 1);
    struct State {
        std::atomic<int> closed{-1};
        std::atomic<int> done{-1};
    } state;
    auto callback = [](const brvx_event* event, void* context) {
        auto* self = static_cast<State*>(context);
        // Hits are ignored, and a later device change does not repeat the close.
        if (event->message != BRVX_EVENT_DEVICE_CHANGE || self->closed != -1) return;
        self->closed = BrvxClose(3);
        // done is set last, so waiting for it covers the close as well.
        self->done = brvx_done();
    };
    const void* window = brvx_callback_window_new(callback, &state);
    ASSERT_NE(window, nullptr);
    ASSERT_NO_FATAL_FAILURE(WatchPortA(3, window));
    std::atomic<bool> stop{false};
    std::thread inputs([&] {
        // The value wraps from 255 to 0, so the input keeps changing for as long as the loop runs.
        for (std::uint8_t value = 0; !stop; ++value) {
            units.driveInput(3, 0, value);
            clock.advanceMillis(2);
            platform::SleepMs(1);
        }
    });
    // Lets hits start flowing before the device change, so that the two meet at the window.
    platform::SleepMs(30);
    ASSERT_TRUE(units.plug(4));  // a device change while hits are being posted
    bool finished = waitUntil([&] { return state.done != -1; });
    // The thread is stopped and joined before the result is asserted: a failed ASSERT returns from
    // the test, and destroying a thread that is still joinable ends the process.
    stop = true;
    inputs.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(state.closed, 1);
    EXPECT_EQ(state.done, 1);
    EXPECT_EQ(brvx_callback_window_free(window), 1);
}

TEST_F(EventsTest, ACallbackMayFreeItsOwnWindowAndNoRecordFollows) {
    struct State {
        const void* window = nullptr;
        std::atomic<int> calls{0};
        std::atomic<int> freed{-1};
    } state;
    auto callback = [](const brvx_event*, void* context) {
        auto* self = static_cast<State*>(context);
        // The free comes from the window's own thread, on the first call. Records still waiting at
        // that point must be dropped, so calls stays at 1.
        if (++self->calls == 1) self->freed = brvx_callback_window_free(self->window);
    };
    // The handle is stored before the first post below, since the callback reads it from the
    // state.
    state.window = brvx_callback_window_new(callback, &state);
    ASSERT_NE(state.window, nullptr);
    // The results are not checked: the first callback may free the window while the loop is still
    // posting.
    for (int i = 0; i < 3; ++i) platform::PostMessage(state.window, kTriggerMessage, 0, i);
    ASSERT_TRUE(waitUntil([&] { return state.freed != -1; }));
    EXPECT_EQ(state.freed, 1);
    platform::SleepMs(50);
    EXPECT_EQ(state.calls, 1);
    EXPECT_FALSE(platform::PostMessage(state.window, kTriggerMessage, 0, 0));
    // A second free of the same handle is refused with 0.
    EXPECT_EQ(brvx_callback_window_free(state.window), 0);
    // A later window's creation joins the freed window's thread, which has ended by now.
    const void* next = brvx_callback_window_new(callback, &state);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(brvx_callback_window_free(next), 1);
}

}  // namespace
}  // namespace brvx::test
