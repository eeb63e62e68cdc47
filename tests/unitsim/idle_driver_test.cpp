// An idle driver sleeps: nothing wakes its threads while nothing happens, and the acceptance
// timer's wait ends when its time has come (never before) or when it is woken.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "acceptance_timer.h"
#include "brevonix/platform/clock.h"
#include "sim_client.h"
#include "unit_server.h"
#include "wire_peer.h"

namespace brvx::sim {
namespace {

constexpr std::uint64_t kHangMicros = 5'000'000;  // only catches a hang

struct ThreadActivity {
    long switches = 0;      // context switches of the threads looked at, added up
    bool allAsleep = true;  // every one of them blocked in the kernel
};

// The process's threads, by id.
std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        closedir(tasks);
    }
    return ids;
}

// The process's threads other than those given (the test's own, a sanitizer's), as /proc shows
// them now.
ThreadActivity ThreadsBesides(const std::set<std::string>& excluded) {
    ThreadActivity activity;
    for (const std::string& tid : ThreadIds()) {
        if (excluded.count(tid)) continue;
        std::ifstream status("/proc/self/task/" + tid + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0 && line.find("(sleeping)") == std::string::npos)
                activity.allAsleep = false;
            if (line.find("ctxt_switches:") != std::string::npos)
                activity.switches += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return activity;
}

TEST(IdleDriverTest, SixteenServedUnitsWithOpenersMakeNoWakeUpsWhileNothingHappens) {
    // A runtime may start a thread of its own with the first thread a program starts (a thread
    // sanitizer does, and wakes it now and then): one started first puts it among those left out.
    std::thread([] {}).join();
    const std::set<std::string> before = ThreadIds();  // the driver's threads come after
    std::string dir = test::testNamespace();
    SteadyClock clock;
    UnitServer server{dir, clock};
    ASSERT_TRUE(server.startControl());
    for (unsigned n = 0; n < 16; ++n) ASSERT_TRUE(server.plug(n));
    int notice = eventfd(0, EFD_CLOEXEC);
    test::RawClient opener(dir + "/BrevonixDevice3");
    auto block = test::RawClient::block(0x00);
    ASSERT_TRUE(opener.socket().send(block.data(), block.size(), notice));
    std::array<std::uint8_t, 24> reply{};
    ASSERT_EQ(opener.socket().receive(reply.data(), reply.size()), 24);

    ThreadActivity settled;
    for (std::uint64_t giveUp = platform::MonotonicMicros() + kHangMicros;
         !(settled = ThreadsBesides(before)).allAsleep && platform::MonotonicMicros() < giveUp;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(settled.allAsleep) << "the driver's threads never settled";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ThreadsBesides(before).switches, settled.switches)
        << "an idle driver's thread woke up";
    ::close(notice);

    // And it still stops: the unit's listener, its timer and the control channel.
    EXPECT_TRUE(server.unplug(3));
    EXPECT_EQ(opener.socket().receive(reply.data(), reply.size()), 0) << "the unit went";
}

TEST(AcceptanceTimerTest, AWaitEndsAtItsTimeNeverBefore) {
    AcceptanceTimer timer;
    ASSERT_TRUE(timer.valid());
    // Due in the past, within the active stretch, and far enough ahead to sleep first.
    for (long offset : {-1000L, 50L, 150L, 2000L, 20000L}) {
        std::uint64_t due = platform::MonotonicMicros() + offset;
        timer.wait(due);
        std::uint64_t ended = platform::MonotonicMicros();
        EXPECT_GE(ended, due) << "offset " << offset;
        EXPECT_LT(ended, due + kHangMicros) << "offset " << offset;
    }
}

TEST(AcceptanceTimerTest, AWakeEndsTheWaitEvenWhenItCameFirst) {
    AcceptanceTimer timer;
    ASSERT_TRUE(timer.valid());
    timer.wake();  // before the wait: kept until it starts
    std::uint64_t start = platform::MonotonicMicros();
    timer.wait(start + kHangMicros);
    EXPECT_LT(platform::MonotonicMicros(), start + kHangMicros) << "the early wake was lost";
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        timer.wake();
    });
    timer.wait(std::nullopt);  // nothing due: only a wake ends it
    waker.join();
    start = platform::MonotonicMicros();
    timer.wait(start + 1000);
    EXPECT_GE(platform::MonotonicMicros(), start + 1000) << "a wake already taken ends nothing";
}

}  // namespace
}  // namespace brvx::sim
