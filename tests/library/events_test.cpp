// Trigger hits and device-change notices as records: event queues read through their descriptor,
// and callback windows with a C function.
#include <poll.h>

#include <vector>

#include "brevonix/platform/window.h"
#include "brevonix_events.h"
#include "device_fixture.h"

namespace brvx::test {
namespace {

constexpr std::uint32_t kTriggerMessage = 0x2000;

using EventsTest = DeviceTest;

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

// One record, waiting for it through the queue's descriptor as a poll loop would.
bool nextRecord(brvx_event_queue* queue, brvx_event& event, int timeoutMs = 3000) {
    pollfd entry{brvx_event_queue_fd(queue), POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) != 1) return false;
    return brvx_event_queue_read(queue, &event, 1, 0) == 1;
}

// Opens the unit with the queue's window and a trigger on every change of PA.
void WatchPortA(std::uint16_t device, brvx_event_queue* queue) {
    ASSERT_EQ(BrvxCreate(&device, brvx_event_queue_window(queue), kTriggerMessage), 1);
    BrvxTrgCond anyChange{1, 0xFF, 0};
    ASSERT_EQ(BrvxSetDirections(device, 0x01), 1);
    ASSERT_EQ(BrvxSetFilter(device, 1, 1), 1);
    ASSERT_EQ(BrvxSetTrgCond(device, 0, &anyChange), 1);
}

TEST_F(EventsTest, ABurstOfHitsArrivesInOrderWithGapFreeSequenceNumbers) {
    ASSERT_TRUE(units.plug(0));
    brvx_event_queue* queue = brvx_event_queue_new(64);
    ASSERT_NE(queue, nullptr);
    ASSERT_NO_FATAL_FAILURE(WatchPortA(0, queue));
    EXPECT_FALSE(readable(brvx_event_queue_fd(queue)));

    std::vector<brvx_event> records;
    for (int i = 1; i <= 20; ++i) {
        units.driveInput(0, 0, static_cast<std::uint8_t>(i * 7));
        clock.advanceMillis(2);
        brvx_event event;
        ASSERT_TRUE(nextRecord(queue, event)) << "hit " << i;
        records.push_back(event);
    }
    EXPECT_FALSE(readable(brvx_event_queue_fd(queue))) << "quiet once drained";
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].message, kTriggerMessage);
        EXPECT_EQ(records[i].sequence, i + 1);
        EXPECT_EQ(records[i].wparam, 0u);
        EXPECT_EQ(records[i].lparam, static_cast<std::int64_t>((i + 1) * 7));
        if (i > 0) {
            EXPECT_GT(records[i].timestamp_ns, records[i - 1].timestamp_ns);
        }
    }
    EXPECT_EQ(brvx_event_queue_lost(queue), 0u);
    ASSERT_EQ(BrvxClose(0), 1);
    brvx_event_queue_free(queue);
}

TEST_F(EventsTest, AFullQueueCountsWhatItLosesAndShowsTheGap) {
    brvx_event_queue* queue = brvx_event_queue_new(2);
    ASSERT_NE(queue, nullptr);
    auto window = brvx_event_queue_window(queue);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(platform::postMessage(window, kTriggerMessage, 0, i));
    EXPECT_TRUE(readable(brvx_event_queue_fd(queue)));
    brvx_event events[8];
    ASSERT_EQ(brvx_event_queue_read(queue, events, 8, 0), 2);
    EXPECT_EQ(events[0].sequence, 1u);
    EXPECT_EQ(events[1].sequence, 2u);
    EXPECT_EQ(brvx_event_queue_lost(queue), 3u);
    EXPECT_FALSE(readable(brvx_event_queue_fd(queue)));

    ASSERT_TRUE(platform::postMessage(window, kTriggerMessage, 0, 9));
    ASSERT_EQ(brvx_event_queue_read(queue, events, 8, 0), 1);
    EXPECT_EQ(events[0].sequence, 6u) << "the lost records leave a gap";
    EXPECT_EQ(events[0].lparam, 9);
    EXPECT_EQ(brvx_event_queue_read(queue, events, 8, 30), 0) << "time-out with nothing waiting";
    brvx_event_queue_free(queue);
}

TEST_F(EventsTest, ArgumentsAreCheckedWithDocumentedCodes) {
    EXPECT_EQ(brvx_event_queue_new(0), nullptr);
    EXPECT_EQ(brvx_platform_last_error(),
              static_cast<std::uint32_t>(BRVX_EVENT_ERROR_INVALID_ARGUMENT));
    EXPECT_EQ(brvx_event_queue_new(BRVX_EVENT_QUEUE_MAX_CAPACITY + 1), nullptr);
    brvx_event event;
    EXPECT_EQ(brvx_event_queue_read(nullptr, &event, 1, 0), -1);
    EXPECT_EQ(brvx_event_queue_fd(nullptr), -1);
    EXPECT_EQ(brvx_callback_window_new(nullptr, nullptr), nullptr);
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
    platform::postMessage(brvx_event_queue_window(queue), kTriggerMessage, 3, 3);  // left waiting
    auto window = brvx_event_queue_window(queue);
    brvx_event_queue_free(queue);
    EXPECT_FALSE(platform::postMessage(window, kTriggerMessage, 0, 0));
    units.driveInput(1, 0, 0x22);  // another hit for the event thread to post, into nothing
    clock.advanceMillis(2);
    platform::sleepMs(50);
    std::uint8_t value = 0;
    EXPECT_EQ(BrvxInPort(1, 0, &value), 1);
    EXPECT_EQ(BrvxClose(1), 1);
}

TEST_F(EventsTest, UnitsComingAndGoingArriveAsRecords) {
    brvx_event_queue* queue = brvx_event_queue_new(16);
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
        std::vector<brvx_event> events;
        void* self = nullptr;
    } seen;
    seen.self = &seen;
    auto callback = [](const brvx_event* event, void* context) {
        auto* into = static_cast<Seen*>(context);
        if (event->message != BRVX_EVENT_DEVICE_CHANGE) into->events.push_back(*event);
    };
    const void* window = brvx_callback_window_new(callback, &seen);
    ASSERT_NE(window, nullptr);
    for (int i = 0; i < 3; ++i) platform::postMessage(window, kTriggerMessage, 2, 0x40 + i);
    ASSERT_EQ(seen.events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.events[i].sequence, i + 1);
        EXPECT_EQ(seen.events[i].wparam, 2u);
        EXPECT_EQ(seen.events[i].lparam, static_cast<std::int64_t>(0x40 + i));
    }
    EXPECT_EQ(brvx_callback_window_free(window), 1);
    EXPECT_FALSE(platform::postMessage(window, kTriggerMessage, 0, 0));
}

}  // namespace
}  // namespace brvx::test
