// A unit that misbehaves on the wire: after every kind of fault, each later call either fails or
// returns its own answer, and the unit works again without being plugged anew.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/device_change.h"
#include "brevonix/platform/test_seams.h"
#include "message_sink.h"
#include "scripted_unit_fixture.h"

namespace brvx::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t kAnswerBase = 0x40;
constexpr const char* kTimeoutMs = "300";
// For the tests whose calls must come while another waits for a unit: longer than they take.
constexpr const char* kPatientTimeoutMs = "3000";

// Waits for a condition, for at most 30 s (a hang).
template <typename Condition>
void WaitFor(Condition condition) {
    for (int waited = 0; waited < 30000 && !condition(); waited += 5) platform::SleepMs(5);
}

class HostileUnitTest : public ScriptedUnitTest {
  protected:
    void SetUp() override {
        // Read once per process, at the first connection: set before any unit is opened.
        setenv("BREVONIX_TRANSFER_TIMEOUT_MS", kTimeoutMs, 1);
        ScriptedUnitTest::SetUp();
    }

    // A unit that answers a register read with its address plus kAnswerBase, and plays the given
    // fault once, on the first read echo.
    WirePeer& unitWithFault(unsigned device, Reply fault) {
        WirePeer& unit = openUnit(device);
        auto played = std::make_shared<std::atomic<bool>>(false);
        unit.respond([fault, played](const RecordedExchange& exchange) {
            Reply reply;
            if (exchange.opcode() == lib::OP_READ_ECHO && !played->exchange(true)) reply = fault;
            if (exchange.opcode() == lib::OP_PEEKB)
                reply.value = static_cast<std::uint8_t>(exchange.command[15] + kAnswerBase);
            return reply;
        });
        return unit;
    }

    int readEcho(unsigned device) {
        std::uint8_t data[8];
        return brvx_read_echo(device, sizeof data, data);
    }

    // A unit whose register reads answer their address plus kAnswerBase, the first read of
    // address 1 only after delayMs.
    WirePeer& unitWithSlowFirstRead(unsigned device, int delayMs) {
        WirePeer& unit = openUnit(device);
        auto delayed = std::make_shared<std::atomic<bool>>(false);
        unit.respond([delayed, delayMs](const RecordedExchange& exchange) {
            Reply reply;
            if (exchange.opcode() != lib::OP_PEEKB) return reply;
            reply.value = static_cast<std::uint8_t>(exchange.command[15] + kAnswerBase);
            if (exchange.command[15] == 1 && !delayed->exchange(true))
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            return reply;
        });
        return unit;
    }

    // Every register read returns its own answer.
    void expectOwnAnswers(unsigned device) {
        for (std::uint8_t address = 1; address <= 6; ++address) {
            std::uint8_t value = 0;
            ASSERT_EQ(brvx_peekb(device, address, &value), 1) << "address " << int(address);
            EXPECT_EQ(value, address + kAnswerBase) << "address " << int(address);
        }
    }
};

TEST_F(HostileUnitTest, AfterEachFaultEveryLaterCallGetsItsOwnAnswer) {
    struct Case {
        const char* name;
        Reply fault;
        int result;
        bool newConnection;
    };
    Reply longer, unsolicited, shortStatus, silent, hangUp;
    longer.extraDataBytes = 8;
    unsolicited.extraStatus = true;
    shortStatus.statusLength = 10;  // counts as transferred, missing bytes zero: status 0
    silent.silent = true;
    hangUp.breakAt = Reply::Break::BeforeStatus;
    const Case cases[] = {
        {"data message longer than announced", longer, 0, true},
        {"one unsolicited status block", unsolicited, 1, true},
        {"short status message", shortStatus, 1, false},
        {"no answer at all", silent, 0, true},
        {"connection dropped with the unit still there", hangUp, 0, true},
    };
    unsigned device = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WirePeer& unit = unitWithFault(device, c.fault);
        auto start = Clock::now();
        EXPECT_EQ(readEcho(device), c.result);
        if (c.result == 0) {
            EXPECT_EQ(BrvxGetLastError(device), BRVX_SYSTEM_ERROR);
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        // What the unit sends unasked reaches us before the next call begins. (A message sent
        // while an exchange is under way cannot be told from its reply without reading bytes of
        // the reply the library does not read; the exchange after it replaces the connection.)
        ASSERT_TRUE(unit.waitQuiet());
        expectOwnAnswers(device);
        EXPECT_EQ(unit.connectionsAccepted(), c.newConnection ? 2 : 1);
        ++device;
    }
}

TEST_F(HostileUnitTest, ASilentUnitHoldsUpNobodyButItsOwnCaller) {
    // Long enough that the calls below, however slowly they run, come before the stuck one ends.
    setenv("BREVONIX_TRANSFER_TIMEOUT_MS", kPatientTimeoutMs, 1);
    Reply silent;
    silent.silent = true;
    WirePeer& unit = unitWithFault(2, silent);
    openUnit(3);
    std::atomic<bool> finished{false};
    std::atomic<int> result{-1};
    std::thread stuck([&] {
        result = readEcho(2);
        finished = true;
    });
    WaitFor([&] { return !unit.exchanges().empty(); });  // the call is waiting for the unit
    EXPECT_EQ(BrvxGetLastError(2), 0);
    EXPECT_EQ(BrvxInPort(2, 9, nullptr), 0);  // an argument error does not wait for the unit
    std::uint8_t value;
    EXPECT_EQ(brvx_peekb(3, 1, &value), 1);  // another unit goes on
    EXPECT_FALSE(finished) << "the other calls waited for the silent unit";
    stuck.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(BrvxGetLastError(2), BRVX_SYSTEM_ERROR);
    expectOwnAnswers(2);
}

// The service threads probe units on a device change; a probe stuck with a silent unit must not
// keep brvx_done from others' error codes, argument checks or opening.
TEST_F(HostileUnitTest, ServiceThreadsStoppingDoNotBlockOtherCallers) {
    // Long enough that the calls below, however slowly they run, come before the probe ends.
    setenv("BREVONIX_TRANSFER_TIMEOUT_MS", kPatientTimeoutMs, 1);
    WirePeer& unit = openUnit(4);
    unit.respond([](const RecordedExchange& exchange) {
        Reply reply;
        reply.silent = exchange.opcode() == lib::OP_PROBE;
        return reply;
    });
    ASSERT_EQ(brvx_init(), 1);
    platform::RaiseDeviceChange(platform::DBT_DEVICEARRIVAL);
    WaitFor([&] { return !unit.exchanges().empty(); });
    ASSERT_EQ(unit.opcodes(), std::vector<std::uint8_t>{lib::OP_PROBE});
    std::atomic<bool> done{false};
    std::thread stopping([&] {
        brvx_done();
        done = true;
    });
    platform::SleepMs(50);  // brvx_done is likely waiting for the probe (if not, no harm)
    EXPECT_EQ(BrvxGetLastError(0xFFFF), 0);
    EXPECT_EQ(BrvxGetDevInfo(4, nullptr), 0);
    std::uint16_t absent = 9;
    EXPECT_EQ(BrvxCreate(&absent, nullptr, 0), 0);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_DEVICE_NOT_FOUND);
    EXPECT_FALSE(done) << "the calls waited for the stuck probe";
    stopping.join();
}

// A thread cancelled while it waits for its reply unwinds normally; the reply that comes late must
// not answer the next call.
TEST_F(HostileUnitTest, ACancelledCallLeavesNoReplyForTheNextCall) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer mistakes the unwinding of a cancelled thread for a stack overflow
    // (in its own sigaltstack interceptor); the normal and thread-sanitizer runs cover this test.
    GTEST_SKIP() << "thread cancellation is beyond the address sanitizer";
#endif
    WirePeer& unit = unitWithSlowFirstRead(5, 150);
    pthread_t caller;
    auto readAddressOne = [](void*) -> void* {
        std::uint8_t value = 0;
        brvx_peekb(5, 1, &value);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&caller, nullptr, readAddressOne, nullptr), 0);
    WaitFor([&] { return !unit.exchanges().empty(); });  // now waiting for the slow reply
    ASSERT_EQ(pthread_cancel(caller), 0);
    void* outcome = nullptr;
    ASSERT_EQ(pthread_join(caller, &outcome), 0);
    EXPECT_EQ(outcome, PTHREAD_CANCELED);

    std::uint8_t value = 0;
    ASSERT_EQ(brvx_peekb(5, 2, &value), 1);
    EXPECT_EQ(value, 2 + kAnswerBase);
    platform::SleepMs(150);  // the cancelled call's reply has been sent by now
    expectOwnAnswers(5);
}

void IgnoreSignal(int) {}

// Each interrupted wait used to start the limit afresh: with a signal every 20 ms, a silent unit
// held its caller for as long as the signals came.
TEST_F(HostileUnitTest, PeriodicSignalsDoNotStretchTheTransferLimit) {
    Reply silent;
    silent.silent = true;
    unitWithFault(6, silent);
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: every signal interrupts the wait
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    std::atomic<bool> done{false};
    pthread_t caller = pthread_self();
    std::thread interrupter([&] {
        for (int i = 0; i < 1500 && !done; ++i) {  // gives up after 30 s
            pthread_kill(caller, SIGUSR1);
            platform::SleepMs(20);
        }
    });
    auto start = Clock::now();
    int result = readEcho(6);
    auto elapsed = Clock::now() - start;
    done = true;
    interrupter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(BrvxGetLastError(6), BRVX_SYSTEM_ERROR);
    EXPECT_GE(elapsed, std::chrono::milliseconds(280));
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << "the limit restarted with the signals";
}

// The wall clock set back while a reply is on its way: the reply looks older than the command.
// The call takes it, or fails at once; it never drops it and waits on.
TEST_F(HostileUnitTest, AWallClockSetBackDuringAnExchangeNeverMakesItWaitOn) {
    // A call that dropped the reply would wait for the whole limit.
    setenv("BREVONIX_TRANSFER_TIMEOUT_MS", "30000", 1);
    WirePeer& unit = openUnit(7);
    auto stepped = std::make_shared<std::atomic<bool>>(false);
    unit.respond([stepped](const RecordedExchange& exchange) {
        Reply reply;
        reply.value = static_cast<std::uint8_t>(exchange.command[15] + kAnswerBase);
        if (exchange.command[15] == 1 && !stepped->exchange(true)) {  // the command is sent
            platform::StepWallClockForTesting(-10'000'000'000);
            platform::SleepMs(100);
        }
        return reply;
    });
    std::uint8_t value = 0;
    auto start = Clock::now();
    int result = brvx_peekb(7, 1, &value);
    auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << "the reply came after 100 ms";
    if (result == 1) {
        EXPECT_EQ(value, 1 + kAnswerBase);
    } else {
        EXPECT_EQ(BrvxGetLastError(7), BRVX_SYSTEM_ERROR);
    }
    expectOwnAnswers(7);
}

// A message the unit sent unasked, then the wall clock set back: by its time stamp the message
// looks newer than the next command.
TEST_F(HostileUnitTest, AMessageQueuedBeforeTheWallClockWasSetIsNeverTakenAsAReply) {
    Reply unsolicited;
    unsolicited.extraStatus = true;
    WirePeer& unit = unitWithFault(8, unsolicited);
    ASSERT_EQ(readEcho(8), 1);
    ASSERT_TRUE(unit.waitQuiet());  // the unasked block is waiting now
    platform::StepWallClockForTesting(-10'000'000'000);
    expectOwnAnswers(8);
    EXPECT_EQ(unit.connectionsAccepted(), 2);
}

// Another process stopped (a debugger, Ctrl-Z) while it holds the unit's mutex.
TEST_F(HostileUnitTest, AProcessStoppedHoldingTheUnitHoldsUpCloseAndUnloadOnlyBoundedly) {
    peers_[9] = std::make_unique<WirePeer>(9);
    MessageSink sink;
    std::uint16_t device = 9;
    ASSERT_EQ(BrvxCreate(&device, sink.window(), 0x2000), 1);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto mutex = platform::NamedMutex::open("brevonix/mutex/ioblock9");
        if (!mutex || mutex->wait() != platform::WaitResult::Acquired) _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));
    platform::SleepMs(30);  // the event thread is waiting for the mutex now

    auto start = Clock::now();
    EXPECT_EQ(BrvxClose(9), 0);
    EXPECT_EQ(BrvxGetLastError(9), BRVX_SYSTEM_ERROR);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // the 300 ms limit, not for ever
    start = Clock::now();
    lib::LibraryDetach();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

    kill(holder, SIGKILL);
    waitpid(holder, &status, 0);
    ASSERT_TRUE(lib::LibraryAttach(nullptr));  // for the fixture's own detach
}

}  // namespace
}  // namespace brvx::test
