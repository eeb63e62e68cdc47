// Programs that fork with units open: children in every state can use the library, exit, stop
// its threads or be killed mid-exchange, and the parent goes on with its own answers.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "brevonix/platform/window.h"
#include "brevonix_events.h"
#include "driver_process.h"
#include "stress_support.h"
#include "waiting.h"

namespace brvx::stress {
namespace {

constexpr std::uint32_t kFirstRegister = 32;  // plain byte registers of the simulated unit
constexpr std::uint8_t kRegisterCount = 6;

void WriteDistinctRegisters(std::uint16_t device) {
    for (std::uint8_t i = 0; i < kRegisterCount; ++i)
        ASSERT_EQ(brvx_pokeb(device, kFirstRegister + i, 0xA0 + i), 1);
}

// Reads every register once; counts failed calls and answers that belong to another register.
void ReadRegisters(std::uint16_t device, int& failures, int& wrongAnswers) {
    for (std::uint8_t i = 0; i < kRegisterCount; ++i) {
        std::uint8_t value = 0;
        if (!brvx_peekb(device, kFirstRegister + i, &value))
            ++failures;
        else if (value != 0xA0 + i)
            ++wrongAnswers;
    }
}

int ChildReadsItsOwnAnswers() {
    int failures = 0, wrong = 0;
    ReadRegisters(0, failures, wrong);
    return failures == 0 && wrong == 0 ? 0 : 30;
}

int ChildStartsAndStopsItsOwnThreads() {
    if (!brvx_init()) return 40;
    auto window = platform::CreateCallbackWindow([](const platform::Message&) {});
    std::uint16_t device = 1;
    if (!BrvxCreate(&device, window, 0x2001)) return 41;
    if (!BrvxClose(device)) return 42;
    platform::DestroyWindow(window);
    return brvx_done() ? ChildReadsItsOwnAnswers() : 43;
}

class ForkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(brvx_init(), 1);
        window_ = platform::CreateCallbackWindow([this](const platform::Message&) { ++posted_; });
        std::uint16_t device = 0;
        ASSERT_EQ(BrvxCreate(&device, window_, 0x2000), 1);  // with its event thread
        WriteDistinctRegisters(0);
    }
    void TearDown() override {
        BrvxClose(0);
        brvx_done();
        platform::DestroyWindow(window_);
    }

    test::DriverProcess driver_{"0,1"};
    platform::WindowHandle window_ = nullptr;
    std::atomic<int> posted_{0};
};

TEST_F(ForkTest, ChildrenInEveryStateEndCleanlyAndTheParentGoesOn) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer keeps the parent's threads on its books in a child and refuses the
    // child's new threads ("dup thread"); the address-sanitizer and normal runs cover this test.
    GTEST_SKIP() << "threads started in a child of a threaded process are beyond the sanitizer";
#endif
    struct Case {
        const char* name;
        std::function<int()> body;
    };
    const Case cases[] = {
        {"exit() at once",
         [] {
             std::exit(0);
             return 0;
         }},
        {"brvx_done() then exit()",
         [] {
             brvx_done();
             std::exit(0);
             return 0;
         }},
        {"uses the inherited unit on its own connection",
         [] {
             std::exit(ChildReadsItsOwnAnswers());
             return 0;
         }},
        {"starts and stops threads of its own",
         [] {
             std::exit(ChildStartsAndStopsItsOwnThreads());
             return 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = Fork(c.body);
        EXPECT_EQ(Reap(child, 15000), 0);  // -1 a crash, -2 a hang
        int failures = 0, wrong = 0;
        ReadRegisters(0, failures, wrong);
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(wrong, 0);
    }
    // The parent's own threads still run: a trigger hit reaches its window.
    ASSERT_EQ(BrvxSetDirections(0, 0x01), 1);
    ASSERT_EQ(BrvxSetFilter(0, 1, 1), 1);
    BrvxTrgCond condition{1, 0xFF, 0};
    ASSERT_EQ(BrvxSetTrgCond(0, 0, &condition), 1);
    ASSERT_EQ(driver_.control("input 0 PA 0x5A"), "ok\n");
    test::WaitUntil([&] { return posted_ != 0; }, 30000, 10);
    EXPECT_GT(posted_.load(), 0);
}

TEST_F(ForkTest, AChildKilledMidExchangeCostsTheParentAtMostOneCall) {
    ASSERT_EQ(driver_.control("fault 0 stall 0x88 60000 1"), "ok\n");
    long before = driver_.stat(0, "exchanges");
    pid_t child = Fork([] {
        std::uint8_t status;
        BrvxGetWdtStatus(0, &status);  // stalls inside the driver, the unit's mutex held
        return 0;
    });
    while (driver_.stat(0, "exchanges") <= before) platform::SleepMs(1);
    platform::SleepMs(20);
    kill(child, SIGKILL);
    EXPECT_EQ(Reap(child, 5000), -1);
    int failures = 0, wrong = 0;
    for (int round = 0; round < 3; ++round) ReadRegisters(0, failures, wrong);
    EXPECT_LE(failures, 1);
    EXPECT_EQ(wrong, 0);
}

bool Readable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeoutMs) == 1;
}

// A child's first post and read on its copy of a queue, through its own descriptor.
int ChildUsesItsCopyOfTheQueue(brvx_event_queue* queue) {
    brvx_event_queue_lost(queue);
    brvx_event events[8];
    while (brvx_event_queue_read(queue, events, 8, 0) > 0) {
    }
    platform::PostMessage(brvx_event_queue_window(queue), 0x2001, 0, 2);
    if (!Readable(brvx_event_queue_fd(queue), 30000)) return 50;
    if (brvx_event_queue_read(queue, events, 1, 0) != 1 || events[0].message != 0x2001) return 51;
    return 0;
}

// Forks while other threads post into a queue and read from it: every child can use its copy at
// once, and what a child posts never makes the parent's descriptor readable.
TEST(EventQueueFork, ChildrenOfABusyQueueNeitherHangNorShareItsDescriptor) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "threads started in a child of a threaded process are beyond the sanitizer";
#endif
    brvx_event_queue* queue = brvx_event_queue_new(8);
    ASSERT_NE(queue, nullptr);
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) platform::PostMessage(brvx_event_queue_window(queue), 0x2000, 0, 1);
    });
    std::thread reader([&] {
        brvx_event events[4];
        while (!stop) {
            brvx_event_queue_read(queue, events, 4, 1);
            brvx_event_queue_lost(queue);
        }
    });
    for (int i = 0; i < 200; ++i) {
        pid_t child = Fork([queue] { return ChildUsesItsCopyOfTheQueue(queue); });
        ASSERT_EQ(Reap(child, 30000), 0) << "child " << i << " (-2: it hung)";
    }
    stop = true;
    poster.join();
    reader.join();

    brvx_event events[8];
    while (brvx_event_queue_read(queue, events, 8, 0) > 0) {
    }
    ASSERT_FALSE(Readable(brvx_event_queue_fd(queue), 0));
    pid_t child = Fork([queue] { return ChildUsesItsCopyOfTheQueue(queue); });
    ASSERT_EQ(Reap(child, 30000), 0);
    EXPECT_FALSE(Readable(brvx_event_queue_fd(queue), 0)) << "the child's post reached the parent";
    brvx_event_queue_free(queue);
}

// Records wait in a callback window's queue while the program forks; in the child, the callback
// that receives them closes the unit, which must not wait for the parent's event thread.
TEST_F(ForkTest, AChildsCallbackMayCloseAUnitOnARecordThatWaitedAtTheFork) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "threads started in a child of a threaded process are beyond the sanitizer";
#endif
    struct State {
        pid_t parent = getpid();
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
    } state;
    auto callback = [](const brvx_event*, void* context) {
        auto* self = static_cast<State*>(context);
        if (getpid() == self->parent) {
            self->entered = true;
            while (!self->release) platform::SleepMs(1);  // holds the records back in the parent
            return;
        }
        std::exit(BrvxClose(1) == 1 ? 0 : 60);
    };
    const void* window = brvx_callback_window_new(callback, &state);
    ASSERT_NE(window, nullptr);
    std::uint16_t device = 1;
    ASSERT_EQ(BrvxCreate(&device, window, 0x2001), 1);  // its event thread runs in the parent
    for (int i = 0; i < 3; ++i) platform::PostMessage(window, 0x2001, 0, i);
    test::WaitUntil([&] { return state.entered.load(); }, 30000, 1);
    ASSERT_TRUE(state.entered);  // the first record is in the callback, the others wait
    pid_t child = Fork([] {
        platform::SleepMs(30000);  // the callback ends the child first
        return 61;
    });
    EXPECT_EQ(Reap(child, 60000), 0) << "-2: the child hung";
    state.release = true;
    EXPECT_EQ(BrvxClose(1), 1);
    EXPECT_EQ(brvx_callback_window_free(window), 1);
}

}  // namespace
}  // namespace brvx::stress
