#include "brevonix/platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brevonix/platform/last_error.h"
#include "message_sink.h"

using namespace brvx::platform;

namespace {

std::vector<Message> received;  // filled by the test window procedure on its own thread

LResult RecordingProc(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
    if (message == WM_USER + 99) return 42;
    received.push_back({window, message, wParam, lParam});
    return 0;
}

const int kModuleTag = 0;
const ModuleHandle kModule = &kModuleTag;

TEST(Windows, ClassesAreRegisteredOnceAndFoundByNameAndModule) {
    EXPECT_FALSE(windowClassExists("test-class", kModule));
    EXPECT_FALSE(createWindow("test-class", kModule));
    EXPECT_EQ(lastError(), kErrorClassDoesNotExist);
    ASSERT_TRUE(registerWindowClass("test-class", kModule, RecordingProc));
    EXPECT_TRUE(windowClassExists("test-class", kModule));
    EXPECT_FALSE(windowClassExists("test-class", nullptr));
    EXPECT_FALSE(registerWindowClass("test-class", kModule, RecordingProc));
    EXPECT_EQ(lastError(), kErrorClassAlreadyExists);
}

TEST(Windows, PostedMessagesReachTheOwnerThreadsLoopInOrder) {
    registerWindowClass("loop-class", kModule, RecordingProc);
    std::atomic<WindowHandle> window{nullptr};
    std::thread owner([&] {
        window = createWindow("loop-class", kModule);
        int user = 7;
        setWindowUserData(window, &user);
        EXPECT_EQ(windowUserData(window), &user);
        Message message;
        while (getMessage(message)) {
            dispatchMessage(message);
        }
        EXPECT_TRUE(destroyWindow(window.load()));
    });
    while (!window) std::this_thread::yield();
    std::thread poster([&] {
        for (WParam i = 0; i < 100; ++i)
            ASSERT_TRUE(postMessage(window, WM_USER, i, LParam(i * 2)));
        postMessage(window, WM_QUIT, 0, 0);
    });
    poster.join();
    owner.join();
    ASSERT_EQ(received.size(), 100u);
    for (WParam i = 0; i < 100; ++i) {
        EXPECT_EQ(received[i].wParam, i);
        EXPECT_EQ(received[i].lParam, LParam(i * 2));
        EXPECT_EQ(received[i].window, window.load());
    }
    EXPECT_FALSE(isWindow(window.load()));
}

TEST(Windows, CallbackWindowsHandEveryPostToTheApplicationInOrder) {
    brvx::test::MessageSink sink;
    std::thread poster([&] {
        for (WParam i = 0; i < 50; ++i) postMessage(sink.window(), 0x2000, i, 0xA5);
    });
    poster.join();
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
        stale = sink.window();
    }
    for (WindowHandle bad : {stale, static_cast<WindowHandle>(nullptr),
                             reinterpret_cast<WindowHandle>(std::uintptr_t(0xDEADBEEF))}) {
        setLastError(0);
        EXPECT_FALSE(postMessage(bad, WM_USER, 1, 2));
        EXPECT_EQ(lastError(), kErrorInvalidWindowHandle);
        EXPECT_FALSE(destroyWindow(bad));
        EXPECT_FALSE(setWindowUserData(bad, nullptr));
    }
}

TEST(Windows, BroadcastReachesWindowsOfEveryThreadAndDefaultProcAnswersZero) {
    registerWindowClass("bcast-class", kModule, RecordingProc);
    brvx::test::MessageSink sink;
    WindowHandle own = createWindow("bcast-class", kModule);
    EXPECT_EQ(broadcastMessage(WM_USER + 3, 7, 0), 2);
    EXPECT_TRUE(sink.waitFor(1));
    EXPECT_EQ(sink.messages()[0].message, WM_USER + 3);
    EXPECT_EQ(sendMessage(own, WM_USER + 99, 0, 0), 42);
    EXPECT_EQ(defaultWindowProc(own, WM_USER + 5, 1, 2), 0);
    destroyWindow(own);
}

}  // namespace
