// CTestDlg: the console's one dialog, built from template 102, with a control per operation.
#pragma once

#include <QDialog>
#include <QIcon>
#include <cstdint>
#include <map>
#include <optional>

#include "brevonix/platform/window.h"
#include "control_ids.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QKeyEvent;
class QPushButton;

namespace console {

class CTestDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CTestDlg(QWidget* parent = nullptr);
    ~CTestDlg() override;

    // The control with this id (the template's), or null.
    QWidget* GetDlgItem(int id) const;
    // Every control that has an id, by id.
    const std::map<int, QWidget*>& Controls() const { return controls_; }
    template <typename T>
    T* Item(int id) const {
        return qobject_cast<T*>(GetDlgItem(id));
    }
    // The window the library posts trigger events to; its messages reach OnUserEvent in order.
    brvx::platform::WindowHandle EventWindow() const { return eventWindow_; }

    // The dialog and its state.
    bool OnInitDialog();
    void CloseDevice();
    void ResetPortControls();
    void UpdatePortControls(std::uint8_t nonMask, std::uint8_t altMask);
    void EnableTriggerMask(int port, int enable);
    void EnableTriggerData(int port, int enable);
    void OnOK();
    void OnDestroy();
    void done(int result) override;
    void keyPressEvent(QKeyEvent* event) override;

    // Library, device and identification.
    void OnDllOpen();
    void OnDllClose();
    void OnGetLastError();
    void OnGetVersion();
    void CreateDevice();
    void OnCreate();
    void OnCloseButton();
    void OnGetDevInfo();
    void OnGetUnitType();
    void OnGetSwitchValue();
    void SetWdtCycle(std::uint8_t cycle);
    void SetInputFilter(std::uint8_t interval, std::uint8_t count);

    // Ports and directions.
    std::optional<std::uint8_t> ReadHexEntry(QLineEdit* edit, const char* emptyMessage,
                                             const char* dashMessage);
    void ShowDirections(std::uint32_t value);
    std::uint32_t CollectDirections();
    void ReadTriggerModes(std::uint8_t& nonMask, std::uint8_t& altMask);
    void ReadDirections();
    void WriteDirections();
    void OnGetDirections();
    void OnSetDirections();
    void ReadPort(int port);
    void WritePort(int port);

    // Watchdog, trigger conditions and filter.
    void OnWdtCycleChange();
    void OnSetWdtButton();
    void OnResetWdt();
    void OnGetWdtStatus();
    void SetTimeoutOutput(int port);
    void ChangeTriggerMode(int port);
    void SetTrigger(int port, std::uint8_t mode);
    void OnFilterIntervalChange();
    void OnFilterCountChange();
    void OnSetFilter();
    void OnTrgEventEnable();
    std::intptr_t OnUserEvent(std::uintptr_t wParam, std::intptr_t lParam);

  private:
    void BuildFromTemplate();
    void DoDataExchange();
    void ConnectMessageMap();
    void InitConsoleState();
    void SetEditState(int id, bool enabled, const char* text);
    QString EditText(int id) const;

    std::map<int, QWidget*> controls_;
    QComboBox* wdtCycleCombo_ = nullptr;
    QComboBox* trgModeCombo_[6] = {};
    QComboBox* filterIntervalCombo_ = nullptr;
    QComboBox* filterCountCombo_ = nullptr;
    QIcon icon_;
    brvx::platform::WindowHandle eventWindow_ = nullptr;
    bool destroyed_ = false;
};

// CTestApp: shows the dialog modally and ends the program when it closes.
class CTestApp {
  public:
    bool InitInstance();
};

}  // namespace console
