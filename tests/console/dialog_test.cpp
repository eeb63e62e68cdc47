/*
 * Drives the real dialog with simulated clicks, keys and posted messages, then compares its log
 * text and the state of its controls with fixed expectations. ConsoleTest::SetUp() gives each test
 * a fresh ConsoleState and a fresh dialog. The library binding lives in globals that SetUp()
 * leaves alone, so the binding tests end by checking that the table is back on its fallbacks.
 * Those tests load fake libraries and count the calls made into them through a journal file.
 */
#include <unistd.h>

#include <QFile>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "brevonix/platform/module.h"
#include "brevonix/platform/window.h"
#include "console_fixture.h"
#include "log_view.h"

namespace console::test {
namespace {

using DialogTest = ConsoleTest;

// Uses the embedded dialog template as the list of what must exist, so a control that is in the
// template but not in the dialog fails by its id.
TEST_F(DialogTest, EveryTemplateControlExistsWithItsKindCaptionAndStartState) {
    QFile file(":/dialog102.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    auto controls = QJsonDocument::fromJson(file.readAll()).object()["controls"].toArray();
    int checked = 0;
    for (const auto& entry : controls) {
        auto c = entry.toObject();
        int id = c["id"].toInt();
        // Entries with a negative id cannot be looked up one by one, so they stay out of the count
        // as well.
        if (id < 0) continue;
        QWidget* widget = dialog->GetDlgItem(id);
        ASSERT_NE(widget, nullptr) << id;
        QString kind = c["kind"].toString();
        if (kind == "button") {
            ASSERT_TRUE(qobject_cast<QPushButton*>(widget)) << id;
            EXPECT_EQ(qobject_cast<QPushButton*>(widget)->text(), c["caption"].toString()) << id;
        }
        if (kind == "checkbox") {
            ASSERT_TRUE(qobject_cast<QCheckBox*>(widget)) << id;
        }
        if (kind == "combo") {
            ASSERT_TRUE(qobject_cast<QComboBox*>(widget)) << id;
        }
        if (kind == "edit") {
            EXPECT_FALSE(qobject_cast<QLineEdit*>(widget)->isReadOnly()) << id;
        }
        if (kind == "readonly") {
            EXPECT_TRUE(qobject_cast<QLineEdit*>(widget)->isReadOnly()) << id;
        }
        // A kind without a branch above still counts once its widget was found. The total must be
        // 89: 23 shared controls and 66 for the ports. The count also catches a template that was
        // read as empty, which would run no check in the loop.
        ++checked;
    }
    // Nine device buttons, E&xit, the event box, Current/New, two direction buttons, the
    // watchdog and filter panels, the log pane and eleven controls per port.
    EXPECT_EQ(checked, 9 + 1 + 1 + 2 + 2 + 4 + 3 + 1 + 6 * 11);
    EXPECT_EQ(dialog->windowTitle(), "test");
    EXPECT_EQ(dialog->Item<QComboBox>(kFilterCountCombo)->count(), 21);
    EXPECT_EQ(dialog->Item<QComboBox>(kFilterIntervalCombo)->itemText(5), "5(20160uS");
    EXPECT_EQ(dialog->Item<QComboBox>(PortControlId(kModeCombo, 3))->itemText(3), "3(OR)");
}

// With no direction known yet, the ports are treated as outputs: the output and time-over controls
// are on, the trigger controls off, and unread values show as "--".
TEST_F(DialogTest, StartsWithEveryPortAnOutputAndTheTriggerControlsOff) {
    for (int port = 0; port < 6; ++port) {
        EXPECT_TRUE(enabled(PortControlId(kOutputEdit, port)) &&
                    enabled(PortControlId(kOutButton, port)) &&
                    enabled(PortControlId(kTimeOverEdit, port)) &&
                    enabled(PortControlId(kTimeOverButton, port)));
        // Adding the port to a base id relies on the ids of one kind of control being consecutive
        // over the ports.
        for (int id : {kInputDisplay, kOutputEdit, kTimeOverEdit, kMaskEdit, kDataEdit})
            EXPECT_EQ(text(id + port), "--") << id + port;
        for (int id : {kMaskEdit, kDataEdit, kModeCombo, kSetTrgButton})
            EXPECT_FALSE(enabled(id + port)) << id + port;
    }
    EXPECT_EQ(text(kCurrentEdit), "--");
    EXPECT_EQ(text(kNewEdit), "--");
    std::vector<int> combos = {kWdtCycleCombo, kFilterIntervalCombo, kFilterCountCombo};
    for (int port = 0; port < 6; ++port) combos.push_back(PortControlId(kModeCombo, port));
    for (int id : combos) EXPECT_EQ(dialog->Item<QComboBox>(id)->currentIndex(), 0) << id;
    EXPECT_TRUE(enabled(kEventEnableBox));
    EXPECT_FALSE(dialog->Item<QCheckBox>(kEventEnableBox)->isChecked());
    // 0xFFFF stands for no selected device. It is the 65535 that turns up in the log texts of the
    // tests below.
    EXPECT_EQ(consoleState.currentDevice, 0xFFFF);
}

TEST_F(DialogTest, EditsStopAtTwoCharactersAndReadOnlyEditsRefuseTyping) {
    type(PortControlId(kOutputEdit, 0), "ABC");
    EXPECT_EQ(text(PortControlId(kOutputEdit, 0)), "AB");
    type(PortControlId(kTimeOverEdit, 0), "123");
    EXPECT_EQ(text(PortControlId(kTimeOverEdit, 0)), "12");
    // The keys go in directly because type() calls clear() first, and clear() empties a read-only
    // edit too, which would wipe out the "--" checked here.
    QTest::keyClicks(dialog->Item<QLineEdit>(PortControlId(kInputDisplay, 0)), "7");
    EXPECT_EQ(text(PortControlId(kInputDisplay, 0)), "--");
    QTest::keyClicks(dialog->Item<QLineEdit>(kCurrentEdit), "7");
    EXPECT_EQ(text(kCurrentEdit), "--");
}

// Runs ResetPortControls() and then UpdatePortControls() for each case, since the two treat the
// trigger edits differently: the reset disables them and writes "00", while the update enables
// them by mode and keeps their text.
TEST_F(DialogTest, PortControlsFollowDirectionEventsAndTriggerMode) {
    struct Case {
        std::uint8_t events;
        int mode;  // of port 0, an input
        bool mask, data, trigger;
    };
    // The mode alone decides the two edits: 0 enables neither, 1 the mask, 2 and 3 both. The
    // events flag alone decides the mode combo and the set button, so case {0, 1} has an open mask
    // edit beside a disabled button.
    for (Case c : {Case{0, 2, true, true, false}, Case{1, 0, false, false, true},
                   Case{1, 1, true, false, true}, Case{1, 2, true, true, true},
                   Case{1, 3, true, true, true}, Case{0, 1, true, false, false}}) {
        // Only bit 0 is set, so port 0 is an input and port 1 serves as the output to compare
        // with.
        consoleState.directionBits = 0x01;
        consoleState.eventsEnabled = c.events;
        dialog->Item<QComboBox>(PortControlId(kModeCombo, 0))->setCurrentIndex(c.mode);
        dialog->ResetPortControls();
        EXPECT_FALSE(enabled(PortControlId(kMaskEdit, 0)) || enabled(PortControlId(kDataEdit, 0)))
            << "reset disables an input's trigger edits";
        EXPECT_EQ(text(PortControlId(kMaskEdit, 0)), "00");
        EXPECT_EQ(enabled(PortControlId(kModeCombo, 0)), c.trigger);
        EXPECT_FALSE(
            enabled(PortControlId(kOutputEdit, 0)) || enabled(PortControlId(kOutButton, 0)) ||
            enabled(PortControlId(kTimeOverEdit, 0)) || enabled(PortControlId(kTimeOverButton, 0)));
        EXPECT_FALSE(enabled(PortControlId(kModeCombo, 1)) ||
                     enabled(PortControlId(kSetTrgButton, 1)))
            << "output ports never offer triggers";

        // Neither "7" nor "9" is a text that a reset writes, so finding them afterwards proves
        // that the update left the edits alone.
        dialog->Item<QLineEdit>(PortControlId(kMaskEdit, 0))->setText("7");
        dialog->Item<QLineEdit>(PortControlId(kTimeOverEdit, 1))->setText("9");
        std::uint8_t nonMask, altMask;
        // The two bytes hold nothing until ReadTriggerModes() fills them from the combos, so it
        // has to run after the index is set and before the update.
        dialog->ReadTriggerModes(nonMask, altMask);
        dialog->UpdatePortControls(nonMask, altMask);
        EXPECT_EQ(enabled(PortControlId(kMaskEdit, 0)), c.mask) << int(c.mode);
        EXPECT_EQ(enabled(PortControlId(kDataEdit, 0)), c.data) << int(c.mode);
        EXPECT_EQ(enabled(PortControlId(kSetTrgButton, 0)), c.trigger);
        EXPECT_EQ(text(PortControlId(kMaskEdit, 0)), "7") << "update keeps the trigger texts";
        EXPECT_EQ(text(PortControlId(kTimeOverEdit, 1)), "9") << "and the time-over texts";
        EXPECT_EQ(text(PortControlId(kOutputEdit, 0)), "--");
    }
}

// With no library loaded, a call returns 0 for failure and the last error is -1. The buttons then
// log that code with its text, just as they would for an error from a real library.
TEST_F(DialogTest, BeforeDllOpenEveryCallFailsWithDllNotOpened) {
    EXPECT_EQ(api::BrvxGetLastError(0), -1);
    std::uint32_t value = 5;
    EXPECT_EQ(api::BrvxGetUnitType(0, &value), 0);
    EXPECT_EQ(click(kGetVersionButton), "Error -1 DLL not opened\nGetVersion failed.\n\n");
    EXPECT_EQ(click(kGetLastErrorButton), "GetLastError 65535: -1 DLL not opened\n\n");
}

// LogError() puts the code line before the message, while LogPrint() adds its text as it stands,
// so two calls without a line feed share one line. Codes that have no text of their own, negative
// or large, get a fixed string instead of reading outside a table.
TEST_F(DialogTest, LogErrorHeadsMessagesWithTheCodeAndItsText) {
    LogError("DllOpen failed.\n\n");
    EXPECT_EQ(log(), "Error -1 DLL not opened\nDllOpen failed.\n\n");
    LogPrint("no line feed");
    LogPrint(" continues");
    EXPECT_EQ(log(), "Error -1 DLL not opened\nDllOpen failed.\n\nno line feed continues");
    EXPECT_STREQ(ErrorText(9), "Unknown error");
    EXPECT_STREQ(ErrorText(-2), "Unknown error");
    EXPECT_STREQ(ErrorText(200), "Unknown error");
    EXPECT_STREQ(ErrorText(1), "System error occured");
}

// Checks copying by keyboard and by mouse, because leading spaces and a missing final line feed
// are easily lost on the way to the clipboard.
TEST_F(DialogTest, WhatTheOperatorCopiesOutIsExactlyWhatWasLogged) {
    LogPrint("first line\n second\n");
    LogPrint("third without its end");
    auto* pane = dialog->Item<LogView>(kLogPane);
    EXPECT_EQ(pane->lineCount(), 3);
    pane->setFocus();
    QTest::keyClick(pane, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              "first line\n second\nthird without its end");
    // A drag from the start of the second line to the end of the pane.
    int line = pane->fontMetrics().height();
    // One and a half line heights down is the middle of the second line: with a height of 16, y is
    // 24, between 16 and 32. The drag ends at 2.5 heights, in the middle of the third line.
    QTest::mousePress(pane->viewport(), Qt::LeftButton, {}, QPoint(1, line + line / 2));
    QMouseEvent drag(QEvent::MouseMove, QPointF(pane->viewport()->width() - 2, 2.5 * line),
                     pane->viewport()->mapToGlobal(QPointF(0, 0)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    // QTest::mouseMove() takes no button argument, so the move is built by hand with the left
    // button held. Without it the pane would see a plain hover and select nothing.
    QApplication::sendEvent(pane->viewport(), &drag);
    EXPECT_EQ(pane->selectedText().toStdString(), " second\nthird without its end");
}

TEST_F(DialogTest, EveryAppendBringsTheEndOfTheLogIntoView) {
    auto* pane = dialog->Item<LogView>(kLogPane);
    for (int i = 0; i < 200; ++i) LogPrint("line %d\n", i);
    pane->verticalScrollBar()->setValue(0);  // the operator scrolls back to the start
    // 400 wide letters make a line longer than the pane, which gives the horizontal bar a range to
    // scroll.
    LogPrint("%s", std::string(400, 'W').c_str());
    EXPECT_EQ(pane->verticalScrollBar()->value(), pane->verticalScrollBar()->maximum());
    // Guards the comparison before it: with nothing to scroll, value and maximum would both be 0
    // and agree without proving anything.
    EXPECT_GT(pane->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(pane->horizontalScrollBar()->value(), pane->horizontalScrollBar()->maximum());
    EXPECT_GT(pane->horizontalScrollBar()->maximum(), 0);
    LogPrint("\nshort\n");  // the caret is back at the start of a line
    EXPECT_EQ(pane->horizontalScrollBar()->value(), 0);
}

// Return is the dialog's OK command ("E&xit"); Esc its cancel command. No push button is a default
// that Return would press instead.
TEST_F(DialogTest, ReturnInAnEditExitsAndEscCancels) {
    // Qt turns autoDefault on for push buttons inside a dialog, so it must be switched off on each
    // of them or Return would press a button.
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->autoDefault()) << button->text().toStdString();
        EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
    }
    QTest::keyClick(dialog->Item<QLineEdit>(kNewEdit), Qt::Key_Return);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // Saved now because log() reads the current dialog, which is replaced next.
    std::string afterReturn = log();

    // The new dialog is constructed before the assignment destroys the old one, so both exist for
    // a moment.
    dialog = std::make_unique<CTestDlg>();
    dialog->show();
    click(1);  // "E&xit"
    EXPECT_EQ(afterReturn, log()) << "Return did what Exit does";

    dialog = std::make_unique<CTestDlg>();
    dialog->show();
    QTest::keyClick(dialog->Item<QLineEdit>(kNewEdit), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

// The log pane is a want-return edit: Return there stays in the pane, the dialog goes on.
TEST_F(DialogTest, ReturnInTheLogPaneStaysInThePane) {
    auto* pane = dialog->Item<LogView>(kLogPane);
    LogPrint("a line\n");
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get(), 30000));
    // The click has to give the pane the focus, which focusWidget() reports only while the window
    // is active; hence the wait above.
    QTest::mouseClick(pane->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(QApplication::focusWidget(), pane);
    std::string before = log();
    // A key that the pane ignored would travel up to the dialog and close it. Key_Enter is the
    // keypad's key and needs the same handling as Key_Return.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(pane, key);
    QApplication::processEvents();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(log(), before) << "nothing was closed";
}

// Alt and a group box's letter moves the focus to the first control of its panel that takes it.
TEST_F(DialogTest, AGroupBoxMnemonicMovesTheFocusIntoItsPanel) {
    QFile file(":/dialog102.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    auto controls = QJsonDocument::fromJson(file.readAll()).object()["controls"].toArray();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get(), 30000));
    int groups = 0;
    for (const auto& entry : controls) {
        auto group = entry.toObject();
        QString caption = group["caption"].toString();
        int amp = static_cast<int>(caption.indexOf('&'));
        if (group["kind"].toString() != "group" || amp < 0) continue;
        // Frames and controls are compared in the template's own units, so no conversion to pixels
        // is needed.
        QRect frame(group["x"].toInt(), group["y"].toInt(), group["w"].toInt(), group["h"].toInt());
        // The first control of the panel, in template order, that takes the focus by Tab.
        QWidget* expected = nullptr;
        for (const auto& other : controls) {
            auto c = other.toObject();
            QRect place(c["x"].toInt(), c["y"].toInt(), c["w"].toInt(), c["h"].toInt());
            QString kind = c["kind"].toString();
            QWidget* widget = dialog->GetDlgItem(c["id"].toInt());
            bool tabStop =
                kind == "button" || kind == "checkbox" || kind == "edit" || kind == "combo";
            // Disabled controls are passed over, so the expected widget depends on the start
            // state, in which the trigger controls are off.
            if (widget && tabStop && widget->isEnabled() && frame.contains(place.center())) {
                expected = widget;
                break;
            }
        }
        ASSERT_NE(expected, nullptr) << caption.toStdString();
        // Each round starts from the same edit, so the focus found afterwards is the work of this
        // letter.
        dialog->Item<QLineEdit>(kNewEdit)->setFocus();
        // For "P&C" the ampersand is at 1, the letter at 2 is 'C', and 'C' - 'A' = 2 leads from
        // Key_A to Key_C.
        auto letter =
            static_cast<Qt::Key>(Qt::Key_A + (caption[amp + 1].toUpper().unicode() - 'A'));
        QTest::keyClick(dialog.get(), letter, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), expected) << caption.toStdString();
        ++groups;
    }
    // Without this count, a template whose groups had lost their mnemonics would skip the loop
    // body and pass.
    EXPECT_EQ(groups, 6);  // P&A to P&F
}

// Each append leaves the caret at the end with nothing selected, as an edit's append does.
TEST_F(DialogTest, AnAppendLeavesNothingSelected) {
    auto* pane = dialog->Item<LogView>(kLogPane);
    LogPrint("first\nsecond\n");
    pane->selectAll();
    ASSERT_FALSE(pane->selectedText().isEmpty());
    LogPrint("third\n");
    EXPECT_EQ(pane->selectedText(), "");
    // A known text on the clipboard shows whether copy() wrote to it: with no selection it must
    // leave the clipboard as it was, not empty it.
    QApplication::clipboard()->setText("before");
    pane->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), "before") << "nothing to copy";
}

// Message i carries i % 6 and 0xA0 + i, so message 7 must log wP:00000001 lP:000000A7, and a lost
// or swapped message changes the text.
TEST_F(DialogTest, MessagesPostedFromAnotherThreadArriveInOrder) {
    std::thread poster([&] {
        for (int i = 0; i < 40; ++i)
            brvx::platform::PostMessage(dialog->EventWindow(), WM_USER_EVENT, i % 6, 0xA0 + i);
        // The expected log has no line for this notice: a device change with event 7 is taken
        // silently.
        brvx::platform::PostMessage(dialog->EventWindow(), brvx::platform::WM_DEVICECHANGE, 7, 0);
    });
    // Joining first means all messages are queued before the dialog handles one. It also requires
    // that posting never waits for this thread, which is blocked here.
    poster.join();
    QApplication::processEvents();
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "OnUserEvent wP:%08X lP:%08X\n", i % 6, 0xA0 + i);
        expected += line;
    }
    EXPECT_EQ(log(), expected);
}

TEST_F(DialogTest, RendersAScreenshot) {
    QPixmap picture = dialog->grab();
    EXPECT_GT(picture.width(), 800);
    // save() does not create directories, so the target directory must exist or this fails.
    EXPECT_TRUE(picture.save(QString(CONSOLE_SCREENSHOT_DIR) + "/console-start.png"));
}

// Counts the calls into a fake library. The journal's path is handed over in an environment
// variable, and each call is expected to leave its function's name on a line of its own.
class BindingTest : public ConsoleTest {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's journal.
        journal_ = std::string(CONSOLE_SCREENSHOT_DIR) + "/journal-" + std::to_string(::getpid());
        // Process ids are reused, so a journal left by a run that crashed could add to the counts.
        std::remove(journal_.c_str());
        ::setenv("BREVONIX_FAKE_JOURNAL", journal_.c_str(), 1);
        ConsoleTest::SetUp();
    }
    // The dialog goes first, so that a journal line written during its destruction is removed too.
    void TearDown() override {
        ConsoleTest::TearDown();
        std::remove(journal_.c_str());
    }
    // Matches whole lines, so one name inside another does not count. A journal that was never
    // written gives 0.
    int calls(const std::string& name) {
        std::ifstream in(journal_);
        int count = 0;
        for (std::string line; std::getline(in, line);) count += line == name;
        return count;
    }
    std::string journal_;
};

// Follows one library through open, use and close. A second open reports success without
// initialising again, and a second close reports success without calling into the library.
TEST_F(BindingTest, OpeningTwiceInitialisesOnceAndClosingResetsEveryRow) {
    deviceLibraryFile = FAKE_LIBRARY_FULL;
    EXPECT_EQ(click(kDllOpenButton), "DllOpen succeeded.\n\n");
    EXPECT_EQ(click(kDllOpenButton), "DllOpen succeeded.\n\n");
    EXPECT_EQ(calls("brvx_init"), 1);
    for (int row = 0; row < kApiRows; ++row)
        EXPECT_NE(apiTable[row].current, apiTable[row].fallback) << row;
    EXPECT_EQ(click(kGetSwitchValueButton),
              "GetSwitchValue Device#=65535 succeeded.\n SW Val=0xAB.\n\n");
    EXPECT_EQ(
        click(kGetDevInfoButton),
        "GetDevInfo 65535 succeeded.\n cbCdb : 24\n cbSdb : 32\n cbBuff: 4096\n sVen  : ABCDEFGH\n"
        " sDev  : IJKLMNOPQRSTUVWX\n sVer  : YZ01\n\n");
    EXPECT_EQ(click(kGetUnitTypeButton), "GetUnitType 65535 succeeded.\n Value is 200.\n\n");
    EXPECT_EQ(click(kGetVersionButton),
              "GetVersion succeeded.\n Dll:0x01020304 Drv:0x00090008\n\n");
    // Loading the same file again reaches the copy the console already uses, so an error set
    // through this handle is the one the console reads.
    auto fake =
        brvx::platform::LoadedModule::load(FAKE_LIBRARY_FULL);  // the same, loaded once more
    auto setError = reinterpret_cast<void (*)(std::int32_t, std::uint32_t)>(
        fake->symbol("fake_set_last_error"));
    // Code 1 is a system error, so LogError() prints the second number, 4321, in place of the code
    // and its text.
    setError(1, 4321);
    EXPECT_EQ(logged([] { LogError("x\n"); }), "Windows Error 4321\nx\n");
    // Given back before the close, so that this extra load does not hold the library in memory
    // beyond it.
    fake.reset();
    EXPECT_EQ(click(kDllCloseButton), "DllClose succeeded.\n\n");
    EXPECT_EQ(calls("brvx_done"), 1);
    for (int row = 0; row < kApiRows; ++row)
        EXPECT_EQ(apiTable[row].current, apiTable[row].fallback) << row;
    int before = calls("brvx_done");
    EXPECT_EQ(click(kDllCloseButton), "DllClose succeeded.\n\n");
    EXPECT_EQ(calls("brvx_done"), before) << "nothing loaded: nothing called";
}

// The missing export is noticed before initialisation, so brvx_init is never called, yet brvx_done
// still runs once before the unload. Rows that were already bound must return to their fallbacks,
// or they would point into an unloaded library.
TEST_F(BindingTest, ALibraryMissingAnExportIsUnloadedWithDoneCalled) {
    deviceLibraryFile = FAKE_LIBRARY_PARTIAL;
    EXPECT_EQ(click(kDllOpenButton), "Error -1 DLL not opened\nDllOpen failed.\n\n");
    EXPECT_FALSE(IsDeviceLibraryLoaded());
    EXPECT_EQ(calls("brvx_done"), 1);
    EXPECT_EQ(calls("brvx_init"), 0);
    for (int row = 0; row < kApiRows; ++row)
        EXPECT_EQ(apiTable[row].current, apiTable[row].fallback) << row;
}

}  // namespace
}  // namespace console::test
