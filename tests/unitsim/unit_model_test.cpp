#include "unit_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace brvx::sim {
namespace {

class UnitModelTest : public ::testing::Test {
  protected:
    UnitAnswer run(std::uint8_t opcode,
                   std::initializer_list<std::pair<unsigned, std::uint8_t>> params = {},
                   std::vector<std::uint8_t> out = {}, std::uint32_t inLength = 0,
                   unsigned caller = kDirectCaller) {
        UnitCommand command;
        command.opcode = opcode;
        command.dataLength = inLength ? inLength : static_cast<std::uint32_t>(out.size());
        command.flags = inLength ? 0x80 : 0;
        for (auto [offset, value] : params) command.parameters[offset - 15] = value;
        in.assign(inLength, 0);
        return unit->execute(command, out, in, caller);
    }
    std::uint8_t statusOf(unsigned caller) { return run(0x97, {}, {}, 0, caller).value; }
    std::uint8_t eventOf(unsigned caller, std::uint8_t port) {
        return run(0x98, {{15, port}}, {}, 0, caller).value;
    }
    UnitAnswer poke(std::uint8_t address, std::uint8_t value) {
        return run(0x22, {{15, address}, {16, value}});
    }
    UnitAnswer peek(std::uint8_t address) { return run(0x20, {{15, address}}); }
    void setFilter(std::uint8_t interval, std::uint8_t count) {
        run(0x91, {{15, count}});
        run(0x90, {{15, interval}});
        run(0x92);
    }
    void setTrigger(unsigned port, std::uint8_t mode, std::uint8_t mask, std::uint8_t data,
                    unsigned caller = kDirectCaller) {
        ASSERT_EQ(
            run(0x95, {{15, std::uint8_t(port)}, {16, mode}, {17, mask}, {18, data}}, {}, 0, caller)
                .status,
            0);
    }

    ManualClock clock;
    std::unique_ptr<UnitModel> unit = std::make_unique<UnitModel>(9, clock);
    std::vector<std::uint8_t> in;
};

TEST_F(UnitModelTest, RegistersReadAndWriteAsDocumented) {
    EXPECT_EQ(poke(2, 0x5A).status, 0);
    EXPECT_EQ(peek(2).value, 0x5A);  // an output port reads its latch
    EXPECT_EQ(poke(16, 0x05).status, 0);
    EXPECT_EQ(peek(16).value, 0x05);
    EXPECT_EQ(poke(0, 0x11).status, kStatusBadDirection);  // PA is now an input
    EXPECT_EQ(peek(17).value, kUnitType);
    EXPECT_EQ(peek(18).value, 9);  // the switch holds the unit's number
    EXPECT_EQ(poke(17, 3).status, kStatusReadOnly);
    EXPECT_EQ(poke(18, 3).status, kStatusReadOnly);
    EXPECT_EQ(poke(0x40, 0xC3).status, 0);
    EXPECT_EQ(peek(0x40).value, 0xC3);
    EXPECT_EQ(peek(0x41).value, 0);
}

TEST_F(UnitModelTest, IdentificationRecordIsBigEndianWithFixedWidthTexts) {
    ASSERT_EQ(run(0x12, {}, {}, 36).status, 0);
    std::vector<std::uint8_t> expected = {0, 24, 0, 24, 0x00, 0x10, 0x00, 0x00};
    for (char c : std::string("BREVONIXSIM-DIO6X8      1.00")) expected.push_back(std::uint8_t(c));
    EXPECT_EQ(in, expected);
}

TEST_F(UnitModelTest, BufferTransfersCheckWidthAlignmentAndBounds) {
    struct Case {
        std::uint8_t width;
        std::uint32_t address;
        std::uint32_t length;
        std::uint8_t status;
    };
    for (Case c : {Case{3, 0, 4, kStatusBadWidth}, Case{1, 1, 2, kStatusMisaligned},
                   Case{2, 0, 6, kStatusMisaligned}, Case{2, 4, 8, 0}, Case{0, 7, 3, 0},
                   Case{0, kBufferSize - 2, 4, kStatusOutOfRange}, Case{0, kBufferSize, 0, 0},
                   Case{0, 0xFFFFFFF0u, 32, kStatusOutOfRange}}) {
        auto address = [&](unsigned i) { return std::uint8_t(c.address >> (24 - 8 * i)); };
        std::vector<std::uint8_t> data(c.length, 0x77);
        auto answer = run(
            0x3B,
            {{15, c.width}, {16, address(0)}, {17, address(1)}, {18, address(2)}, {19, address(3)}},
            data);
        EXPECT_EQ(answer.status, c.status) << int(c.width) << " " << c.address << " " << c.length;
    }
    std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(run(0x3B, {{15, 2}, {18, 0x01}}, data).status, 0);  // address 0x100
    ASSERT_EQ(run(0x3C, {{15, 0}, {18, 0x01}, {19, 0x02}}, {}, 4).status, 0);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{3, 4, 5, 6}));
}

TEST_F(UnitModelTest, EchoGivesBackWhatWasWritten) {
    ASSERT_EQ(run(0xFD, {}, {9, 8, 7}).status, 0);
    ASSERT_EQ(run(0xFE, {}, {}, 5).status, 0);
    EXPECT_EQ(in, (std::vector<std::uint8_t>{9, 8, 7, 0, 0}));
}

TEST_F(UnitModelTest, WatchdogExpiryDrivesTheTimeOverValuesOfOutputPorts) {
    poke(16, 0x01);  // PA input, the rest outputs
    poke(1, 0x11);
    run(0x86, {{15, 1}, {17, 0xB1}});  // PB's time-over value sits in byte 16 + 1
    run(0x86, {{15, 0}, {16, 0xA0}});
    run(0x82, {{15, 3}});  // 504 ms
    EXPECT_EQ(run(0x88).value, 0x00) << "not running before the follow-up command";
    run(0x83);
    EXPECT_EQ(run(0x88).value, 0x01);
    clock.advanceMillis(400);
    run(0x85);  // reset restarts the count
    clock.advanceMillis(503);
    EXPECT_EQ(peek(1).value, 0x11);
    clock.advanceMillis(1);
    EXPECT_EQ(peek(1).value, 0xB1);
    EXPECT_EQ(unit->outputLatch(0), 0) << "input ports keep their latch";
    EXPECT_EQ(run(0x88).value, 0x02);
    run(0x82, {{15, 0}});
    run(0x83);
    EXPECT_EQ(run(0x88).value, 0x00);
    EXPECT_EQ(run(0x82, {{15, 6}}).status, kStatusBadParameter);
}

TEST_F(UnitModelTest, WithTheFilterOffInputsFollowTheirPinsAtOnce) {
    poke(16, 0x04);  // PC input; the filter is off at power-on
    setTrigger(2, 1, 0xFF, 0);
    unit->driveInput(2, 0x33);
    EXPECT_EQ(peek(2).value, 0x33) << "no time has passed";
    EXPECT_EQ(run(0x97).value, 0x04) << "the change was evaluated for the trigger at once";
    EXPECT_EQ(run(0x98, {{15, 2}}).value, 0x33);
    unit->driveInput(2, 0x34);
    unit->driveInput(2, 0x35);
    EXPECT_EQ(run(0x98, {{15, 2}}).value, 0x35) << "each change is a hit; the latest is latched";

    setFilter(5, 20);  // 403 ms to accept
    unit->driveInput(2, 0x77);
    clock.advanceMillis(10);
    EXPECT_EQ(peek(2).value, 0x35);
    setFilter(0, 0);  // turning the filter off accepts the pending change at once
    EXPECT_EQ(peek(2).value, 0x77);
    EXPECT_EQ(run(0x97).value, 0x04);
}

TEST_F(UnitModelTest, FilterAcceptsAChangeAfterCountSamplesAndDropsShorterGlitches) {
    poke(16, 0x04);   // PC input
    setFilter(1, 3);  // 3 samples of 1260 us
    unit->driveInput(2, 0x33);
    clock.advanceMicros(3779);
    EXPECT_EQ(peek(2).value, 0);
    clock.advanceMicros(1);
    EXPECT_EQ(peek(2).value, 0x33);
    unit->driveInput(2, 0x44);  // a glitch shorter than the window...
    clock.advanceMicros(2000);
    unit->driveInput(2, 0x33);  // ...is gone before it is accepted
    clock.advanceMicros(10000);
    EXPECT_EQ(peek(2).value, 0x33);
    setFilter(5, 0);  // count 0 acts as one sample of 20160 us
    unit->driveInput(2, 0x01);
    clock.advanceMicros(20159);
    EXPECT_EQ(peek(2).value, 0x33);
    clock.advanceMicros(1);
    EXPECT_EQ(peek(2).value, 0x01);
}

TEST_F(UnitModelTest, EachTriggerModeFlagsItsPortAndLatchesTheValue) {
    struct Case {
        const char* name;
        std::uint8_t mode, mask, data;
        std::vector<std::uint8_t> inputs;
        std::vector<int> hitAfter;  // indexes of inputs after which the port is flagged
    };
    std::vector<Case> cases = {
        {"NON never", 0, 0xFF, 0xFF, {0x01, 0xFF}, {}},
        {"ALT on any masked change", 1, 0x0F, 0, {0x10, 0x11, 0x31, 0x30}, {1, 3}},
        {"AND when all masked bits match", 2, 0x03, 0x03, {0x01, 0x03, 0x07, 0x00, 0x0B}, {1, 4}},
        {"OR when any masked bit matches", 3, 0x03, 0x00, {0x03, 0x01, 0x00, 0x02}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit = std::make_unique<UnitModel>(0, clock);
        poke(16, 0x20);  // PF input
        setFilter(1, 1);
        setTrigger(5, c.mode, c.mask, c.data);
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            unit->driveInput(5, c.inputs[i]);
            clock.advanceMillis(2);
            bool expected =
                std::find(c.hitAfter.begin(), c.hitAfter.end(), int(i)) != c.hitAfter.end();
            std::uint8_t status = run(0x97).value;
            EXPECT_EQ(status == 0x20, expected) << "after input " << i;
            if (status & 0x20) {
                EXPECT_EQ(run(0x98, {{15, 5}}).value, c.inputs[i]);
                EXPECT_EQ(run(0x97).value, 0) << "reading the event clears the flag";
            }
        }
    }
}

// Each connection has its own conditions and its own hits: nothing one connection sets, fetches
// or leaves behind changes what another sees.
TEST_F(UnitModelTest, EachConnectionHasItsOwnConditionsAndHits) {
    poke(16, 0x01);  // PA input, filter off
    unit->attach(1);
    unit->attach(2);
    setTrigger(0, 1, 0xFF, 0, 1);     // connection 1: ALT on every bit
    setTrigger(0, 2, 0x0F, 0x03, 2);  // connection 2: AND, low bits 0011
    unit->driveInput(0, 0x11);
    EXPECT_EQ(statusOf(1), 0x01);
    EXPECT_EQ(statusOf(2), 0x00) << "not connection 2's hit";
    EXPECT_EQ(statusOf(kDirectCaller), 0x00) << "the direct caller set no condition";
    unit->driveInput(0, 0x13);
    EXPECT_EQ(statusOf(2), 0x01);
    EXPECT_EQ(eventOf(1, 0), 0x13) << "the latest hit's value";
    EXPECT_EQ(statusOf(1), 0x00) << "fetched on connection 1";
    EXPECT_EQ(statusOf(2), 0x01) << "still flagged on connection 2";

    unit->driveInput(0, 0x23);  // ALT hit for 1; 2's low bits still match: no AND hit
    EXPECT_EQ(statusOf(1), 0x01);
    setTrigger(0, 0, 0, 0, 1);  // connection 1 gives its condition up
    EXPECT_EQ(statusOf(1), 0x00) << "its own flag cleared";
    EXPECT_EQ(statusOf(2), 0x01) << "another connection's flag untouched";
    EXPECT_EQ(eventOf(2, 0), 0x13);
    unit->driveInput(0, 0x20);
    unit->driveInput(0, 0x23);
    EXPECT_EQ(statusOf(1), 0x00) << "NON: no hit";
    EXPECT_EQ(eventOf(2, 0), 0x23) << "connection 2's condition still holds";

    unit->attach(3);
    EXPECT_EQ(statusOf(3), 0x00);
    unit->driveInput(0, 0x24);
    EXPECT_EQ(statusOf(3), 0x00) << "a new connection starts without conditions";
    setTrigger(0, 1, 0xFF, 0, 3);
    unit->driveInput(0, 0x25);
    EXPECT_EQ(eventOf(3, 0), 0x25);

    unit->detach(2);
    EXPECT_EQ(statusOf(2), 0x00) << "a detached connection has nothing";
    unit->attach(2);  // the number used again: a fresh connection, its old condition gone
    unit->driveInput(0, 0x20);
    unit->driveInput(0, 0x23);  // would be an AND hit under the old condition
    EXPECT_EQ(statusOf(2), 0x00);
    EXPECT_EQ(statusOf(3), 0x01) << "connection 3 saw both changes";
}

// Every byte is tried as an opcode: the commands the unit knows (written by hand, as the wire
// carries them) are carried out, every other byte is answered "unknown command" and takes no data.
// A command added to the protocol shows up here until the unit carries it out and this list has it.
TEST_F(UnitModelTest, EveryByteThatNamesNoCommandIsAnUnknownCommand) {
    const std::vector<std::uint8_t> known = {0x00, 0x12, 0x20, 0x22, 0x3B, 0x3C, 0x80, 0x81,
                                             0x82, 0x83, 0x85, 0x86, 0x87, 0x88, 0x90, 0x91,
                                             0x92, 0x95, 0x97, 0x98, 0xFD, 0xFE};
    for (unsigned byte = 0; byte <= 0xFF; ++byte) {
        auto opcode = static_cast<std::uint8_t>(byte);
        bool isKnown = std::find(known.begin(), known.end(), opcode) != known.end();
        EXPECT_EQ(run(opcode).status == kStatusUnknownCommand, !isKnown) << "opcode " << byte;
        if (!isKnown) {
            EXPECT_EQ(UnitModel::dataLimit(opcode), 0u) << "opcode " << byte;
        }
    }
}

TEST_F(UnitModelTest, MalformedCommandsAreRefusedWithAStatus) {
    EXPECT_EQ(run(0x55).status, kStatusUnknownCommand);
    UnitCommand backwards;  // a write whose data phase claims to come from the unit
    backwards.opcode = 0x3B;
    backwards.flags = 0x80;
    backwards.dataLength = 8;
    std::vector<std::uint8_t> none, eight(8);
    EXPECT_EQ(unit->execute(backwards, none, eight).status, kStatusBadLength);
    backwards.opcode = 0xFE;  // a read whose data phase claims to go to the unit
    backwards.flags = 0;
    EXPECT_EQ(unit->execute(backwards, eight, none).status, kStatusBadLength);
    EXPECT_EQ(run(0x20, {{15, 1}}, {1, 2}).status, kStatusBadLength);
    EXPECT_EQ(run(0x95, {{15, 7}}).status, kStatusBadParameter);
    EXPECT_EQ(run(0x95, {{15, 0}, {16, 4}}).status, kStatusBadParameter);
    EXPECT_EQ(run(0x98, {{15, 6}}).status, kStatusBadParameter);
    EXPECT_EQ(run(0x86, {{15, 6}}).status, kStatusBadParameter);
    EXPECT_EQ(run(0x90, {{15, 6}}).status, kStatusBadParameter);
    for (std::uint8_t op : {0x00, 0x87, 0x80, 0x81, 0x92, 0x83}) EXPECT_EQ(run(op).status, 0);
}

}  // namespace
}  // namespace brvx::sim
