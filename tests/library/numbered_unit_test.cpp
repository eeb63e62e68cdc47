// A unit that numbers its replies, played by hand: once it has numbered one, nothing but the
// status block with the exchange's own number is taken as the answer, and nothing in front of the
// data phase is taken as data, whatever its length. A duplicate known by its number costs no
// connection; a unit that sends only wrong numbers is given up after one transfer limit.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "scripted_unit_fixture.h"
#include "waiting.h"

namespace brvx::test {
namespace {

constexpr const char* kTimeoutMs = "300";

std::vector<std::uint8_t> Pattern(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// The previous exchange's status block, cut or padded to length.
std::vector<std::uint8_t> EarlierReply(std::uint32_t number, std::size_t length) {
    Block earlier = NumberedStatus(number - 1, 0, 0x11);
    std::vector<std::uint8_t> bytes(earlier.begin(), earlier.end());
    bytes.resize(length);
    return bytes;
}

class NumberedUnitTest : public ScriptedUnitTest {
  protected:
    void SetUp() override {
        setenv("BREVONIX_TRANSFER_TIMEOUT_MS", kTimeoutMs, 1);  // read at the first connection
        ScriptedUnitTest::SetUp();
    }

    // A numbering unit that answers register reads with the address plus 0x40 and echo reads with
    // Pattern(); strays(exchange) says what it sends first.
    using Strays = std::function<std::vector<std::vector<std::uint8_t>>(const RecordedExchange&)>;
    WirePeer& numberingUnit(unsigned device, Strays strays) {
        WirePeer& unit = openUnit(device);
        unit.respond([strays](const RecordedExchange& exchange) {
            Reply reply;
            reply.numbered = true;
            reply.sentFirst = strays(exchange);
            if (exchange.opcode() == lib::OP_PEEKB)
                reply.value = static_cast<std::uint8_t>(exchange.command[15] + 0x40);
            if (exchange.opcode() == lib::OP_READ_ECHO)
                reply.dataIn = Pattern(exchange.dataLength());
            return reply;
        });
        return unit;
    }

    bool ownAnswer(unsigned device, std::uint8_t address) {
        std::uint8_t value = 0;
        return brvx_peekb(device, address, &value) == 1 && value == address + 0x40;
    }
};

TEST_F(NumberedUnitTest, NothingInFrontOfTheDataPhaseIsEverTakenAsData) {
    struct Case {
        const char* name;
        std::size_t strayLength;
        bool earlier;  // else a status block without the marks
        bool knownDuplicate;
    };
    const Case cases[] = {
        {"an earlier reply cut to 8 bytes", 8, true, false},
        {"an earlier reply", 24, true, true},
        {"an earlier reply padded to 64 bytes", 64, true, false},
        {"a status block without the marks", 24, false, false},
    };
    unsigned device = 0;
    for (const Case& c : cases) {
        // One data message, and two of which the second is shorter than the first.
        for (std::uint32_t length : {24u, 70000u}) {
            SCOPED_TRACE(std::string(c.name) + ", data phase of " + std::to_string(length));
            auto played = std::make_shared<std::atomic<bool>>(false);
            WirePeer& unit = numberingUnit(device, [c, played](const RecordedExchange& exchange) {
                std::vector<std::vector<std::uint8_t>> strays;
                if (exchange.opcode() != lib::OP_READ_ECHO || played->exchange(true)) return strays;
                Block plain{'B', 'R', 'V', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 'm'};
                strays.push_back(c.earlier ? EarlierReply(exchange.number, c.strayLength)
                                           : std::vector<std::uint8_t>(plain.begin(), plain.end()));
                return strays;
            });
            ASSERT_TRUE(ownAnswer(device, 1));  // the unit has numbered a reply
            std::vector<std::uint8_t> echo(length);
            ASSERT_EQ(brvx_read_echo(device, length, echo.data()), 1) << BrvxGetLastError(device);
            EXPECT_TRUE(echo == Pattern(length)) << "its own data";
            EXPECT_TRUE(ownAnswer(device, 2));
            EXPECT_EQ(unit.connectionsAccepted(), c.knownDuplicate ? 1 : 2)
                << "only a connection out of step is replaced";
            ++device;
        }
    }
}

TEST_F(NumberedUnitTest, AStatusBlockOfAnotherExchangeIsNeverTheAnswer) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stray;
        bool knownDuplicate;
    };
    Block plain{'B', 'R', 'V', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    Block ahead = NumberedStatus(99, 0, 0x99);
    const Case cases[] = {
        {"an earlier reply", EarlierReply(3, 24), true},
        {"a status block without the marks", {plain.begin(), plain.end()}, false},
        {"a number not given yet", {ahead.begin(), ahead.end()}, false},
        {"a longer message", EarlierReply(3, 40), false},
    };
    unsigned device = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stray = c.stray;
        WirePeer& unit = numberingUnit(device, [stray](const RecordedExchange& exchange) {
            std::vector<std::vector<std::uint8_t>> strays;
            if (exchange.number == 3) strays.push_back(stray);
            return strays;
        });
        for (std::uint8_t address = 1; address <= 4; ++address)
            EXPECT_TRUE(ownAnswer(device, address)) << int(address);
        EXPECT_EQ(unit.connectionsAccepted(), c.knownDuplicate ? 1 : 2);
        ++device;
    }
}

// Each wrong block used to start the limit afresh: a unit sending one more often than the limit
// held the call (and everyone waiting for the unit) for ever.
TEST_F(NumberedUnitTest, AStreamOfWrongNumbersFailsTheCallAfterOneLimit) {
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "numbers ahead" : "earlier numbers");
        unsigned device = ahead ? 1 : 0;
        WirePeer& unit = openUnit(device);
        auto played = std::make_shared<std::atomic<bool>>(false);
        unit.respond([ahead, played](const RecordedExchange& exchange) {
            Reply reply;
            reply.numbered = true;
            reply.value = static_cast<std::uint8_t>(exchange.command[15] + 0x40);
            if (exchange.number == 2 && !played->exchange(true)) {
                reply.strayEveryMs = 20;  // far more often than the limit of 300 ms, for 5 s
                reply.strayCount = 250;
                reply.wrongAhead = ahead;
            }
            return reply;
        });
        ASSERT_TRUE(ownAnswer(device, 1));
        std::uint8_t value = 0;
        EXPECT_EQ(brvx_peekb(device, 2, &value), 0);
        EXPECT_EQ(BrvxGetLastError(device), BRVX_SYSTEM_ERROR);
        EXPECT_TRUE(ownAnswer(device, 3)) << "on a new connection";
        // The old connection, closed by that call, ended the stream before its last block.
        EXPECT_TRUE(WaitUntil([&] { return unit.strayStreamsCutShort() == 1; }))
            << "the call gave up while the unit still sent wrong numbers";
        EXPECT_EQ(unit.connectionsAccepted(), 2);
    }
}

// The merged count in a trigger status runs from the connection's start, modulo 2^24, in bytes 17
// to 19: the library adds what it grew by, across the wrap, and nothing for a count seen before.
TEST_F(NumberedUnitTest, MergedHitsAreCountedAsTheGrowthOfTheUnitsCountAcrossItsWrap) {
    struct Case {
        std::uint32_t count;      // as the unit sends it
        std::uint32_t lossesNow;  // added since the first status
    };
    const std::vector<Case> cases = {
        {0x000005, 5}, {0x000005, 5}, {0xFFFFFE, 0xFFFFFE}, {0x000001, 0x1000001}};
    auto count = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto block = std::make_shared<Block>();
    WirePeer& unit = openUnit(0);
    unit.respond([count, block](const RecordedExchange& exchange) {
        Reply reply;
        reply.numbered = true;
        *block = NumberedStatus(exchange.number);
        for (int i = 0; i < 3; ++i)
            (*block)[17 + i] = static_cast<std::uint8_t>(*count >> (8 * (2 - i)));
        reply.statusBlock = block.get();
        return reply;
    });
    std::uint32_t before = lib::SlotOf(0).possibleLosses.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        *count = c.count;
        ASSERT_TRUE(lib::RunCommand(0, lib::MakeCommand(lib::OP_GET_TRG_STATUS), nullptr, nullptr));
        EXPECT_EQ(lib::SlotOf(0).possibleLosses.load() - before, c.lossesNow);
    }
    *count = 0x000009;
    // The count in a reply to any other command is not the unit's: it is not taken.
    ASSERT_TRUE(lib::RunCommand(0, lib::MakeCommand(lib::OP_PEEKB), nullptr, nullptr));
    EXPECT_EQ(lib::SlotOf(0).possibleLosses.load() - before, 0x1000001u);
}

}  // namespace
}  // namespace brvx::test
