/*
 * Tests a window and message layer that works within one process. An ordinary window belongs to
 * the thread that created it, and posts from other threads reach its procedure when that thread
 * runs GetMessage and DispatchMessage. Callback windows need no such loop and get each post
 * directly. The tests also cover invalid handles, broadcasts, and device-change reports that leave
 * out a repeated removal. Registered classes outlast a test, so the tests that register one use
 * different names.
 */
#include "brevonix/platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brevonix/platform/device_change.h"
#include "brevonix/platform/last_error.h"
#include "message_sink.h"

using namespace brvx::platform;

namespace {

// No lock guards this, so it may be read only after the thread that dispatches has been joined.
std::vector<Message> received;  // filled by the test window procedure on its own thread

LResult RecordingProc(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
    // Answered without being recorded, so a caller of SendMessage can recognise the procedure's
    // own return value.
    if (message == WM_USER + 99) return 42;
    received.push_back({window, message, wParam, lParam});
    return 0;
}

// Only the address matters: it serves as a module handle distinct from null.
const int kModuleTag = 0;
const ModuleHandle kModule = &kModuleTag;

TEST(Windows, ClassesAreRegisteredOnceAndFoundByNameAndModule) {
    EXPECT_FALSE(WindowClassExists("test-class", kModule));
    EXPECT_FALSE(CreateWindow("test-class", kModule));
    EXPECT_EQ(LastError(), kErrorClassDoesNotExist);
    ASSERT_TRUE(RegisterWindowClass("test-class", kModule, RecordingProc));
    EXPECT_TRUE(WindowClassExists("test-class", kModule));
    // A class is found by name and module together, so the same name under another module is
    // unknown.
    EXPECT_FALSE(WindowClassExists("test-class", nullptr));
    EXPECT_FALSE(RegisterWindowClass("test-class", kModule, RecordingProc));
    EXPECT_EQ(LastError(), kErrorClassAlreadyExists);
}

TEST(Windows, PostedMessagesReachTheOwnerThreadsLoopInOrder) {
    RegisterWindowClass("loop-class", kModule, RecordingProc);
    // Atomic because the owner thread sets it while the main thread spins until it is no longer
    // null.
    std::atomic<WindowHandle> window{nullptr};
    std::thread owner([&] {
        // Created on the thread that runs the loop, since that thread receives the window's
        // messages.
        window = CreateWindow("loop-class", kModule);
        int user = 7;
        SetWindowUserData(window, &user);
        EXPECT_EQ(WindowUserData(window), &user);
        Message message;
        // WM_QUIT makes GetMessage return false, so it is never dispatched and the recorded count
        // stays at 100.
        while (GetMessage(message)) {
            DispatchMessage(message);
        }
        EXPECT_TRUE(DestroyWindow(window.load()));
    });
    while (!window) std::this_thread::yield();
    std::thread poster([&] {
        for (WParam i = 0; i < 100; ++i)
            ASSERT_TRUE(PostMessage(window, WM_USER, i, LParam(i * 2)));
        // Posted after the 100 messages by the same thread, so the loop ends only when all of them
        // have been handled.
        PostMessage(window, WM_QUIT, 0, 0);
    });
    poster.join();
    owner.join();
    ASSERT_EQ(received.size(), 100u);
    for (WParam i = 0; i < 100; ++i) {
        EXPECT_EQ(received[i].wParam, i);
        EXPECT_EQ(received[i].lParam, LParam(i * 2));
        EXPECT_EQ(received[i].window, window.load());
    }
    EXPECT_FALSE(IsWindow(window.load()));
}

TEST(Windows, CallbackWindowsHandEveryPostToTheApplicationInOrder) {
    brvx::test::MessageSink sink;
    std::thread poster([&] {
        for (WParam i = 0; i < 50; ++i) PostMessage(sink.window(), 0x2000, i, 0xA5);
    });
    poster.join();
    // Waits for all 50 messages, which also keeps the indexing below within range.
    ASSERT_TRUE(sink.waitFor(50));
    auto messages = sink.messages();
    for (WParam i = 0; i < 50; ++i) {
        EXPECT_EQ(messages[i].message, 0x2000u);
        EXPECT_EQ(messages[i].wParam, i);
    }
}

TEST(Windows, StaleAndMadeUpHandlesFailWithoutHarm) {
    WindowHandle stale;
    {
        brvx::test::MessageSink sink;
        // The handle's value outlives the sink, whose window is gone at the end of this block.
        stale = sink.window();
    }
    // A destroyed window, null and an address that was never a window: each must be reported as
    // invalid, not followed.
    for (WindowHandle bad : {stale, static_cast<WindowHandle>(nullptr),
                             reinterpret_cast<WindowHandle>(std::uintptr_t(0xDEADBEEF))}) {
        SetLastError(0);
        EXPECT_FALSE(PostMessage(bad, WM_USER, 1, 2));
        EXPECT_EQ(LastError(), kErrorInvalidWindowHandle);
        EXPECT_FALSE(DestroyWindow(bad));
        EXPECT_FALSE(SetWindowUserData(bad, nullptr));
    }
}

TEST(Windows, BroadcastReachesWindowsOfEveryThreadAndDefaultProcAnswersZero) {
    RegisterWindowClass("bcast-class", kModule, RecordingProc);
    brvx::test::MessageSink sink;
    WindowHandle own = CreateWindow("bcast-class", kModule);
    // The count is the two windows alive here, this thread's own and the sink's. A window left
    // over from another test would raise it.
    EXPECT_EQ(BroadcastMessage(WM_USER + 3, 7, 0), 2);
    EXPECT_TRUE(sink.waitFor(1));
    EXPECT_EQ(sink.messages()[0].message, WM_USER + 3);
    EXPECT_EQ(SendMessage(own, WM_USER + 99, 0, 0), 42);
    EXPECT_EQ(DefaultWindowProc(own, WM_USER + 5, 1, 2), 0);
    DestroyWindow(own);
}

// The library reports a unit whose driver died as removed, and the watcher reports its file going:
// a driver that ends its connections before it removes the file is found both ways.
TEST(Windows, ADeviceIsReportedRemovedOnceUntilItArrivesAgain) {
    std::vector<std::pair<WParam, LParam>> changes;  // posts to a callback window come at once
    WindowHandle window = CreateCallbackWindow([&changes](const Message& message) {
        if (message.message == WM_DEVICECHANGE)
            changes.emplace_back(message.wParam, message.lParam);
    });
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(PostDeviceChange(DBT_DEVICEREMOVECOMPLETE, 42), 1);
    // The return value counts the windows reached; 0 shows that the repeated removal was held
    // back.
    EXPECT_EQ(PostDeviceChange(DBT_DEVICEREMOVECOMPLETE, 42), 0);
    EXPECT_EQ(PostDeviceChange(DBT_DEVICEREMOVECOMPLETE, 43), 1) << "another device's own";
    // The arrival of 42 ends its removed state, so its next removal is reported again.
    EXPECT_EQ(PostDeviceChange(DBT_DEVICEARRIVAL, 42), 1);
    EXPECT_EQ(PostDeviceChange(DBT_DEVICEREMOVECOMPLETE, 42), 1) << "gone again after it came";
    using Change = std::pair<WParam, LParam>;
    EXPECT_EQ(changes, (std::vector<Change>{{DBT_DEVICEREMOVECOMPLETE, 42},
                                            {DBT_DEVICEREMOVECOMPLETE, 43},
                                            {DBT_DEVICEARRIVAL, 42},
                                            {DBT_DEVICEREMOVECOMPLETE, 42}}));
    // The callback holds a reference to the local vector, so the window must go before the vector
    // does.
    DestroyWindow(window);
}

}  // namespace
