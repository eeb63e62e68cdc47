// The library, device and identification panel.
#include <QCheckBox>
#include <QComboBox>

#include "api_binding.h"
#include "console_state.h"
#include "log_pane.h"
#include "test_dialog.h"

namespace console {

void CTestDlg::OnDllOpen() {
    // Also reports success when the library was already loaded.
    if (LoadDeviceLibrary())
        LogPrint("DllOpen succeeded.\n\n");
    else
        LogError("DllOpen failed.\n\n");
}

void CTestDlg::OnDllClose() {
    // Closing with no library loaded is reported as success too.
    if (UnloadDeviceLibrary())
        LogPrint("DllClose succeeded.\n\n");
    else
        LogError("DllClose failed.\n\n");
}

void CTestDlg::OnGetLastError() {
    std::int32_t code = api::BrvxGetLastError(consoleState.currentDevice);
    LogPrint("GetLastError %d: %ld %s\n\n", consoleState.currentDevice, static_cast<long>(code),
             ErrorText(code));
}

void CTestDlg::OnGetVersion() {
    std::uint32_t dllVersion = 0, drvVersion = 0;
    if (!api::BrvxGetVersion(&dllVersion, &drvVersion)) {
        LogError("GetVersion failed.\n\n");
        return;
    }
    LogPrint("GetVersion succeeded.\n");
    LogPrint(" Dll:0x%08lX Drv:0x%08lX\n\n", static_cast<unsigned long>(dllVersion),
             static_cast<unsigned long>(drvVersion));
}

void CTestDlg::CreateDevice() {
    // The console holds one unit at a time, so an open one is closed before its number is
    // replaced.
    if (consoleState.currentDevice != kNoDevice) CloseDevice();
    // Kept for the messages, because BrvxCreate is given the address of currentDevice and may
    // write another number there. If the request was kNoDevice, which asks for any unit, the log
    // shows that request first and then the unit's number.
    std::uint16_t requested = consoleState.currentDevice;
    bool events = consoleState.eventsEnabled == 1;
    // Without events the window is null and the message 0; with them the library gets this
    // dialog's window and WM_USER_EVENT.
    if (!api::BrvxCreate(&consoleState.currentDevice, events ? EventWindow() : nullptr,
                         events ? WM_USER_EVENT : 0)) {
        LogError("Create %d failed.\n\n", requested);
        return;
    }
    LogPrint("Create %d succeeded.\n", requested);
    LogPrint(" Device # is %d.\n\n", consoleState.currentDevice);
    // The choice of events went into the call above and cannot change this open any more, so the
    // box is greyed. A failed open returns earlier and leaves it as it was.
    GetDlgItem(kEventEnableBox)->setEnabled(false);
}

// The port controls are reset even when the open failed, since CreateDevice reports its result
// only in the log.
void CTestDlg::OnCreate() {
    CreateDevice();
    ResetPortControls();
}

// Puts the controls, the filter and the watchdog back to 0 and then closes the unit. CloseDevice
// has to come last, because SetInputFilter and SetWdtCycle send to currentDevice.
void CTestDlg::OnCloseButton() {
    ResetPortControls();
    filterIntervalCombo_->setCurrentIndex(0);
    // The selection is stored along with the combo box, so that ReadPort and the Set buttons see 0
    // as well.
    consoleState.filterIntervalSel = 0;
    filterCountCombo_->setCurrentIndex(0);
    consoleState.filterCountSel = 0;
    // The zeros are sent to the unit too; a refusal is logged and does not stop the close.
    SetInputFilter(0, 0);
    wdtCycleCombo_->setCurrentIndex(0);
    consoleState.wdtCycleSel = 0;
    SetWdtCycle(0);
    CloseDevice();
}

void CTestDlg::OnGetDevInfo() {
    BrvxDevInfo info{};
    std::uint16_t device = consoleState.currentDevice;
    // The number was copied once at the top, so the call and its messages name the same unit.
    if (!api::BrvxGetDevInfo(device, &info)) {
        LogError("GetDevInfo %d failed.\n\n", device);
        return;
    }
    // The texts are fixed-width fields: at most 8, 16 and 4 characters, or up to a zero byte.
    LogPrint("GetDevInfo %d succeeded.\n", device);
    LogPrint(" cbCdb : %u\n", static_cast<unsigned>(info.cbCdb));
    LogPrint(" cbSdb : %u\n", static_cast<unsigned>(info.cbSdb));
    LogPrint(" cbBuff: %lu\n", static_cast<unsigned long>(info.cbBuff));
    LogPrint(" sVen  : %.8s\n", info.sVen);
    LogPrint(" sDev  : %.16s\n", info.sDev);
    LogPrint(" sVer  : %.4s\n\n", info.sVer);
}

void CTestDlg::OnGetUnitType() {
    std::uint32_t value = 0;
    std::uint16_t device = consoleState.currentDevice;
    if (!api::BrvxGetUnitType(device, &value)) {
        LogError("GetUnitType %d failed.\n\n", device);
        return;
    }
    LogPrint("GetUnitType %d succeeded.\n", device);
    // Printed in decimal, while the switch value below is printed in hexadecimal.
    LogPrint(" Value is %ld.\n\n", static_cast<long>(value));
}

void CTestDlg::OnGetSwitchValue() {
    std::uint32_t value = 0;
    std::uint16_t device = consoleState.currentDevice;
    if (!api::BrvxGetSwitchValue(device, &value)) {
        LogError("GetSwitchValue %d failed.\n\n", device);
        return;
    }
    LogPrint("GetSwitchValue Device#=%d succeeded.\n", device);
    LogPrint(" SW Val=0x%lX.\n\n", static_cast<unsigned long>(value));
}

// Serves both the Set button, with the chosen index, and the close, with 0. The cycle goes to the
// unit as it is, with no check of its range.
void CTestDlg::SetWdtCycle(std::uint8_t cycle) {
    std::uint16_t device = consoleState.currentDevice;
    // %02lX needs an unsigned long, which a byte passed as it is would not be; a cycle of 5 prints
    // as 0x05.
    auto shown = static_cast<unsigned long>(cycle);
    if (api::BrvxSetWdt(device, cycle))
        LogPrint("SetWdt succeeded.\n Device#=%d. CycTimeVal=0x%02lX.\n\n", device, shown);
    else
        LogError("SetWdt failed.\n Device#=%d. CycTimeVal=0x%02lX.\n\n", device, shown);
}

// Sends both filter settings in one call, since the library takes them together. The values are
// combo box indexes: interval 3 with count 1 is logged as 0x03 and 0x01.
void CTestDlg::SetInputFilter(std::uint8_t interval, std::uint8_t count) {
    std::uint16_t device = consoleState.currentDevice;
    auto shownInterval = static_cast<unsigned long>(interval),
         shownCount = static_cast<unsigned long>(count);
    if (api::BrvxSetFilter(device, interval, count))
        LogPrint(
            "FlSet succeeded.\n Device#=%d.\n FilterIntervalVal=0x%02lX.\n "
            "FilterCounterVal=0x%02lX.\n\n",
            device, shownInterval, shownCount);
    else
        LogError(
            "SetFilter failed.\n Device#=%d.\n FilterIntervalVal=0x%02lX.\n "
            "FilterCounterVal=0x%02lX.\n\n",
            device, shownInterval, shownCount);
}

}  // namespace console
