// The dialog clicked as an operator would, with the real library and simulated units.
#include <QCheckBox>

#include "brevonix/platform/clock.h"
#include "console_fixture.h"
#include "unit_server.h"
#include "waiting.h"
#include "wire_peer.h"

namespace console::test {
namespace {

// Drives the dialog by mouse clicks and checks three things against each other: the text a click
// adds to the log, the commands that reached the simulated unit, and the state of the controls.
// SetUp plugs in units 0 and 1 and opens the library, so each test starts with no unit created
// yet. Trigger hits and timeouts arrive later, so tests that need them run the event loop through
// loggedUntil or runEventsFor before they look.
class HandlersTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // A failed ASSERT in SetUp keeps the test body from running, so no test clicks through a
        // half-made setup.
        ASSERT_TRUE(units.plug(0));
        ASSERT_TRUE(units.plug(1));
        ASSERT_EQ(click(kDllOpenButton), "DllOpen succeeded.\n\n");
    }
    // Picks the records with one opcode out of the unit's wire log and returns copies in log
    // order: back() is the latest such command, size() how many were sent since the unit was
    // plugged in.
    std::vector<brvx::sim::WireRecord> sent(unsigned device, std::uint8_t opcode) {
        std::vector<brvx::sim::WireRecord> matching;
        for (const auto& record : units.wireLog(device))
            if (record.opcode() == opcode) matching.push_back(record);
        return matching;
    }
    void waitForPolls(unsigned device) {
        // Returns as soon as one poll, opcode 0x97, is in the log. Older polls count too, so it
        // shows only that polling began at some time.
        brvx::test::WaitUntil([&] { return !sent(device, 0x97).empty(); });
    }
    // What the log gains until it holds `line`, running the event loop for at most 30 s (a hang).
    std::string loggedUntil(const std::string& line) {
        // The search starts at the present end of the log, so an equal line from earlier does not
        // match; a line logged before the call is not found either, and the wait then runs to its
        // limit.
        std::size_t before = log().size();
        for (int waited = 0; waited < 30000 && log().find(line, before) == std::string::npos;
             waited += 5) {
            QApplication::processEvents();
            brvx::platform::SleepMs(5);
        }
        // One more pass takes in what is still queued, so an unexpected extra line shows up in the
        // returned text.
        QApplication::processEvents();
        return log().substr(before);
    }
    // Handles events in 5 ms steps, 40 of them for 200 ms. The sleeps come on top of the time the
    // events take, so it lasts at least as long as asked.
    void runEventsFor(int milliseconds) {
        for (int waited = 0; waited < milliseconds; waited += 5) {
            QApplication::processEvents();
            brvx::platform::SleepMs(5);
        }
        QApplication::processEvents();
    }

    // Declared before units because members are built in this order and units is constructed with
    // the clock.
    brvx::sim::SteadyClock clock;
    brvx::sim::UnitServer units{brvx::test::testNamespace(), clock};
};

TEST_F(HandlersTest, CreateWithAndWithoutEventsAndWhileOpen) {
    EXPECT_EQ(click(kCreateButton), "Create 65535 succeeded.\n Device # is 0.\n\n");
    // Absence can't be waited for, so the test allows 40 ms in which a poll could have shown up.
    brvx::platform::SleepMs(40);
    EXPECT_TRUE(sent(0, 0x97).empty()) << "no window, no event thread";
    EXPECT_FALSE(enabled(kEventEnableBox));

    // Create while open: the unit is closed first and the next opens without events.
    dialog->Item<QCheckBox>(kEventEnableBox)->setEnabled(true);
    // Create has disabled the box, and a disabled box ignores clicks; that is why the test enables
    // it by hand first.
    click(kEventEnableBox);
    EXPECT_EQ(
        click(kCreateButton),
        "Close 0 succeeded.\n Device#=65535.\n\nCreate 65535 succeeded.\n Device # is 0.\n\n");
    brvx::platform::SleepMs(40);
    // The wire log still covers the first open as well, so an empty result means that neither open
    // has polled.
    EXPECT_TRUE(sent(0, 0x97).empty());
    // The click had ticked the box; closing and creating again leaves it unticked.
    EXPECT_FALSE(dialog->Item<QCheckBox>(kEventEnableBox)->isChecked());
}

TEST_F(HandlersTest, TickedAndUntickedEventBoxStillOpensWithEvents) {
    // Two clicks bring the box back to unticked, yet the unit opens with events: having been
    // clicked decides, not the tick that is showing.
    click(kEventEnableBox);
    click(kEventEnableBox);
    EXPECT_FALSE(dialog->Item<QCheckBox>(kEventEnableBox)->isChecked());
    EXPECT_EQ(click(kCreateButton), "Create 65535 succeeded.\n Device # is 0.\n\n");
    waitForPolls(0);
    EXPECT_FALSE(sent(0, 0x97).empty()) << "the event thread polls";
    EXPECT_FALSE(enabled(kEventEnableBox));
}

TEST_F(HandlersTest, CloseWithNoUnitLogsThreeFailuresAndKeepsTheNumber) {
    // Close runs three calls in turn, SetFilter, SetWdt and Close, and a failure of one does not
    // stop the next. The number 65535 is 0xFFFF, the value held while no unit is open.
    EXPECT_EQ(click(kCloseButton),
              "Error 4 Invalid device number\nSetFilter failed.\n Device#=65535.\n "
              "FilterIntervalVal=0x00.\n"
              " FilterCounterVal=0x00.\n\n"
              "Error 4 Invalid device number\nSetWdt failed.\n Device#=65535. CycTimeVal=0x00.\n\n"
              "Error 5 Invalid argument\nClose 65535 failed.\n\n");
    EXPECT_EQ(consoleState.currentDevice, 0xFFFF);
}

TEST_F(HandlersTest, VersionsIdentificationAndDllCloseWithAUnitOpen) {
    EXPECT_EQ(click(kGetVersionButton),
              "GetVersion succeeded.\n Dll:0x00010000 Drv:0x00010000\n\n");
    click(kCreateButton);
    EXPECT_EQ(
        click(kGetDevInfoButton),
        "GetDevInfo 0 succeeded.\n cbCdb : 24\n cbSdb : 24\n cbBuff: 1048576\n sVen  : BREVONIX\n"
        " sDev  : SIM-DIO6X8      \n sVer  : 1.00\n\n");
    EXPECT_EQ(click(kGetUnitTypeButton), "GetUnitType 0 succeeded.\n Value is 1.\n\n");
    EXPECT_EQ(click(kGetSwitchValueButton),
              "GetSwitchValue Device#=0 succeeded.\n SW Val=0x0.\n\n");
    EXPECT_EQ(click(kDllCloseButton), "DllClose succeeded.\n\n");
    // Closing the library leaves the unit's number in place, so the calls below still name device
    // 0 and fail because the library is gone, not for want of a unit.
    EXPECT_EQ(consoleState.currentDevice, 0);
    EXPECT_EQ(click(kGetLastErrorButton), "GetLastError 0: -1 DLL not opened\n\n");
    EXPECT_EQ(logged([&] { dialog->CloseDevice(); }),
              "Error -1 DLL not opened\nClose 0 failed.\n\n");
}

TEST_F(HandlersTest, DirectionsFollowTheBoxesAndTheUnit) {
    click(kCreateButton);
    // Each port is one bit of the direction value: ports 0 and 2 give 1 + 4 = 0x05.
    for (int port : {0, 2})
        QTest::mouseClick(dialog->Item<QCheckBox>(PortControlId(kDirectionBox, port)),
                          Qt::LeftButton);
    EXPECT_EQ(text(kNewEdit), "05") << "a box click changes only New";
    EXPECT_EQ(text(kCurrentEdit), "--");
    EXPECT_TRUE(sent(0, 0x22).empty());
    EXPECT_EQ(click(kSetDirectionsButton),
              "SetDirections succeeded.\n Device#=0. DirVal=0x05. \n\n");
    // Clears both boxes without sending anything, so the 05 and the ticks checked below can only
    // have come back from the unit.
    for (int port : {0, 2})
        QTest::mouseClick(dialog->Item<QCheckBox>(PortControlId(kDirectionBox, port)),
                          Qt::LeftButton);
    EXPECT_EQ(click(kGetDirectionsButton), "GetDirections Device#=0 succeeded.\n DirVal=0x05.\n\n");
    EXPECT_EQ(text(kCurrentEdit), "05");
    EXPECT_EQ(text(kNewEdit), "05");
    EXPECT_TRUE(dialog->Item<QCheckBox>(PortControlId(kDirectionBox, 0))->isChecked() &&
                dialog->Item<QCheckBox>(PortControlId(kDirectionBox, 2))->isChecked());
    EXPECT_EQ(consoleState.directionBits, 0x05);
    // A port whose direction bit is set has its Out button disabled; port 1, whose bit is clear,
    // keeps it.
    EXPECT_FALSE(enabled(PortControlId(kOutButton, 0)) || enabled(PortControlId(kOutButton, 2)));
    EXPECT_TRUE(enabled(PortControlId(kOutButton, 1)));

    // Makes unit 0 answer opcode 0x22 with status 0x30, which the log shows in decimal as error
    // 48.
    brvx::sim::Fault refuse;
    refuse.opcode = 0x22;
    refuse.status = 0x30;
    units.addFault(0, refuse);
    // Starting from 0x05, the clicks clear ports 0 and 2 and set 1 and 5: 0x02 + 0x20 = 0x22.
    for (int port : {0, 2, 1, 5})
        QTest::mouseClick(dialog->Item<QCheckBox>(PortControlId(kDirectionBox, port)),
                          Qt::LeftButton);
    EXPECT_EQ(click(kSetDirectionsButton),
              "Error 48 Unknown error\nSetDirections failed.\n Device#=0. DirVal=0x22. \n\n");
    // The refused command is still in the wire log. Byte 16 carries the direction value, which
    // here happens to equal the opcode.
    EXPECT_EQ(sent(0, 0x22).back().command[16], 0x22);
    EXPECT_EQ(text(kNewEdit), "22");
    EXPECT_EQ(consoleState.directionBits, 0x22)
        << "the controls follow the boxes even when refused";
    EXPECT_FALSE(enabled(PortControlId(kOutButton, 1)) || enabled(PortControlId(kOutButton, 5)));
}

TEST_F(HandlersTest, PortsReadAndWriteWithTheirChecks) {
    click(kCreateButton);
    // No filter interval has been chosen yet, so the read fails and the display stays at its
    // dashes; after row 2 is chosen further down, the same button succeeds.
    EXPECT_EQ(click(PortControlId(kInButton, 3)),
              "InPort failed: FL_Interval Set failed \n  Value = 'STOP'. \n\n");
    EXPECT_EQ(text(PortControlId(kInputDisplay, 3)), "--");
    // An edit not yet filled in and an emptied one both fail, but with different texts, so both
    // are tried.
    EXPECT_EQ(click(PortControlId(kOutButton, 3)),
              "OutPort failed: GetWindowText failed.\n Non Value \n\n");
    type(PortControlId(kOutputEdit, 3), "");
    EXPECT_EQ(click(PortControlId(kOutButton, 3)), "OutPort failed: GetWindowText failed.\n\n");
    type(PortControlId(kOutputEdit, 3), "A5");
    EXPECT_EQ(click(PortControlId(kOutButton, 3)),
              "OutPort succeeded.\n Device#=0. Port=3.\n OutDataVal=0xA5.\n\n");
    type(PortControlId(kOutputEdit, 3), "x1");
    // Text that is not a hex number is not refused: "x1" becomes 0x00 and goes out to the unit.
    EXPECT_EQ(click(PortControlId(kOutButton, 3)),
              "OutPort succeeded.\n Device#=0. Port=3.\n OutDataVal=0x00.\n\n");
    auto writes = sent(0, 0x22);
    // Four clicks on Out so far, but only A5 and x1 reached the unit; the two failed ones sent
    // nothing.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].command[16], 0xA5);
    EXPECT_EQ(writes[1].command[16], 0x00);
    EXPECT_EQ(text(PortControlId(kOutputEdit, 3)), "x1") << "the edit keeps what was typed";
    choose(kFilterIntervalCombo, 2);
    type(PortControlId(kOutputEdit, 3), "7");
    click(PortControlId(kOutButton, 3));
    // Reads back the 7 just written, since port 3 is still an output; one typed digit comes out as
    // 07.
    EXPECT_EQ(click(PortControlId(kInButton, 3)),
              "InPort succeeded.\n Device#=0. Port=3. \n InDataVal=0x07\n\n");
    EXPECT_EQ(text(PortControlId(kInputDisplay, 3)), "07");
}

TEST_F(HandlersTest, WatchdogButtons) {
    click(kCreateButton);
    EXPECT_EQ(click(kSetWdtButton), "SetWdt succeeded.\n Device#=0. CycTimeVal=0x00.\n\n");
    // Byte 15 of the command carries the cycle value: 0 before any choice, then the chosen row, 3.
    EXPECT_EQ(sent(0, 0x82).back().command[15], 0);
    choose(kWdtCycleCombo, 3);
    EXPECT_EQ(click(kSetWdtButton), "SetWdt succeeded.\n Device#=0. CycTimeVal=0x03.\n\n");
    EXPECT_EQ(sent(0, 0x82).back().command[15], 3);
    EXPECT_EQ(click(kResetWdtButton), "") << "RESET_WDT is silent on success";
    // With nothing logged on success, the wire log is the only proof that the reset was sent.
    EXPECT_EQ(sent(0, 0x85).size(), 1u);
    EXPECT_EQ(click(kGetWdtStatusButton),
              "GetWdtStatus  succeeded.\n Device#=0.\n Value=0x01.\n\n");
    EXPECT_EQ(click(PortControlId(kTimeOverButton, 2)),
              "SetDefaultOutput failed: GetWindowText failed.\n Non Value \n\n");
    type(PortControlId(kTimeOverEdit, 2), "");
    // This message ends in a single line feed, unlike the others, and the comparison is exact.
    EXPECT_EQ(click(PortControlId(kTimeOverButton, 2)),
              "SetDefaultOutput failed: GetWindowText failed.\n");
    type(PortControlId(kTimeOverEdit, 2), "3c");
    // Lower case is accepted: "3c" is logged as 0x3C and sent in byte 18.
    EXPECT_EQ(click(PortControlId(kTimeOverButton, 2)),
              "SetDefaultOutput succeeded.\n Device#=0. Port=2. \n TimeOverOutVal=0x3C.\n\n");
    EXPECT_EQ(sent(0, 0x86).back().command[18], 0x3C);
}

TEST_F(HandlersTest, TriggerModesAndSetTrg) {
    // Must come before Create, which decides whether the unit opens with events and then disables
    // the box.
    click(kEventEnableBox);
    click(kCreateButton);
    QTest::mouseClick(dialog->Item<QCheckBox>(PortControlId(kDirectionBox, 1)), Qt::LeftButton);
    click(kSetDirectionsButton);
    EXPECT_TRUE(enabled(PortControlId(kModeCombo, 1)) && enabled(PortControlId(kSetTrgButton, 1)));
    // No mode is chosen yet, so the mask edit holds no value and the handler stops there.
    EXPECT_EQ(click(PortControlId(kSetTrgButton, 1)),
              "SetTrgCond failed: GetWindowText failed.\n  TRG_INI MASK Non Value \n\n");
    // Mode 1 opens only the mask for typing and fills the data edit with 00, which is then sent as
    // it stands.
    choose(PortControlId(kModeCombo, 1), 1);
    EXPECT_TRUE(enabled(PortControlId(kMaskEdit, 1)));
    EXPECT_FALSE(enabled(PortControlId(kDataEdit, 1)));
    EXPECT_EQ(text(PortControlId(kDataEdit, 1)), "00");
    type(PortControlId(kMaskEdit, 1), "0F");
    EXPECT_EQ(click(PortControlId(kSetTrgButton, 1)),
              "SetTrgCond succeeded.\n Device#=0. Port=1.\n mode=0x01\n mask=0x0F\n data=0x00\n\n");
    auto condition = sent(0, 0x95).back().command;
    // Bytes 17 and 18 are the mask 0x0F and the data 0, as logged above.
    EXPECT_EQ((std::vector<int>{condition[15], condition[16], condition[17], condition[18]}),
              (std::vector<int>{1, 1, 0x0F, 0}));
    // Mode 0 closes both edits and puts them back to 00, dropping the 0F typed before.
    choose(PortControlId(kModeCombo, 1), 0);
    EXPECT_FALSE(enabled(PortControlId(kMaskEdit, 1)) || enabled(PortControlId(kDataEdit, 1)));
    EXPECT_EQ(text(PortControlId(kMaskEdit, 1)), "00");
    EXPECT_EQ(text(PortControlId(kDataEdit, 1)), "00");
}

TEST_F(HandlersTest, EveryTriggerHitAddsOneLine) {
    click(kEventEnableBox);
    click(kCreateButton);
    QTest::mouseClick(dialog->Item<QCheckBox>(PortControlId(kDirectionBox, 4)), Qt::LeftButton);
    click(kSetDirectionsButton);
    choose(kFilterIntervalCombo, 1);
    click(kSetFilterButton);
    choose(PortControlId(kModeCombo, 4), 1);
    type(PortControlId(kMaskEdit, 4), "FF");
    click(PortControlId(kSetTrgButton, 4));
    std::string hits;
    for (const char* value : {"11", "22", "33"}) {  // each logged before the next change
        // The text is read as hex, so "11" drives 0x11 and the same two digits can be looked for
        // in the log.
        units.driveInput(0, 4, static_cast<std::uint8_t>(std::stoi(value, nullptr, 16)));
        // Adds everything logged in the meantime, not just the awaited line, so a second line for
        // one hit would fail the comparison below.
        hits += loggedUntil(std::string("lP:000000") + value + "\n");
    }
    EXPECT_EQ(hits,
              "OnUserEvent wP:00000004 lP:00000011\nOnUserEvent wP:00000004 lP:00000022\n"
              "OnUserEvent wP:00000004 lP:00000033\n");
}

TEST_F(HandlersTest, AnOperatorSessionFromStartToExit) {
    click(kEventEnableBox);
    EXPECT_EQ(click(kCreateButton), "Create 65535 succeeded.\n Device # is 0.\n\n");
    QTest::mouseClick(dialog->Item<QCheckBox>(PortControlId(kDirectionBox, 0)), Qt::LeftButton);
    click(kSetDirectionsButton);
    choose(kFilterIntervalCombo, 1);
    click(kSetFilterButton);
    units.driveInput(0, 0, 0x5A);
    // Gives the new input 20 ms to pass the filter before the In button reads it.
    runEventsFor(20);
    EXPECT_EQ(click(PortControlId(kInButton, 0)),
              "InPort succeeded.\n Device#=0. Port=0. \n InDataVal=0x5A\n\n");
    type(PortControlId(kOutputEdit, 1), "12");
    click(PortControlId(kOutButton, 1));
    type(PortControlId(kTimeOverEdit, 1), "E7");
    click(PortControlId(kTimeOverButton, 1));
    choose(kWdtCycleCombo, 1);
    click(kSetWdtButton);
    runEventsFor(200);  // longer than the 126 ms cycle
    // Port 1 was written with 0x12; reading 0xE7 shows that the watchdog ran out and the unit put
    // its timeout value on the port.
    EXPECT_EQ(click(PortControlId(kInButton, 1)),
              "InPort succeeded.\n Device#=0. Port=1. \n InDataVal=0xE7\n\n");
    choose(PortControlId(kModeCombo, 0), 1);
    type(PortControlId(kMaskEdit, 0), "FF");
    click(PortControlId(kSetTrgButton, 0));
    // Only the lowest bit changes from 0x5A to 0x5B, which is enough with mask FF.
    units.driveInput(0, 0, 0x5B);
    EXPECT_EQ(loggedUntil("lP:0000005B\n"), "OnUserEvent wP:00000000 lP:0000005B\n");
    // Compares just the first 16 characters, the length of "FlSet succeeded."; the line about the
    // close is looked for in the whole log next.
    EXPECT_EQ(click(kCloseButton).substr(0, 16), "FlSet succeeded.");
    EXPECT_NE(log().find("Close 0 succeeded.\n Device#=65535.\n\n"), std::string::npos);
    EXPECT_EQ(click(kDllCloseButton), "DllClose succeeded.\n\n");
    QApplication::processEvents();
    dialog->Item<QCheckBox>(kEventEnableBox)->setEnabled(true);
    click(kDllOpenButton);
    click(kCreateButton);
    EXPECT_TRUE(IsDeviceLibraryLoaded());
    QTest::mouseClick(dialog->Item<QAbstractButton>(1), Qt::LeftButton);  // E&xit
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(IsDeviceLibraryLoaded()) << "the destroy handler unloads the library";
    // The log belongs to the simulated units, so it can still be read after the library is
    // unloaded; the last command in it is the close, 0x81.
    EXPECT_EQ(units.wireLog(0).back().opcode(), 0x81) << "and the unit was closed";
}

}  // namespace
}  // namespace console::test
