/*
 * Tests what threads and processes wait on and measure by: the named mutex kept in a file, the
 * auto-reset event, threads, the clock and the kernel check. For the mutex, helpers forge files
 * byte by byte in current, old, damaged or newer layouts, and NamedMutex::open must share, replace
 * or refuse them. Where a second process is needed, a forked child reports readiness through a
 * pipe and its result through its exit status. Most waits on doubtful mutexes have a time limit,
 * so a fault shows as a wrong result and not as a hang.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/event.h"
#include "brevonix/platform/last_error.h"
#include "brevonix/platform/named_mutex.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/system_check.h"
#include "brevonix/platform/test_seams.h"
#include "brevonix/platform/thread.h"
#include "wire_peer.h"

using namespace brvx::platform;

namespace {

// Gives the child's exit code, or -1 if a signal ended it, so a crash is not mistaken for success.
int waitChild(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The mutex file's layout, written by hand here as an independent check: magic "BVXM", the
// layout version, the boot identifier (40 bytes), then the mutex.
constexpr std::uint32_t kMutexMagic = 0x4D585642;
constexpr off_t kBootOffset = 8;
// 8 bytes of magic and version plus the 40-byte boot identifier make 48, where the mutex begins.
// glibc keeps the lock word first in it.
constexpr off_t kLockWordOffset = 48;

// The result is dereferenced unchecked, so a usable namespace must be set up before the call.
std::string mutexFilePath(const std::string& name) {
    return *NamedObjectPath(name);
}

void overwrite(const std::string& path, off_t offset, const void* bytes, std::size_t size) {
    // Opened without O_TRUNC: only the given range changes and the rest of the file stays as the
    // library wrote it.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, size, offset), static_cast<ssize_t>(size));
    close(fd);
}

void replaceFile(const std::string& path, const std::string& contents) {
    // Unlinking first gives the path a new file, so a process that still maps the old one is not
    // disturbed.
    unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
}

// A file left from an earlier boot whose lock word names an owner that no longer exists, without
// the owner-died mark a robust mutex would get: waiting on it as it is would never end.
TEST(NamedMutex, AFileFromAnEarlierBootIsMadeAnew) {
    brvx::test::testNamespace();
    // This opening only creates a whole, valid file to be altered below.
    ASSERT_TRUE(NamedMutex::open("stale"));
    std::string path = mutexFilePath("stale");
    char earlierBoot[40] = "00000000-0000-0000-0000-000000000000";
    // Fits in the 30 bits a futex word has for the owner, leaves the owner-died bit 0x40000000
    // clear, and lies far above the largest thread identifier Linux hands out.
    std::int32_t deadOwner = 0x3FFFFFF0;
    overwrite(path, kBootOffset, earlierBoot, sizeof earlierBoot);
    overwrite(path, kLockWordOffset, &deadOwner, sizeof deadOwner);

    auto mutex = NamedMutex::open("stale");
    ASSERT_TRUE(mutex);
    EXPECT_EQ(mutex->wait(2000), WaitResult::Acquired);
    mutex->release();
}

TEST(NamedMutex, ADamagedFileIsReplacedAndANewerOneRefused) {
    brvx::test::testNamespace();
    struct Case {
        const char* name;
        std::string contents;
        bool opens;
    };
    std::string header(8, '\0');
    std::memcpy(header.data(), &kMutexMagic, 4);
    std::string olderLayout = header, newerLayout = header;
    // The version follows the 4-byte magic. On a little-endian machine its low byte is byte 4, so
    // this makes it 1.
    olderLayout[4] = 1;
    newerLayout[4] = 9;
    olderLayout.resize(96);
    newerLayout.resize(256);
    const Case cases[] = {
        {"empty", "", true},
        {"short", "BVX", true},
        {"wrong magic", std::string(256, 'x'), true},
        {"header only", header.substr(0, 4) + std::string("\2\0\0\0", 4), true},
        {"first layout, written this boot", olderLayout, true},
        {"newer layout", newerLayout, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has a mutex name of its own, so no row meets a file that an earlier one
        // repaired.
        std::string name = std::string("damaged-") + c.name;
        replaceFile(mutexFilePath(name), c.contents);
        auto mutex = NamedMutex::open(name);
        ASSERT_EQ(mutex != nullptr, c.opens);
        if (!mutex) {
            EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EPROTO));
            continue;
        }
        EXPECT_EQ(mutex->wait(1000), WaitResult::Acquired);
        // A second opening finds the same, now whole, file.
        auto again = NamedMutex::open(name);
        ASSERT_TRUE(again);
        // The timeout shows that both handles lock the same file. Had the second opening replaced
        // it again, this wait would succeed at once.
        EXPECT_EQ(again->wait(50), WaitResult::TimedOut);
        mutex->release();
        EXPECT_EQ(again->wait(50), WaitResult::Acquired);
        again->release();
    }
}

// A mutex file of the first layout: magic, version 1, then the mutex, with no boot stamp.
void writeFirstLayoutFile(const std::string& path) {
    unlink(path.c_str());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Extends the new file to its full size, since touching mapped pages beyond the end of a file
    // raises SIGBUS.
    ASSERT_EQ(ftruncate(fd, 8 + sizeof(pthread_mutex_t)), 0);
    auto* bytes = static_cast<char*>(
        mmap(nullptr, 8 + sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(bytes, MAP_FAILED);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Without this attribute, locking the mutex from two processes would be undefined.
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    // The mutex starts at 8 here and not at 48, because this layout has no boot identifier before
    // it.
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(bytes + 8), &attributes);
    std::uint32_t header[2] = {kMutexMagic, 1};
    std::memcpy(bytes, header, sizeof header);
    // The mutex is unmapped but not destroyed, as it has to stay usable in the file for whoever
    // maps it next.
    munmap(bytes, 8 + sizeof(pthread_mutex_t));
    close(fd);
}

// A process of the earlier release, holding the first-layout mutex at path until told to go.
pid_t holdFirstLayoutMutex(const std::string& path, int release) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        auto* bytes = static_cast<char*>(
            mmap(nullptr, 8 + sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        int rc = pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(bytes + 8));
        // Tells the parent whether the lock was obtained: 1 if held, 0 if locking failed.
        char byte = rc == 0 ? 1 : 0;
        (void)!write(ready[1], &byte, 1);
        (void)!read(release, &byte, 1);
        pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(bytes + 8));
        _exit(0);
    }
    // Blocks until the child has tried to lock, so a returned process identifier means the mutex
    // is already held.
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    close(ready[1]);
    return byte == 1 ? child : -1;
}

// The earlier release and this one lock the same mutex while the earlier one's file is in use;
// a first-layout file from before this boot is stale and made anew.
TEST(NamedMutex, AFirstLayoutFileOfThisBootIsSharedAndOneFromAnEarlierBootReplaced) {
    brvx::test::testNamespace();
    std::string path = mutexFilePath("first-layout");
    // An ASSERT inside the helper returns only from the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(writeFirstLayoutFile(path));
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t earlierRelease = holdFirstLayoutMutex(path, release[0]);
    ASSERT_GT(earlierRelease, 0);
    auto mutex = NamedMutex::open("first-layout");
    ASSERT_TRUE(mutex);
    EXPECT_EQ(mutex->wait(100), WaitResult::TimedOut) << "held by the earlier release";
    char go = 1;
    // One byte ends the child's read, after which it unlocks the mutex and exits.
    ASSERT_EQ(write(release[1], &go, 1), 1);
    EXPECT_EQ(waitChild(earlierRelease), 0);
    EXPECT_EQ(mutex->wait(2000), WaitResult::Acquired);
    mutex->release();
    close(release[0]);
    close(release[1]);

    mutex.reset();
    ASSERT_NO_FATAL_FAILURE(writeFirstLayoutFile(path));
    timespec longAgo[2] = {{0, 0}, {0, 0}};  // 1970: before any boot of this machine
    // The first layout carries no boot identifier, so the file's times are what mark this one as
    // old.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
    auto replacing = NamedMutex::open("first-layout");
    ASSERT_TRUE(replacing);
    std::uint32_t header[2] = {};
    // Read through the path and not the handle, to see which file stands there now.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    close(fd);
    EXPECT_EQ(header[1], 2u) << "made anew in the current layout";
    EXPECT_EQ(replacing->wait(1000), WaitResult::Acquired);
    replacing->release();
}

TEST(NamedMutex, TwoProcessesShareOneMutexPerName) {
    brvx::test::testNamespace();
    auto mutex = NamedMutex::open("brevonix/mutex/ioblock4");
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->wait(), WaitResult::Acquired);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        auto same = NamedMutex::open("brevonix/mutex/ioblock4");
        auto other = NamedMutex::open("brevonix/mutex/ioblock5");
        // The other name is free; ours is held by the parent until it hears from us.
        bool otherFree = other && other->wait() == WaitResult::Acquired;
        (void)!write(ready[1], "x", 1);
        bool gotSame = same && same->wait() == WaitResult::Acquired;
        _exit(otherFree && gotSame ? 0 : 1);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // The child has signalled just before its wait on the shared name; the pause gives it time to
    // get there.
    SleepMs(50);
    int status = 0;
    // With WNOHANG, 0 means that the child is still running, here blocked on the mutex.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "child got a mutex the parent holds";
    mutex->release();
    EXPECT_EQ(waitChild(child), 0);
}

TEST(NamedMutex, AnOwnerThatDiesHoldingItLeavesOneAbandonedWaitThenWorks) {
    brvx::test::testNamespace();
    pid_t child = fork();
    if (child == 0) {
        auto mutex = NamedMutex::open("dying");
        _exit(mutex && mutex->wait() == WaitResult::Acquired ? 0 : 1);  // never released
    }
    // Reaping the child first makes sure that the owner is dead before the mutex is opened.
    ASSERT_EQ(waitChild(child), 0);
    auto mutex = NamedMutex::open("dying");
    ASSERT_TRUE(mutex);
    // The abandonment is reported once. The next wait follows with no release in between, and a
    // single release ends the test.
    EXPECT_EQ(mutex->wait(), WaitResult::Abandoned);
    EXPECT_EQ(mutex->wait(), WaitResult::Acquired);
    mutex->release();
}

TEST(NamedMutex, RacingCreatorsAllGetTheSameWorkingMutex) {
    brvx::test::testNamespace();
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Every thread opens the name for itself, so the eight also race to create the file.
            auto mutex = NamedMutex::open("raced");
            ASSERT_TRUE(mutex);
            for (int i = 0; i < 200; ++i) {
                MutexHold hold(*mutex);
                // fetch_add returns the count before this thread entered: 0 if it is alone, more
                // if the mutex let two in.
                if (inside.fetch_add(1) != 0) ++overlaps;
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(AutoResetEvent, ASetIsTakenByExactlyOneWait) {
    AutoResetEvent event;
    EXPECT_FALSE(event.wait(0));
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(10));
    std::thread setter([&] {
        SleepMs(20);
        event.set();
    });
    // Succeeds whether the set comes before or after the wait begins, as a set is kept until a
    // wait takes it.
    EXPECT_TRUE(event.wait(AutoResetEvent::kInfinite));
    setter.join();
}

TEST(Thread, StartsWithAnIdentifierAndJoins) {
    std::atomic<std::uint32_t> seen{0};
    auto thread = Thread::start([&] { seen = CurrentThreadId(); });
    ASSERT_TRUE(thread);
    std::uint32_t id = thread->id();
    thread->join();
    EXPECT_EQ(seen.load(), id);
    EXPECT_NE(id, CurrentThreadId());
}

TEST(Clock, TickCountFollowsTheMonotonicClockInMilliseconds) {
    std::uint32_t before = TickCount();
    SleepMs(30);
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x0000000E is
    // 30.
    std::uint32_t elapsed = TickCount() - before;
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 10000u) << "milliseconds, not a finer unit";
    // Read between two ticks (a millisecond may pass in between, however briefly).
    std::uint32_t first = TickCount();
    auto millis = static_cast<std::uint32_t>(MonotonicMicros() / 1000);
    std::uint32_t last = TickCount();
    // One comparison checks both bounds. With first 100 and last 101, a value of 100 gives 0 <= 1,
    // while 99 wraps to 4294967295 and fails.
    EXPECT_LE(millis - first, last - first);
}

TEST(SystemCheck, OldKernelsAreRefusedWithWrongOs) {
    struct Case {
        const char* release;
        bool supported;
    };
    // 2.6.9 against 2.6.27 needs the parts compared as numbers, since as text "2.6.9" would sort
    // higher. Suffixes after the numbers must not matter.
    for (Case c :
         {Case{"2.6.9", false}, Case{"2.4.37", false}, Case{"garbage", false}, Case{"2.6.27", true},
          Case{"3.10.0-1160.el7", true}, Case{"6.1.0-18-amd64", true}}) {
        OverrideKernelReleaseForTesting(c.release);
        // Cleared so that a supported release is also seen to leave the error at 0.
        SetLastError(0);
        EXPECT_EQ(CheckPlatform(), c.supported) << c.release;
        EXPECT_EQ(LastError(), c.supported ? 0u : kErrorAppWrongOs) << c.release;
    }
    OverrideKernelReleaseForTesting(std::nullopt);
    EXPECT_TRUE(CheckPlatform());
}

}  // namespace
