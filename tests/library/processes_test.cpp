/*
 * Checks that two processes can share one unit: a forked child attaches the library afresh while a
 * scripted peer in the parent plays the unit and records the exchanges of both. One test runs both
 * sides at once and looks for mixed exchanges; the other kills the child inside an exchange and
 * follows the parent's next calls. The child leaves through _exit, so it runs neither gtest's
 * reporting nor the parent's teardown.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "brevonix/platform/clock.h"
#include "scripted_unit_fixture.h"
#include "waiting.h"

namespace brvx::test {
namespace {

using ProcessesTest = ScriptedUnitTest;

// In a forked child: the library state as a second process would load it, with its own
// connection to the unit.
void BecomeSecondProcess(unsigned device) {
    // The fork copied the parent's attached state, which is dropped before the new attach. Exit
    // codes 100 and 101 tell a failed attach from a failed open.
    lib::LibraryDetach();
    if (!lib::LibraryAttach(nullptr)) _exit(100);
    if (!lib::SlotOf(device).deviceHandle.open(lib::SlotOf(device).devicePath.data())) _exit(101);
}

int RunProbes(unsigned device, int count) {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        lib::Command block = lib::MakeCommand(lib::OP_WRITE_ECHO);
        std::uint8_t data[64] = {};
        block.dataLength = sizeof data;
        if (!lib::RunCommand(static_cast<std::uint16_t>(device), block, data, nullptr)) ++failures;
    }
    return failures;
}

TEST_F(ProcessesTest, ExchangesOfTwoProcessesOnOneUnitNeverInterleave) {
    WirePeer& unit = openUnit(0);
    unit.respond([](const RecordedExchange&) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // widen every exchange
        return Reply{};
    });
    pid_t child = fork();
    if (child == 0) {
        BecomeSecondProcess(0);
        _exit(RunProbes(0, 300) == 0 ? 0 : 1);
    }
    EXPECT_EQ(RunProbes(0, 300), 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 300 commands from each process make 600 exchanges, over one connection from openUnit and one
    // from the child.
    EXPECT_EQ(unit.exchanges().size(), 600u);
    EXPECT_EQ(unit.connectionsAccepted(), 2);
    EXPECT_EQ(unit.interleavings(), 0);
}

TEST_F(ProcessesTest, AProcessKilledHoldingTheMutexCostsOneFailedCall) {
    WirePeer& unit = openUnit(1);
    // Shared with the responder, which may still run after this test body has returned.
    auto stall = std::make_shared<std::atomic<bool>>(true);
    // Also runs when an ASSERT leaves the test early, so the responder is not left waiting on the
    // flag.
    struct Unstall {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Unstall() { *flag = false; }
    } unstall{stall};
    unit.respond([stall](const RecordedExchange& exchange) {
        while (exchange.opcode() == lib::OP_PEEKB && *stall) platform::SleepMs(1);
        return Reply{};
    });
    pid_t child = fork();
    if (child == 0) {
        BecomeSecondProcess(1);
        lib::Command block = lib::MakeCommand(lib::OP_PEEKB);
        lib::RunCommand(1, block, nullptr, nullptr);  // stalls inside the exchange
        _exit(0);
    }
    // The responder holds back its answer, so once the exchange is recorded the child is still
    // inside it when the kill comes.
    WaitUntil([&] { return !unit.exchanges().empty(); }, 10000, 1);
    ASSERT_EQ(unit.exchanges().size(), 1u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    *stall = false;

    lib::Command first = lib::MakeCommand(lib::OP_PROBE);
    // Only the first call after the death fails; the three below succeed without a new attach or
    // open.
    EXPECT_EQ(lib::RunCommand(1, first, nullptr, nullptr), 0);
    EXPECT_EQ(BrvxGetLastError(1), BRVX_SYSTEM_ERROR);
    EXPECT_EQ(unit.exchanges().size(), 1u);  // the failed wait sent nothing
    for (int i = 0; i < 3; ++i) {
        lib::Command next = lib::MakeCommand(lib::OP_PROBE);
        EXPECT_EQ(lib::RunCommand(1, next, nullptr, nullptr), 1);
    }
}

}  // namespace
}  // namespace brvx::test
