/*
 * Runs the library's public calls and compares three things: the command bytes that reach the
 * unit, the error code left behind, and what is written through the caller's pointers. The
 * CommandsTest cases share simulated unit 3, opened in SetUp, and read its wire log; clearing the
 * log before a call ties the entries that follow to that call. The last test needs reply bytes of
 * its own choosing, so it attaches the library itself and answers from a scripted WirePeer.
 */
#include <array>
#include <functional>

#include "device_fixture.h"
#include "errors.h"

namespace brvx::test {
namespace {

class CommandsTest : public DeviceTest {
  protected:
    void SetUp() override {
        // The base class attaches the library, which has to happen before BrvxCreate.
        DeviceTest::SetUp();
        ASSERT_TRUE(units.plug(3));
        std::uint16_t device = 3;
        ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
        // Whatever the opening sent is dropped here, so the tests start from an empty log.
        units.clearWireLog(3);
    }
};

// The argument checks come before any look at the device: a bad pointer on device 16 still gives
// 5, and a bad port 6.
TEST_F(CommandsTest, ArgumentErrorsAreRecordedWhereTheNumberPointsAndSendNothing) {
    struct Case {
        const char* call;
        std::function<int(std::uint32_t)> run;
        std::int32_t code;
    };
    std::uint8_t byte = 0;
    std::uint8_t buffer[16] = {};
    // The cases pin down the order of checks where two arguments are bad: InPort looks at the
    // pointer first (5 for port 9 with null), ReadFilterData at the port first (6 for port 6 with
    // null). A null buffer is refused even for length 0. Width 1 refuses the odd address 1; width
    // 2 refuses address 2 and length 6, neither a multiple of 4.
    std::vector<Case> cases = {
        {"GetDevInfo null", [](auto d) { return BrvxGetDevInfo(d, nullptr); }, 5},
        {"GetUnitType null", [](auto d) { return BrvxGetUnitType(d, nullptr); }, 5},
        {"GetSwitchValue null", [](auto d) { return BrvxGetSwitchValue(d, nullptr); }, 5},
        {"GetDirections null", [](auto d) { return BrvxGetDirections(d, nullptr); }, 5},
        {"InPort null, port 9", [](auto d) { return BrvxInPort(d, 9, nullptr); }, 5},
        {"InPort port 6", [&](auto d) { return BrvxInPort(d, 6, &byte); }, 6},
        {"InPort port ~0", [&](auto d) { return BrvxInPort(d, 0xFFFFFFFF, &byte); }, 6},
        {"OutPort port 6", [](auto d) { return BrvxOutPort(d, 6, 1); }, 6},
        {"OutPort port ~0", [](auto d) { return BrvxOutPort(d, 0xFFFFFFFF, 1); }, 6},
        {"peekb null", [](auto d) { return brvx_peekb(d, 0, nullptr); }, 5},
        {"read_buff null, length 0", [](auto d) { return brvx_read_buff(d, 0, 0, nullptr, 0); }, 5},
        {"read_buff width 3", [&](auto d) { return brvx_read_buff(d, 0, 8, buffer, 3); }, 5},
        {"read_buff width 1, odd address",
         [&](auto d) { return brvx_read_buff(d, 1, 2, buffer, 1); }, 5},
        {"read_buff width 2, length 6", [&](auto d) { return brvx_read_buff(d, 0, 6, buffer, 2); },
         5},
        {"write_buff null", [](auto d) { return brvx_write_buff(d, 0, 4, nullptr, 0); }, 5},
        {"write_buff width 2, address 2",
         [&](auto d) { return brvx_write_buff(d, 2, 4, buffer, 2); }, 5},
        {"read_echo null", [](auto d) { return brvx_read_echo(d, 4, nullptr); }, 5},
        {"write_echo null", [](auto d) { return brvx_write_echo(d, 4, nullptr); }, 5},
        {"SetWdt cycle 6", [](auto d) { return BrvxSetWdt(d, 6); }, 5},
        {"SetDefaultOutput port 6", [](auto d) { return BrvxSetDefaultOutput(d, 6, 1); }, 6},
        {"GetWdtStatus null", [](auto d) { return BrvxGetWdtStatus(d, nullptr); }, 5},
        {"SetTrgCond null", [](auto d) { return BrvxSetTrgCond(d, 0, nullptr); }, 5},
        {"ReadFilterData port 6, null", [](auto d) { return BrvxReadFilterData(d, 6, nullptr); },
         6},
        {"ReadFilterData null", [](auto d) { return BrvxReadFilterData(d, 0, nullptr); }, 5},
    };
    for (std::uint32_t device : {3u, 16u, 0xFFFFu, 0x10003u}) {
        for (const Case& c : cases) {
            // 99 is a marker: a call that failed without recording a code would leave it in place,
            // instead of passing on the code of the case before.
            lib::RecordError(device, 99);
            EXPECT_EQ(c.run(device), 0) << c.call << " on " << device;
            EXPECT_EQ(BrvxGetLastError(device), c.code) << c.call << " on " << device;
        }
    }
    // 0x10003 cut to 16 bits is 3, so both numbers read the same slot.
    EXPECT_EQ(BrvxGetLastError(3), BrvxGetLastError(0x10003));
    EXPECT_TRUE(units.wireLog(3).empty());
}

// Params left out of a braces list are zero, so the comparison also requires unused parameter
// bytes to go out as zero.
TEST_F(CommandsTest, EveryCommandGoesOutWithItsOpcodeParametersAndDataPhase) {
    using Params = std::array<std::uint8_t, 9>;  // bytes 15 to 23
    struct Case {
        const char* call;
        std::function<void()> run;
        std::uint8_t opcode;
        Params params;
        std::uint32_t length;
        std::uint8_t flags;
    };
    std::uint8_t byte;
    std::uint32_t word;
    std::uint8_t buffer[64] = {};
    BrvxDevInfo info;
    BrvxTrgCond condition{2, 0x0F, 0x05};
    // Values wider than their byte are cut to the low one: 0x1A5 goes out as 0xA5 and port 0x107
    // as 7. Directions, unit type and switch are read like peekb, at addresses 16, 17 and 18. The
    // buffer calls send the width and then the address, high byte first: 0x00010204 becomes 00 01
    // 02 04. SetDefaultOutput puts its value at parameter 1 plus the port: index 1 for PA, index 6
    // for PF.
    std::vector<Case> cases = {
        {"peekb", [&] { brvx_peekb(3, 0x1FF, &byte); }, 0x20, {0xFF}, 0, 0},
        {"pokeb", [&] { brvx_pokeb(3, 0x140, 0x1A5); }, 0x22, {0x40, 0xA5}, 0, 0},
        {"SetDirections 0x1FF", [&] { BrvxSetDirections(3, 0x1FF); }, 0x22, {16, 0xFF}, 0, 0},
        {"GetDirections", [&] { BrvxGetDirections(3, &word); }, 0x20, {16}, 0, 0},
        {"GetUnitType", [&] { BrvxGetUnitType(3, &word); }, 0x20, {17}, 0, 0},
        {"GetSwitchValue", [&] { BrvxGetSwitchValue(3, &word); }, 0x20, {18}, 0, 0},
        {"InPort", [&] { BrvxInPort(3, 2, &byte); }, 0x20, {2}, 0, 0},
        {"OutPort", [&] { BrvxOutPort(3, 1, 0x1C3); }, 0x22, {1, 0xC3}, 0, 0},
        {"GetDevInfo", [&] { BrvxGetDevInfo(3, &info); }, 0x12, {}, 36, 0x80},
        {"read_buff",
         [&] { brvx_read_buff(3, 0x00010204, 8, buffer, 2); },
         0x3C,
         {2, 0x00, 0x01, 0x02, 0x04},
         8,
         0x80},
        {"write_buff",
         [&] { brvx_write_buff(3, 0x100, 6, buffer, 1); },
         0x3B,
         {1, 0, 0, 1, 0},
         6,
         0},
        {"read_buff length 0", [&] { brvx_read_buff(3, 0, 0, buffer, 0); }, 0x3C, {}, 0, 0x80},
        {"read_echo", [&] { brvx_read_echo(3, 5, buffer); }, 0xFE, {}, 5, 0x80},
        {"write_echo", [&] { brvx_write_echo(3, 4, buffer); }, 0xFD, {}, 4, 0},
        {"ResetWdt", [&] { BrvxResetWdt(3); }, 0x85, {}, 0, 0},
        {"SetDefaultOutput PA", [&] { BrvxSetDefaultOutput(3, 0, 0x11); }, 0x86, {0, 0x11}, 0, 0},
        {"SetDefaultOutput PF",
         [&] { BrvxSetDefaultOutput(3, 5, 0x22); },
         0x86,
         {5, 0, 0, 0, 0, 0, 0x22},
         0,
         0},
        {"GetWdtStatus", [&] { BrvxGetWdtStatus(3, &byte); }, 0x88, {}, 0, 0},
        {"SetTrgCond port 7",
         [&] { BrvxSetTrgCond(3, 0x107, &condition); },
         0x95,
         {7, 2, 0x0F, 0x05},
         0,
         0},
    };
    for (const Case& c : cases) {
        units.clearWireLog(3);
        // The return value is dropped; this test compares what went out, not how the call ended.
        c.run();
        auto log = units.wireLog(3);
        ASSERT_EQ(log.size(), 1u) << c.call;
        const auto& sent = log[0].command;
        EXPECT_EQ(sent[14], c.opcode) << c.call;
        EXPECT_TRUE(std::equal(c.params.begin(), c.params.end(), sent.begin() + 15)) << c.call;
        // The length travels high byte first. The cast keeps the shift by 24 out of the sign bit
        // of int.
        std::uint32_t length =
            std::uint32_t(sent[8]) << 24 | sent[9] << 16 | sent[10] << 8 | sent[11];
        EXPECT_EQ(length, c.length) << c.call;
        EXPECT_EQ(sent[12], c.flags) << c.call;
        EXPECT_EQ(sent[13], 3) << c.call;
        // A command that fetches data states its length but sends none: GetDevInfo asks for 36
        // bytes and its dataOut is empty.
        EXPECT_EQ(log[0].dataOut.size(), c.flags ? 0u : c.length) << c.call;
    }
}

TEST_F(CommandsTest, MultiCommandSequencesStopWhereThePartsSay) {
    ASSERT_EQ(BrvxSetWdt(3, 0), 1);
    auto log = units.wireLog(3);
    ASSERT_EQ(opcodes(3), (std::vector<std::uint8_t>{0x82, 0x83}));
    EXPECT_EQ(log[0].command[15], 0);

    units.clearWireLog(3);
    // One refusal of the first command. Its status 0x40 becomes the call's error code unchanged,
    // and 0x83 is not sent after it.
    sim::Fault refuse;
    refuse.opcode = 0x82;
    refuse.status = 0x40;
    refuse.remaining = 1;
    units.addFault(3, refuse);
    EXPECT_EQ(BrvxSetWdt(3, 2), 0);
    EXPECT_EQ(BrvxGetLastError(3), 0x40);
    EXPECT_EQ(opcodes(3), (std::vector<std::uint8_t>{0x82}));

    units.clearWireLog(3);
    EXPECT_EQ(BrvxSetFilter(3, 6, 200), 0);
    EXPECT_EQ(BrvxGetLastError(3), BRVX_INVALID_ARGUMENT);
    EXPECT_EQ(opcodes(3), (std::vector<std::uint8_t>{}));  // refused before the count goes out

    units.clearWireLog(3);
    ASSERT_EQ(BrvxSetFilter(3, 2, 7), 1);
    log = units.wireLog(3);
    // The third argument goes out first, under 0x91, then the second under 0x90; 0x92 closes the
    // sequence.
    ASSERT_EQ(opcodes(3), (std::vector<std::uint8_t>{0x91, 0x90, 0x92}));
    EXPECT_EQ(log[0].command[15], 7);
    EXPECT_EQ(log[1].command[15], 2);

    units.clearWireLog(3);
    // 0x77 shows that a failing call overwrites the caller's byte with 0. No condition was set for
    // port 4, so the call ends after 0x97.
    std::uint8_t data = 0x77;
    EXPECT_EQ(BrvxReadFilterData(3, 4, &data), 0);
    EXPECT_EQ(BrvxGetLastError(3), BRVX_INVALID_ARGUMENT);
    EXPECT_EQ(data, 0);
    EXPECT_EQ(opcodes(3), (std::vector<std::uint8_t>{0x97}));

    data = 0x77;
    EXPECT_EQ(BrvxReadFilterData(9, 0, &data), 0);  // never opened
    EXPECT_EQ(BrvxGetLastError(9), BRVX_DATA_NOT_ACCORD);
    EXPECT_EQ(data, 0);
}

TEST_F(CommandsTest, RepliesAreWidenedAndWrittenExactlyWhereThePartsSay) {
    // All bits are set beforehand, so a reply byte of 0x01 must clear the upper 24 to pass. Device
    // 7 is not plugged in, and there the failing call must store 0.
    std::uint32_t word = 0xFFFFFFFF;
    EXPECT_EQ(BrvxGetUnitType(3, &word), 1);
    EXPECT_EQ(word, 0x01u);
    word = 0xFFFFFFFF;
    EXPECT_EQ(BrvxGetUnitType(7, &word), 0);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(BrvxGetLastError(7), BRVX_INVALID_DEVICE);

    std::uint8_t status = 0x77;
    EXPECT_EQ(BrvxGetWdtStatus(7, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(BrvxGetLastError(7), BRVX_INVALID_DEVICE);

    ASSERT_EQ(BrvxOutPort(3, 4, 0x5A), 1);
    // The bytes on both sides of bytes[1] would show a write wider than one byte.
    std::uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(BrvxInPort(3, 4, &bytes[1]), 1);
    EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}),
              (std::array<std::uint8_t, 4>{0xEE, 0x5A, 0xEE, 0xEE}));

    // Bit 4 (0x10) turns port 4 into an input, after which writing to it is refused.
    ASSERT_EQ(BrvxSetDirections(3, 0x10), 1);
    EXPECT_EQ(BrvxOutPort(3, 4, 0x01), 0);
    EXPECT_EQ(BrvxGetLastError(3), BRVX_BAD_DIRECTION);
}

TEST(CommandReplies, TheIdentificationRecordAndQueriesComeBackInHostOrder) {
    testNamespace();
    ASSERT_TRUE(lib::LibraryAttach(nullptr));
    {
        // The inner block ends the peer before the library is detached.
        WirePeer unit(2);
        unit.respond([](const RecordedExchange& exchange) {
            Reply reply;
            if (exchange.opcode() == 0x12) {
                // Numbers arrive high byte first: 01 02 is 0x0102 and 00 00 10 00 is 4096. These 8
                // bytes and 28 of text make the 36 that BrvxGetDevInfo asks for.
                reply.dataIn = {0x00, 0x18, 0x01, 0x02, 0x00, 0x00, 0x10, 0x00};
                for (char c : std::string("VENDOR..DEVICE-TEXT-16..V1.2"))
                    reply.dataIn.push_back(std::uint8_t(c));
            }
            if (exchange.opcode() == 0x20) reply.value = 0xA5;
            return reply;
        });
        std::uint16_t device = 2;
        ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
        BrvxDevInfo info;
        ASSERT_EQ(BrvxGetDevInfo(2, &info), 1);
        EXPECT_EQ(info.cbCdb, 0x18);
        EXPECT_EQ(info.cbSdb, 0x0102);
        EXPECT_EQ(info.cbBuff, 4096u);
        // The lengths are given because the texts fill their 8, 16 and 4 bytes without a closing
        // zero.
        EXPECT_EQ(std::string(info.sVen, 8), "VENDOR..");
        EXPECT_EQ(std::string(info.sDev, 16), "DEVICE-TEXT-16..");
        EXPECT_EQ(std::string(info.sVer, 4), "V1.2");
        std::uint32_t word = 0xFFFFFFFF;
        ASSERT_EQ(BrvxGetSwitchValue(2, &word), 1);
        EXPECT_EQ(word, 0x000000A5u);
        BrvxClose(2);
    }
    lib::LibraryDetach();
}

}  // namespace
}  // namespace brvx::test
