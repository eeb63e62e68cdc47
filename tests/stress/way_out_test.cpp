// The way out, against the real driver: brvx_done while another process stopped holding a unit's
// mutex and device-change notices queue up, and BrvxClose of a unit that was pulled out.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "brevonix/platform/named_mutex.h"
#include "brevonix_events.h"
#include "driver_process.h"
#include "stress_support.h"

namespace brvx::stress {
namespace {

using Clock = std::chrono::steady_clock;

// A process that takes unit 0's mutex and stops (a debugger, Ctrl-Z); killed on destruction.
class StoppedHolder {
  public:
    StoppedHolder() {
        pid_ = fork();
        if (pid_ == 0) {
            auto mutex = platform::NamedMutex::open("brevonix/mutex/ioblock0");
            if (!mutex || mutex->wait() != platform::WaitResult::Acquired) _exit(1);
            raise(SIGSTOP);
            _exit(0);
        }
        int status = 0;
        stopped_ = pid_ > 0 && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    ~StoppedHolder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    StoppedHolder(const StoppedHolder&) = delete;
    StoppedHolder& operator=(const StoppedHolder&) = delete;
    bool stopped() const { return stopped_; }

  private:
    pid_t pid_ = -1;
    bool stopped_ = false;
};

// How many device-change records the queue has received, waiting up to 20 s for `wanted`.
int DeviceChanges(brvx_event_queue* queue, int wanted) {
    int seen = 0;
    auto give_up = Clock::now() + std::chrono::seconds(20);
    while (seen < wanted && Clock::now() < give_up) {
        brvx_event events[16];
        int got = brvx_event_queue_read(queue, events, 16, 100);
        for (int i = 0; i < got; ++i)
            if (events[i].message == BRVX_EVENT_DEVICE_CHANGE) ++seen;
    }
    return seen;
}

// Each notice the service thread of unit 0 finds queued used to wait for the stopped holder for
// the whole transfer limit: sixteen of them held brvx_done up for sixteen seconds.
TEST(StoppedHolder, BrvxDoneWaitsAtMostAboutOneTransferLimitWhateverTheNoticesQueued) {
    setenv("BREVONIX_TRANSFER_TIMEOUT_MS", "1000", 1);  // before this process's first connection
    test::DriverProcess driver("0");
    std::uint16_t device = 0;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    ASSERT_EQ(brvx_init(), 1);
    brvx_event_queue* queue = brvx_event_queue_new(64);  // a window that sees the notices too
    ASSERT_NE(queue, nullptr);
    StoppedHolder holder;
    ASSERT_TRUE(holder.stopped());

    const int kNotices = 16;  // unit 5 plugged and pulled eight times
    for (int round = 0; round < kNotices / 2; ++round) {
        ASSERT_EQ(driver.control("plug 5"), "ok\n");
        ASSERT_EQ(driver.control("unplug 5"), "ok\n");
    }
    // Every window gets every notice: once ours has them all, so has each service window.
    ASSERT_EQ(DeviceChanges(queue, kNotices), kNotices);

    auto start = Clock::now();
    EXPECT_EQ(brvx_done(), 1);
    auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(6)) << "a limit of 1 s per notice would take 16 s";
    brvx_event_queue_free(queue);
}

// What BrvxClose of a pulled unit records must not depend on what happened since the pull.
TEST(PulledUnits, CloseRecordsTheRemovalCodeWhateverHappenedSinceThePull) {
    struct Case {
        const char* name;
        bool serviceThreads;      // brvx_init running: the probe may drop the unit first
        bool callSincePull;       // a call found the unit gone before the close
        bool pluggedAgainBefore;  // a new unit under the same number before the close
    };
    const Case cases[] = {
        {"nothing since the pull", false, false, false},
        {"a failed call since the pull", false, true, false},
        {"plugged again before the close", false, false, true},
        {"a failed call, then plugged again", false, true, true},
        {"with the service threads", true, false, false},
    };
    test::DriverProcess driver("0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.serviceThreads) {
            ASSERT_EQ(brvx_init(), 1);
        }
        std::uint16_t device = 0;
        ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
        std::uint8_t value = 0;
        ASSERT_EQ(BrvxInPort(0, 1, &value), 1);
        ASSERT_EQ(driver.control("unplug 0"), "ok\n");
        if (c.callSincePull) {
            EXPECT_EQ(BrvxInPort(0, 1, &value), 0);
        }
        if (c.pluggedAgainBefore) {
            ASSERT_EQ(driver.control("plug 0"), "ok\n");
        }

        EXPECT_EQ(BrvxClose(0), 0);
        EXPECT_EQ(BrvxGetLastError(0), BRVX_INVALID_DEVICE);
        // The slot is closed: the number opens again once a unit is there.
        if (!c.pluggedAgainBefore) {
            ASSERT_EQ(driver.control("plug 0"), "ok\n");
        }
        device = 0;
        EXPECT_EQ(BrvxCreate(&device, nullptr, 0), 1);
        EXPECT_EQ(BrvxClose(0), 1);
        if (c.serviceThreads) brvx_done();
    }
}

}  // namespace
}  // namespace brvx::stress
