// A unit that misbehaves on the wire: after every kind of fault, each later call either fails or
// returns its own answer, and the unit works again without being plugged anew.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/device_change.h"
#include "brevonix/platform/test_seams.h"
#include "scripted_unit_fixture.h"

namespace brvx::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t kAnswerBase = 0x40;
constexpr const char* kTimeoutMs = "300";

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
        platform::sleepMs(20);
        expectOwnAnswers(device);
        EXPECT_EQ(unit.connectionsAccepted(), c.newConnection ? 2 : 1);
        ++device;
    }
}

TEST_F(HostileUnitTest, ASilentUnitHoldsUpNobodyButItsOwnCaller) {
    Reply silent;
    silent.silent = true;
    unitWithFault(2, silent);
    openUnit(3);
    std::atomic<bool> finished{false};
    std::atomic<int> result{-1};
    std::thread stuck([&] {
        result = readEcho(2);
        finished = true;
    });
    platform::sleepMs(50);  // the call is now waiting for the unit
    auto start = Clock::now();
    EXPECT_EQ(BrvxGetLastError(2), 0);
    EXPECT_EQ(BrvxInPort(2, 9, nullptr), 0);  // an argument error does not wait for the unit
    std::uint8_t value;
    EXPECT_EQ(brvx_peekb(3, 1, &value), 1);  // another unit goes on
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_FALSE(finished);
    stuck.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(BrvxGetLastError(2), BRVX_SYSTEM_ERROR);
    expectOwnAnswers(2);
}

// The service threads probe units on a device change; a probe stuck with a silent unit must not
// keep brvx_done from others' error codes, argument checks or opening.
TEST_F(HostileUnitTest, ServiceThreadsStoppingDoNotBlockOtherCallers) {
    WirePeer& unit = openUnit(4);
    unit.respond([](const RecordedExchange& exchange) {
        Reply reply;
        reply.silent = exchange.opcode() == lib::OP_PROBE;
        return reply;
    });
    ASSERT_EQ(brvx_init(), 1);
    platform::raiseDeviceChange(platform::DBT_DEVICEARRIVAL);
    for (int i = 0; i < 200 && unit.exchanges().empty(); ++i) platform::sleepMs(5);
    ASSERT_EQ(unit.opcodes(), std::vector<std::uint8_t>{lib::OP_PROBE});
    std::atomic<bool> done{false};
    std::thread stopping([&] {
        brvx_done();
        done = true;
    });
    platform::sleepMs(50);
    auto start = Clock::now();
    EXPECT_EQ(BrvxGetLastError(0xFFFF), 0);
    EXPECT_EQ(BrvxGetDevInfo(4, nullptr), 0);
    std::uint16_t absent = 9;
    EXPECT_EQ(BrvxCreate(&absent, nullptr, 0), 0);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_DEVICE_NOT_FOUND);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    stopping.join();
}

}  // namespace
}  // namespace brvx::test
