// The port and direction controls.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <cstdio>
#include <cstdlib>

#include "api_binding.h"
#include "console_state.h"
#include "log_pane.h"
#include "test_dialog.h"

namespace console {
namespace {

// An edit's text as typed bytes, at most 15 characters.
std::string EditBytes(QLineEdit* edit) {
    return edit->text().left(15).toLatin1().toStdString();
}

// Read as an unsigned hexadecimal number: white space, a sign and "0x" allowed, up to the first
// character that is not a digit, 0 without any.
std::uint8_t HexByte(const std::string& text) {
    // Only the low byte is kept: "1FF" gives 0xFF, "0x1A" gives 0x1A and "zz" gives 0.
    return static_cast<std::uint8_t>(std::strtoul(text.c_str(), nullptr, 16) & 0xFF);
}

// Two digits are the minimum, not the limit: 5 gives "05" and 0x123 gives "123".
QString Hex2(unsigned long value) {
    return QString::asprintf("%02lX", value);
}

}  // namespace

// Reads a byte from an edit, or logs one of the two messages and returns nothing, so callers need
// no message of their own. Text without hexadecimal digits is not refused: "zz" is read as 0.
std::optional<std::uint8_t> CTestDlg::ReadHexEntry(QLineEdit* edit, const char* emptyMessage,
                                                   const char* dashMessage) {
    std::string text = EditBytes(edit);
    if (text.empty()) {
        // The message goes through %s so that a percent sign in it would not be taken as a format.
        LogPrint("%s", emptyMessage);
        return std::nullopt;
    }
    // A dash counts in the first two places only: "-5" and " -5" are refused, while "12-" is read
    // as 0x12.
    if (text[0] == '-' || (text.size() > 1 && text[1] == '-')) {
        LogPrint("%s", dashMessage);
        return std::nullopt;
    }
    return HexByte(text);
}

// Shows one value in three places: both edits and the boxes, where bit i ticks the box of port i.
// 0x05 gives "05" twice and ticks ports 0 and 2.
void CTestDlg::ShowDirections(std::uint32_t value) {
    Item<QLineEdit>(kCurrentEdit)->setText(Hex2(value));
    Item<QLineEdit>(kNewEdit)->setText(Hex2(value));
    for (int port = 0; port < kPorts; ++port)
        Item<QCheckBox>(PortControlId(kDirectionBox, port))->setChecked((value >> port) & 1);
}

// Builds the mask from the boxes, the reverse of ShowDirections, and writes it to the New edit as
// well.
std::uint32_t CTestDlg::CollectDirections() {
    std::uint32_t mask = 0;
    // Runs from the highest port down, so that port 0 ends in bit 0. With ports 0 and 2 ticked the
    // mask goes 1, 2, 5.
    for (int port = kPorts - 1; port >= 0; --port)
        mask =
            mask * 2 + (Item<QCheckBox>(PortControlId(kDirectionBox, port))->isChecked() ? 1 : 0);
    Item<QLineEdit>(kNewEdit)->setText(Hex2(mask));
    return mask;
}

// Copies the mode combo boxes into consoleState and reports which ports are on NON and which on
// ALT, one bit per port. A port in another mode has its bit in neither mask.
void CTestDlg::ReadTriggerModes(std::uint8_t& nonMask, std::uint8_t& altMask) {
    nonMask = altMask = 0;
    for (int port = 0; port < kPorts; ++port) {
        consoleState.trgModeSel[port] =
            static_cast<std::uint8_t>(trgModeCombo_[port]->currentIndex());
        if (consoleState.trgModeSel[port] == BRVX_TRG_NON)
            nonMask |= static_cast<std::uint8_t>(1u << port);
        if (consoleState.trgModeSel[port] == BRVX_TRG_ALT)
            altMask |= static_cast<std::uint8_t>(1u << port);
    }
}

void CTestDlg::ReadDirections() {
    std::uint32_t DirVal = 0;
    std::uint16_t device = consoleState.currentDevice;
    // On failure the edits, the boxes and directionBits keep what they had.
    if (!api::BrvxGetDirections(device, &DirVal)) {
        LogError("GetDirections %d failed.\n\n", device);
        return;
    }
    LogPrint("GetDirections Device#=%d succeeded.\n", device);
    LogPrint(" DirVal=0x%02lX.\n\n", static_cast<unsigned long>(DirVal));
    ShowDirections(DirVal);
    // directionBits is taken from the text just shown and not from DirVal, so it holds the low
    // byte only.
    std::string current = EditBytes(Item<QLineEdit>(kCurrentEdit));
    if (current.empty()) {
        LogPrint("GetDirections failed: GetWindowText failed.\n\n");
        return;
    }
    consoleState.directionBits = HexByte(current);
}

// The port controls are updated even when the read failed, then with the earlier directionBits.
void CTestDlg::OnGetDirections() {
    ReadDirections();
    std::uint8_t nonMask, altMask;
    ReadTriggerModes(nonMask, altMask);
    UpdatePortControls(nonMask, altMask);
}

void CTestDlg::WriteDirections() {
    // The boxes decide: CollectDirections overwrites whatever was typed in the New edit before it
    // is read back below.
    std::uint32_t mask = CollectDirections();
    std::string shown = EditBytes(Item<QLineEdit>(kNewEdit));
    if (shown.empty()) {
        LogPrint("SetDirections failed: GetWindowText failed.\n\n");
        return;
    }
    // The controls follow the boxes even when the unit refuses the new directions.
    consoleState.directionBits = HexByte(shown);
    std::uint16_t device = consoleState.currentDevice;
    // The unit gets the mask itself, not the byte read back from the edit.
    if (api::BrvxSetDirections(device, mask))
        LogPrint("SetDirections succeeded.\n Device#=%d. DirVal=0x%02lX. \n\n", device,
                 static_cast<unsigned long>(mask));
    else
        LogError("SetDirections failed.\n Device#=%d. DirVal=0x%02lX. \n\n", device,
                 static_cast<unsigned long>(mask));
}

void CTestDlg::OnSetDirections() {
    std::uint8_t nonMask, altMask;
    ReadTriggerModes(nonMask, altMask);
    WriteDirections();
    // Comes after WriteDirections, so that directionBits already holds the new directions when the
    // controls are updated.
    UpdatePortControls(nonMask, altMask);
}

void CTestDlg::ReadPort(int port) {
    std::uint8_t InDataVal = 0;
    std::uint16_t device = consoleState.currentDevice;
    auto* display = Item<QLineEdit>(PortControlId(kInputDisplay, port));
    // The unit is asked before the filter is looked at, so a failing call is logged as an error
    // whatever the filter. The display then keeps its old text.
    if (!api::BrvxInPort(device, static_cast<std::uint32_t>(port), &InDataVal)) {
        LogError("InPort failed.\n Device#=%d. Port=%d. \n\n", device, port);
        return;
    }
    // With the interval at 0 the byte just read is dropped and "--" is shown, so that it is not
    // taken for an input. The test uses the console's stored selection and does not ask the unit.
    if (consoleState.filterIntervalSel ==
        0) {  // the unit samples nothing while its filter is stopped
        LogPrint("InPort failed: FL_Interval Set failed \n  Value = 'STOP'. \n\n");
        display->setText("--");
        return;
    }
    LogPrint("InPort succeeded.\n Device#=%d. Port=%d. \n", device, port);
    LogPrint(" InDataVal=0x%02X\n\n", InDataVal);
    display->setText(QString::asprintf("%02X", InDataVal));
}

// Sends the byte typed in the port's output edit. The direction is not checked here; the unit's
// answer decides which message is logged.
void CTestDlg::WritePort(int port) {
    auto value = ReadHexEntry(Item<QLineEdit>(PortControlId(kOutputEdit, port)),
                              "OutPort failed: GetWindowText failed.\n\n",
                              "OutPort failed: GetWindowText failed.\n Non Value \n\n");
    // ReadHexEntry has already logged the reason, and nothing is sent.
    if (!value) return;
    std::uint8_t OutDataVal = *value;
    std::uint16_t device = consoleState.currentDevice;
    if (api::BrvxOutPort(device, static_cast<std::uint32_t>(port), OutDataVal))
        LogPrint("OutPort succeeded.\n Device#=%d. Port=%d.\n OutDataVal=0x%02X.\n\n", device, port,
                 OutDataVal);
    else
        LogError("OutPort failed.\n Device#=%d. Port=%d.\n OutDataVal=0x%02X.\n\n", device, port,
                 OutDataVal);
}

}  // namespace console
