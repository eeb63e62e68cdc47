/*
 * Runs commands through RunCommand against a scripted WirePeer and checks both ends: what the unit
 * received, and the result, data and last code the caller gets. A test opens its unit, scripts a
 * reply where the default will not do, runs the command, then reads the exchanges the peer
 * recorded. Failures are looked up with BrvxGetLastError under the unit's number, or under 0xFFFF
 * when the number itself was bad.
 */
#include "brevonix/platform/clock.h"
#include "scripted_unit_fixture.h"

namespace brvx::test {
namespace {

using ExchangeTest = ScriptedUnitTest;
using lib::Command;
using lib::RunCommand;
using lib::StatusBlock;

TEST_F(ExchangeTest, TheCommandBlockGoesOutByteForByte) {
    WirePeer& unit = openUnit(5);
    unit.respond([](const RecordedExchange&) {
        Reply reply;
        reply.dataIn.assign(36, 0xEE);
        return reply;
    });
    Command block = lib::MakeCommand(lib::OP_GET_DEV_INFO);
    block.flags = lib::kFlagDataFromUnit;
    block.dataLength = 36;
    block.param(15) = 0xA1;
    block.param(23) = 0xA9;
    std::uint8_t data[36] = {};
    std::uint32_t before = platform::TickCount();
    ASSERT_EQ(RunCommand(5, block, data, nullptr), 1);
    std::uint32_t after = platform::TickCount();

    auto sent = unit.exchanges().at(0).command;
    EXPECT_EQ(std::string(sent.begin(), sent.begin() + 4), "BRVC");
    // The tag travels low byte first, unlike the data length after it, which goes high byte first:
    // 36 is sent as 00 00 00 24.
    std::uint32_t tag = sent[4] | sent[5] << 8 | sent[6] << 16 | std::uint32_t(sent[7]) << 24;
    EXPECT_GE(tag - before, 0u);
    // The tag is a tick count taken during the call. Comparing unsigned differences keeps this
    // right when the count wraps: before 0xFFFFFFFE and tag 1 differ by 3.
    EXPECT_LE(tag - before, after - before);
    EXPECT_EQ(
        (Block{'B',  'R', 'V',  'C',  sent[4], sent[5], sent[6], sent[7], 0x00, 0x00, 0x00, 0x24,
               0x80, 5,   0x12, 0xA1, 0,       0,       0,       0,       0,    0,    0,    0xA9}),
        sent);
    EXPECT_EQ(data[0], 0xEE);
    EXPECT_EQ(data[35], 0xEE);
}

TEST_F(ExchangeTest, DataTravelsInTheDirectionTheFlagsGive) {
    WirePeer& unit = openUnit(2);
    // 70000 does not fit in 16 bits, so a length cut short on the way would show as a shorter
    // dataOut.
    std::vector<std::uint8_t> payload(70000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    Command write = lib::MakeCommand(lib::OP_WRITE_ECHO);
    write.dataLength = static_cast<std::uint32_t>(payload.size());
    ASSERT_EQ(RunCommand(2, write, payload.data(), nullptr), 1);
    EXPECT_EQ(unit.exchanges().at(0).dataOut, payload);
}

TEST_F(ExchangeTest, NoDataPhaseWhenTheLengthIsZero) {
    WirePeer& unit = openUnit(1);
    Command block = lib::MakeCommand(lib::OP_READ_ECHO);
    // The direction flag alone must not start a read: with the length at zero the buffer keeps its
    // 1.
    block.flags = lib::kFlagDataFromUnit;
    std::uint8_t data[4] = {1, 2, 3, 4};
    StatusBlock status{};
    ASSERT_EQ(RunCommand(1, block, data, &status), 1);
    // A second command is answered at once: nothing was left on the wire.
    Command probe = lib::MakeCommand(lib::OP_PROBE);
    ASSERT_EQ(RunCommand(1, probe, nullptr, nullptr), 1);
    EXPECT_EQ(unit.exchanges().size(), 2u);
    EXPECT_EQ(data[0], 1);
}

TEST_F(ExchangeTest, TheStatusByteDecidesAndIsRecordedUnchanged) {
    WirePeer& unit = openUnit(4);
    Block noisy{};
    noisy.fill(0xFF);
    // Byte 12 is the status. With every other byte 0xFF, success shows that nothing else in the
    // block is judged.
    noisy[12] = 0;
    struct Case {
        Reply reply;
        int result;
        std::int32_t code;
    };
    Reply bad;
    bad.status = 7;
    Reply high;
    high.status = 200;
    Reply good;
    good.statusBlock = &noisy;
    // The order matters: the good case expects the 200 left by the case before it. That 200 also
    // shows the status byte is widened unsigned, not to -56.
    for (const Case& c : {Case{bad, 0, 7}, Case{high, 0, 200}, Case{good, 1, 200}}) {
        unit.respond([&](const RecordedExchange&) { return c.reply; });
        Command block = lib::MakeCommand(lib::OP_PEEKB);
        StatusBlock status{};
        EXPECT_EQ(RunCommand(4, block, nullptr, &status), c.result);
        EXPECT_EQ(BrvxGetLastError(4), c.code);  // a success leaves the last code in place
    }
}

TEST_F(ExchangeTest, AFailedStatusReadRecordsSystemError) {
    WirePeer& unit = openUnit(6);
    unit.respond([](const RecordedExchange&) {
        Reply reply;
        reply.breakAt = Reply::Break::BeforeStatus;
        return reply;
    });
    Command block = lib::MakeCommand(lib::OP_WRITE_ECHO);
    block.dataLength = 3;
    std::uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(RunCommand(6, block, data, nullptr), 0);
    EXPECT_EQ(BrvxGetLastError(6), BRVX_SYSTEM_ERROR);
    EXPECT_EQ(unit.exchanges().at(0).dataOut.size(), 3u);  // command and data went through
}

TEST_F(ExchangeTest, BadNumbersAndClosedDevicesSendNothing) {
    WirePeer& unit = openUnit(5);
    Command block = lib::MakeCommand(lib::OP_PROBE);
    // The low byte of 0x0105 is 5, so a number cut to eight bits would reach the open unit. The
    // error is filed under 0xFFFF and unit 5 keeps its zero.
    EXPECT_EQ(RunCommand(0x0105, block, nullptr, nullptr), 0);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_INVALID_DEVICE);
    EXPECT_EQ(BrvxGetLastError(5), 0);

    // The peer stays alive, so its empty record proves that nothing was sent.
    ASSERT_TRUE(lib::SlotOf(5).deviceHandle.close());
    EXPECT_EQ(RunCommand(5, block, nullptr, nullptr), 0);
    EXPECT_EQ(BrvxGetLastError(5), BRVX_INVALID_DEVICE);
    EXPECT_TRUE(unit.exchanges().empty());
}

TEST_F(ExchangeTest, AGoneUnitFailsTheTransferWithSystemError) {
    // The peer is owned here so that it can be destroyed while the slot's handle is still open.
    // The call then fails in the transfer, not at the check for a closed device.
    auto unit = std::make_unique<WirePeer>(3);
    ASSERT_TRUE(lib::SlotOf(3).deviceHandle.open(lib::SlotOf(3).devicePath.data()));
    unit.reset();
    Command block = lib::MakeCommand(lib::OP_PROBE);
    EXPECT_EQ(RunCommand(3, block, nullptr, nullptr), 0);
    EXPECT_EQ(BrvxGetLastError(3), BRVX_SYSTEM_ERROR);
}

}  // namespace
}  // namespace brvx::test
