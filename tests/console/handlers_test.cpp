// The dialog clicked as an operator would, with the real library and simulated units.
#include <QCheckBox>

#include "brevonix/platform/clock.h"
#include "console_fixture.h"
#include "unit_server.h"
#include "wire_peer.h"

namespace console::test {
namespace {

class HandlersTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        ASSERT_TRUE(units.plug(0));
        ASSERT_TRUE(units.plug(1));
        ASSERT_EQ(click(1001), "DllOpen succeeded.\n\n");
    }
    std::vector<brvx::sim::WireRecord> sent(unsigned device, std::uint8_t opcode) {
        std::vector<brvx::sim::WireRecord> matching;
        for (const auto& record : units.wireLog(device))
            if (record.opcode() == opcode) matching.push_back(record);
        return matching;
    }
    void waitForPolls(unsigned device) {
        for (int i = 0; i < 300 && sent(device, 0x97).empty(); ++i) brvx::platform::sleepMs(5);
    }
    void runEventsFor(int milliseconds) {
        for (int waited = 0; waited < milliseconds; waited += 5) {
            QApplication::processEvents();
            brvx::platform::sleepMs(5);
        }
        QApplication::processEvents();
    }

    brvx::sim::SteadyClock clock;
    brvx::sim::UnitServer units{brvx::test::testNamespace(), clock};
};

TEST_F(HandlersTest, CreateWithAndWithoutEventsAndWhileOpen) {
    EXPECT_EQ(click(1005), "Create 65535 succeeded.\n Device # is 0.\n\n");
    brvx::platform::sleepMs(40);
    EXPECT_TRUE(sent(0, 0x97).empty()) << "no window, no event thread";
    EXPECT_FALSE(enabled(2006));

    // Create while open: the unit is closed first and the next opens without events.
    dialog->Item<QCheckBox>(2006)->setEnabled(true);
    click(2006);
    EXPECT_EQ(
        click(1005),
        "Close 0 succeeded.\n Device#=65535.\n\nCreate 65535 succeeded.\n Device # is 0.\n\n");
    brvx::platform::sleepMs(40);
    EXPECT_TRUE(sent(0, 0x97).empty());
    EXPECT_FALSE(dialog->Item<QCheckBox>(2006)->isChecked());
}

TEST_F(HandlersTest, TickedAndUntickedEventBoxStillOpensWithEvents) {
    click(2006);
    click(2006);
    EXPECT_FALSE(dialog->Item<QCheckBox>(2006)->isChecked());
    EXPECT_EQ(click(1005), "Create 65535 succeeded.\n Device # is 0.\n\n");
    waitForPolls(0);
    EXPECT_FALSE(sent(0, 0x97).empty()) << "the event thread polls";
    EXPECT_FALSE(enabled(2006));
}

TEST_F(HandlersTest, CloseWithNoUnitLogsThreeFailuresAndKeepsTheNumber) {
    EXPECT_EQ(click(1006),
              "Error 4 Invalid device number\nSetFilter failed.\n Device#=65535.\n "
              "FilterIntervalVal=0x00.\n"
              " FilterCounterVal=0x00.\n\n"
              "Error 4 Invalid device number\nSetWdt failed.\n Device#=65535. CycTimeVal=0x00.\n\n"
              "Error 5 Invalid argument\nClose 65535 failed.\n\n");
    EXPECT_EQ(consoleState.currentDevice, 0xFFFF);
}

TEST_F(HandlersTest, VersionsIdentificationAndDllCloseWithAUnitOpen) {
    EXPECT_EQ(click(1004), "GetVersion succeeded.\n Dll:0x00010000 Drv:0x00010000\n\n");
    click(1005);
    EXPECT_EQ(
        click(1007),
        "GetDevInfo 0 succeeded.\n cbCdb : 24\n cbSdb : 24\n cbBuff: 1048576\n sVen  : BREVONIX\n"
        " sDev  : SIM-DIO6X8      \n sVer  : 1.00\n\n");
    EXPECT_EQ(click(1008), "GetUnitType 0 succeeded.\n Value is 1.\n\n");
    EXPECT_EQ(click(1009), "GetSwitchValue Device#=0 succeeded.\n SW Val=0x0.\n\n");
    EXPECT_EQ(click(1002), "DllClose succeeded.\n\n");
    EXPECT_EQ(consoleState.currentDevice, 0);
    EXPECT_EQ(click(1003), "GetLastError 0: -1 DLL not opened\n\n");
    EXPECT_EQ(logged([&] { dialog->CloseDevice(); }),
              "Error -1 DLL not opened\nClose 0 failed.\n\n");
}

TEST_F(HandlersTest, DirectionsFollowTheBoxesAndTheUnit) {
    click(1005);
    for (int port : {0, 2}) QTest::mouseClick(dialog->Item<QCheckBox>(2000 + port), Qt::LeftButton);
    EXPECT_EQ(text(1013), "05") << "a box click changes only New";
    EXPECT_EQ(text(1011), "--");
    EXPECT_TRUE(sent(0, 0x22).empty());
    EXPECT_EQ(click(1012), "SetDirections succeeded.\n Device#=0. DirVal=0x05. \n\n");
    for (int port : {0, 2}) QTest::mouseClick(dialog->Item<QCheckBox>(2000 + port), Qt::LeftButton);
    EXPECT_EQ(click(1010), "GetDirections Device#=0 succeeded.\n DirVal=0x05.\n\n");
    EXPECT_EQ(text(1011), "05");
    EXPECT_EQ(text(1013), "05");
    EXPECT_TRUE(dialog->Item<QCheckBox>(2000)->isChecked() &&
                dialog->Item<QCheckBox>(2002)->isChecked());
    EXPECT_EQ(consoleState.directionBits, 0x05);
    EXPECT_FALSE(enabled(2400) || enabled(2402));
    EXPECT_TRUE(enabled(2401));

    brvx::sim::Fault refuse;
    refuse.opcode = 0x22;
    refuse.status = 0x30;
    units.addFault(0, refuse);
    for (int port : {0, 2, 1, 5})
        QTest::mouseClick(dialog->Item<QCheckBox>(2000 + port), Qt::LeftButton);
    EXPECT_EQ(click(1012),
              "Error 48 Unknown error\nSetDirections failed.\n Device#=0. DirVal=0x22. \n\n");
    EXPECT_EQ(sent(0, 0x22).back().command[16], 0x22);
    EXPECT_EQ(text(1013), "22");
    EXPECT_EQ(consoleState.directionBits, 0x22)
        << "the controls follow the boxes even when refused";
    EXPECT_FALSE(enabled(2401) || enabled(2405));
}

TEST_F(HandlersTest, PortsReadAndWriteWithTheirChecks) {
    click(1005);
    EXPECT_EQ(click(2203), "InPort failed: FL_Interval Set failed \n  Value = 'STOP'. \n\n");
    EXPECT_EQ(text(2103), "--");
    EXPECT_EQ(click(2403), "OutPort failed: GetWindowText failed.\n Non Value \n\n");
    type(2303, "");
    EXPECT_EQ(click(2403), "OutPort failed: GetWindowText failed.\n\n");
    type(2303, "A5");
    EXPECT_EQ(click(2403), "OutPort succeeded.\n Device#=0. Port=3.\n OutDataVal=0xA5.\n\n");
    type(2303, "x1");
    EXPECT_EQ(click(2403), "OutPort succeeded.\n Device#=0. Port=3.\n OutDataVal=0x00.\n\n");
    auto writes = sent(0, 0x22);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].command[16], 0xA5);
    EXPECT_EQ(writes[1].command[16], 0x00);
    EXPECT_EQ(text(2303), "x1") << "the edit keeps what was typed";
    choose(1063, 2);
    type(2303, "7");
    click(2403);
    EXPECT_EQ(click(2203), "InPort succeeded.\n Device#=0. Port=3. \n InDataVal=0x07\n\n");
    EXPECT_EQ(text(2103), "07");
}

TEST_F(HandlersTest, WatchdogButtons) {
    click(1005);
    EXPECT_EQ(click(1014), "SetWdt succeeded.\n Device#=0. CycTimeVal=0x00.\n\n");
    EXPECT_EQ(sent(0, 0x82).back().command[15], 0);
    choose(1016, 3);
    EXPECT_EQ(click(1014), "SetWdt succeeded.\n Device#=0. CycTimeVal=0x03.\n\n");
    EXPECT_EQ(sent(0, 0x82).back().command[15], 3);
    EXPECT_EQ(click(1089), "") << "RESET_WDT is silent on success";
    EXPECT_EQ(sent(0, 0x85).size(), 1u);
    EXPECT_EQ(click(1030), "GetWdtStatus  succeeded.\n Device#=0.\n Value=0x01.\n\n");
    EXPECT_EQ(click(2702), "SetDefaultOutput failed: GetWindowText failed.\n Non Value \n\n");
    type(2602, "");
    EXPECT_EQ(click(2702), "SetDefaultOutput failed: GetWindowText failed.\n");
    type(2602, "3c");
    EXPECT_EQ(click(2702),
              "SetDefaultOutput succeeded.\n Device#=0. Port=2. \n TimeOverOutVal=0x3C.\n\n");
    EXPECT_EQ(sent(0, 0x86).back().command[18], 0x3C);
}

TEST_F(HandlersTest, TriggerModesAndSetTrg) {
    click(2006);
    click(1005);
    QTest::mouseClick(dialog->Item<QCheckBox>(2001), Qt::LeftButton);
    click(1012);
    EXPECT_TRUE(enabled(2811) && enabled(2841));
    EXPECT_EQ(click(2841),
              "SetTrgCond failed: GetWindowText failed.\n  TRG_INI MASK Non Value \n\n");
    choose(2811, 1);
    EXPECT_TRUE(enabled(2821));
    EXPECT_FALSE(enabled(2831));
    EXPECT_EQ(text(2831), "00");
    type(2821, "0F");
    EXPECT_EQ(click(2841),
              "SetTrgCond succeeded.\n Device#=0. Port=1.\n mode=0x01\n mask=0x0F\n data=0x00\n\n");
    auto condition = sent(0, 0x95).back().command;
    EXPECT_EQ((std::vector<int>{condition[15], condition[16], condition[17], condition[18]}),
              (std::vector<int>{1, 1, 0x0F, 0}));
    choose(2811, 0);
    EXPECT_FALSE(enabled(2821) || enabled(2831));
    EXPECT_EQ(text(2821), "00");
    EXPECT_EQ(text(2831), "00");
}

TEST_F(HandlersTest, EveryTriggerHitAddsOneLine) {
    click(2006);
    click(1005);
    QTest::mouseClick(dialog->Item<QCheckBox>(2004), Qt::LeftButton);
    click(1012);
    choose(1063, 1);
    click(1090);
    choose(2814, 1);
    type(2824, "FF");
    click(2844);
    std::string hits;
    for (int value : {0x11, 0x22, 0x33}) {
        units.driveInput(0, 4, static_cast<std::uint8_t>(value));
        hits += logged([&] { runEventsFor(120); });
    }
    EXPECT_EQ(hits,
              "OnUserEvent wP:00000004 lP:00000011\nOnUserEvent wP:00000004 lP:00000022\n"
              "OnUserEvent wP:00000004 lP:00000033\n");
}

TEST_F(HandlersTest, AnOperatorSessionFromStartToExit) {
    click(2006);
    EXPECT_EQ(click(1005), "Create 65535 succeeded.\n Device # is 0.\n\n");
    QTest::mouseClick(dialog->Item<QCheckBox>(2000), Qt::LeftButton);
    click(1012);
    choose(1063, 1);
    click(1090);
    units.driveInput(0, 0, 0x5A);
    runEventsFor(20);
    EXPECT_EQ(click(2200), "InPort succeeded.\n Device#=0. Port=0. \n InDataVal=0x5A\n\n");
    type(2301, "12");
    click(2401);
    type(2601, "E7");
    click(2701);
    choose(1016, 1);
    click(1014);
    runEventsFor(200);  // longer than the 126 ms cycle
    EXPECT_EQ(click(2201), "InPort succeeded.\n Device#=0. Port=1. \n InDataVal=0xE7\n\n");
    choose(2810, 1);
    type(2820, "FF");
    click(2840);
    units.driveInput(0, 0, 0x5B);
    EXPECT_EQ(logged([&] { runEventsFor(150); }), "OnUserEvent wP:00000000 lP:0000005B\n");
    EXPECT_EQ(click(1006).substr(0, 16), "FlSet succeeded.");
    EXPECT_NE(log().find("Close 0 succeeded.\n Device#=65535.\n\n"), std::string::npos);
    EXPECT_EQ(click(1002), "DllClose succeeded.\n\n");
    QApplication::processEvents();
    dialog->Item<QCheckBox>(2006)->setEnabled(true);
    click(1001);
    click(1005);
    EXPECT_TRUE(IsDeviceLibraryLoaded());
    QTest::mouseClick(dialog->Item<QAbstractButton>(1), Qt::LeftButton);  // E&xit
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(IsDeviceLibraryLoaded()) << "the destroy handler unloads the library";
    EXPECT_EQ(units.wireLog(0).back().opcode(), 0x81) << "and the unit was closed";
}

}  // namespace
}  // namespace console::test
