// The watchdog panel, the time-over outputs, the trigger conditions, the filter and trigger events.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include "api_binding.h"
#include "console_state.h"
#include "log_pane.h"
#include "test_dialog.h"

namespace console {

void CTestDlg::OnWdtCycleChange() {
    // Only remembers the choice; the unit gets it when OnSetWdtButton runs.
    consoleState.wdtCycleSel = static_cast<std::uint8_t>(wdtCycleCombo_->currentIndex());
}

void CTestDlg::OnSetWdtButton() {
    // Sends the remembered index, which is 0 until a cycle has been chosen.
    SetWdtCycle(consoleState.wdtCycleSel);
}

void CTestDlg::OnResetWdt() {
    // The one button that is silent on success.
    if (!api::BrvxResetWdt(consoleState.currentDevice))
        LogError("ResetWdt failed.\n Device#=%d.\n\n", consoleState.currentDevice);
}

void CTestDlg::OnGetWdtStatus() {
    std::uint8_t status = 0;
    std::uint16_t device = consoleState.currentDevice;
    // status is printed only after a successful call, so its starting 0 is never shown as an
    // answer.
    if (!api::BrvxGetWdtStatus(device, &status)) {
        LogError("GetWdtStatus failed.\n Device#=%d.\n\n", device);
        return;
    }
    LogPrint("GetWdtStatus  succeeded.\n Device#=%d.\n", device);
    LogPrint(" Value=0x%02X.\n\n", status);
}

// Sets the byte for a port through BrvxSetDefaultOutput, using the entry rules of ReadHexEntry:
// "A5" sends 0xA5, and an empty edit or a leading dash sends nothing.
void CTestDlg::SetTimeoutOutput(int port) {
    auto value = ReadHexEntry(Item<QLineEdit>(PortControlId(kTimeOverEdit, port)),
                              "SetDefaultOutput failed: GetWindowText failed.\n",
                              "SetDefaultOutput failed: GetWindowText failed.\n Non Value \n\n");
    if (!value) return;
    std::uint8_t TimeOverOutVal = *value;
    std::uint16_t device = consoleState.currentDevice;
    auto shown = static_cast<unsigned long>(TimeOverOutVal);
    if (api::BrvxSetDefaultOutput(device, static_cast<std::uint32_t>(port), TimeOverOutVal))
        LogPrint(
            "SetDefaultOutput succeeded.\n Device#=%d. Port=%d. \n TimeOverOutVal=0x%02lX.\n\n",
            device, port, shown);
    else
        LogError("SetDefaultOutput failed.\n Device#=%d. \nPort=%d. \n TimeOverOutVal=0x%02lX.\n\n",
                 device, port, shown);
}

// Follows the mode combo box of a port: it stores the mode and enables the edits that mode uses.
// The unit is not told until SetTrigger runs.
void CTestDlg::ChangeTriggerMode(int port) {
    std::uint8_t mode = static_cast<std::uint8_t>(trgModeCombo_[port]->currentIndex());
    consoleState.trgModeSel[port] = mode;
    if (mode == BRVX_TRG_NON) {  // NON offers neither byte, ALT only the mask
        EnableTriggerMask(port, 0);
        EnableTriggerData(port, 0);
    } else if (mode == BRVX_TRG_ALT) {
        EnableTriggerMask(port, 1);
        EnableTriggerData(port, 0);
    } else {
        // Modes other than NON and ALT use both bytes.
        EnableTriggerMask(port, 1);
        EnableTriggerData(port, 1);
    }
}

// Sends a trigger condition made of the caller's mode and the two edits of the port. Both edits
// must hold an entry in every mode, so even with NON or ALT an empty data edit stops the call.
void CTestDlg::SetTrigger(int port, std::uint8_t mode) {
    auto mask =
        ReadHexEntry(Item<QLineEdit>(PortControlId(kMaskEdit, port)),
                     "SetTrgCond failed mask: GetWindowText failed.\n\n",
                     "SetTrgCond failed: GetWindowText failed.\n  TRG_INI MASK Non Value \n\n");
    // Leaving here, before the data edit is read, means that one message is logged when both
    // entries are missing.
    if (!mask) return;
    auto dataByte =
        ReadHexEntry(Item<QLineEdit>(PortControlId(kDataEdit, port)),
                     "SetTrgCond failed data: GetWindowText failed.\n\n",
                     "SetTrgCond failed: GetWindowText failed.\n TRG_INI DATA Non Value \n\n");
    if (!dataByte) return;
    // The order is mode, mask, data: a mask of "F0" and data of "10" give {mode, 0xF0, 0x10}.
    BrvxTrgCond condition{mode, *mask, *dataByte};
    std::uint16_t device = consoleState.currentDevice;
    bool done = api::BrvxSetTrgCond(device, static_cast<std::uint32_t>(port), &condition);
    // Taken from condition after the call, which receives it by a pointer to non-const, so the log
    // shows the record as the call left it.
    auto m = static_cast<unsigned long>(condition.mode),
         k = static_cast<unsigned long>(condition.mask),
         d = static_cast<unsigned long>(condition.data);
    if (done)
        LogPrint(
            "SetTrgCond succeeded.\n Device#=%d. Port=%d.\n mode=0x%02lX\n mask=0x%02lX\n "
            "data=0x%02lX\n\n",
            device, port, m, k, d);
    else
        LogError(
            "SetTrgCond failed.\n Device#=%d. Port=%d.\n mode=0x%02lX\n mask=0x%02lX\n "
            "data=0x%02lX\n\n",
            device, port, m, k, d);
}

void CTestDlg::OnFilterIntervalChange() {
    // ReadPort looks at this value too, so choosing index 0 makes the next port read show "--",
    // even before the filter is sent.
    consoleState.filterIntervalSel =
        static_cast<std::uint8_t>(filterIntervalCombo_->currentIndex());
}

void CTestDlg::OnFilterCountChange() {
    // Remembered only, like the interval.
    consoleState.filterCountSel = static_cast<std::uint8_t>(filterCountCombo_->currentIndex());
}

void CTestDlg::OnSetFilter() {
    // Both remembered values go out together, so changing one of them sends the other again.
    SetInputFilter(consoleState.filterIntervalSel, consoleState.filterCountSel);
}

// Every click asks for events at the next open, whether it ticks or unticks the box.
void CTestDlg::OnTrgEventEnable() {
    consoleState.eventsEnabled = 1;
}

// Logs a trigger event and changes no state. Both parameters are cut to 32 bits to fit the eight
// digits: 0x100000002 is printed as 00000002.
std::intptr_t CTestDlg::OnUserEvent(std::uintptr_t wParam, std::intptr_t lParam) {
    LogPrint("OnUserEvent wP:%08lX lP:%08lX\n",
             static_cast<unsigned long>(static_cast<std::uint32_t>(wParam)),
             static_cast<unsigned long>(static_cast<std::uint32_t>(lParam)));
    return 0;
}

}  // namespace console
