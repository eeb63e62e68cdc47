// The dialog itself: built from the template, its state, and the routines the handlers share.
#include "test_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <utility>
#include <vector>

#include "api_binding.h"
#include "console_state.h"
#include "dialog_template.h"
#include "log_pane.h"
#include "log_view.h"

// The template and icon are compiled into the program; a static library has to ask for them.
static void InitConsoleResources() {
    // The macro must be used outside any namespace, which is why this function stands before
    // console opens.
    Q_INIT_RESOURCE(console);
}

namespace console {

// Shared by the handlers and the log: LogError asks for the last error of the currentDevice held
// here.
ConsoleState consoleState;

namespace {

// A group box of a dialog: its mnemonic moves the focus to the next control in tab order that
// takes it. A group box stands in the tab order just before the first control it frames (the
// template lists every group box first), so that is the first such control of its panel.
class DialogGroupBox : public QGroupBox {
  public:
    using QGroupBox::QGroupBox;
    QWidget* firstFramed() const { return firstFramed_; }
    void setFirstFramed(QWidget* control) { firstFramed_ = control; }

  protected:
    // Shortcut events are handled here in full and count as handled even if no control takes the
    // focus.
    bool event(QEvent* event) override {
        if (event->type() != QEvent::Shortcut) return QGroupBox::event(event);
        QWidget* control = firstFramed_;
        // The focus chain is a ring, so the count ends the walk when no control qualifies.
        for (int left = 1000; control && left > 0; --left, control = control->nextInFocusChain()) {
            // Comparing with the whole TabFocus mask skips controls that take focus by click only,
            // such as the read-only edits and the log.
            if ((control->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && control->isEnabled() &&
                control->isVisible() && control->window() == window()) {
                control->setFocus(Qt::ShortcutFocusReason);
                break;
            }
        }
        return true;
    }

  private:
    QWidget* firstFramed_ = nullptr;
};

// Any kind not matched above the end becomes a line edit; "readonly" is that edit with two more
// settings.
QWidget* MakeControl(const ControlTemplate& entry, QWidget* parent) {
    const QString& kind = entry.kind;
    if (kind == "button") {
        // No button is a default: Return is the dialog's OK command, as keyPressEvent says.
        auto* button = new QPushButton(entry.caption, parent);
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    }
    if (kind == "checkbox") return new QCheckBox(entry.caption, parent);
    if (kind == "label") return new QLabel(entry.caption, parent);
    if (kind == "group") return new DialogGroupBox(entry.caption, parent);
    if (kind == "combo") return new QComboBox(parent);
    if (kind == "log") return new LogView(parent);
    auto* edit = new QLineEdit(parent);
    edit->setAlignment(entry.style["align"].toString() == "left" ? Qt::AlignLeft
                                                                 : Qt::AlignHCenter);
    if (kind == "readonly") {
        edit->setReadOnly(true);
        // Keeps the edit out of the tab order, while a click can still focus it to select and copy
        // its text.
        edit->setFocusPolicy(Qt::ClickFocus);
    }
    return edit;
}

}  // namespace

// Parented widgets are owned by the dialog (Qt's ownership), hence the plain `new` above.
CTestDlg::CTestDlg(QWidget* parent) : QDialog(parent) {
    // Has to come first, as the icon and the template are both read from the resources.
    InitConsoleResources();
    icon_ = QIcon(":/icon128.png");
    BuildFromTemplate();
    eventWindow_ =
        brvx::platform::CreateCallbackWindow([this](const brvx::platform::Message& message) {
            if (message.message != WM_USER_EVENT) return;  // everything else: default processing
            // Posted from the library's event thread; handled on the dialog's thread, in order.
            QMetaObject::invokeMethod(
                this, [this, message] { OnUserEvent(message.wParam, message.lParam); },
                Qt::QueuedConnection);
        });
    // The controls must exist by now, because connecting looks them up by id.
    ConnectMessageMap();
    OnInitDialog();
}

CTestDlg::~CTestDlg() {
    // Covers a dialog that was never ended through done(), such as one built just to list its
    // controls; otherwise the call returns at once.
    OnDestroy();
    // Cleared only if it still points at this dialog's pane, so another dialog's log is left
    // alone. The child widgets are still alive here; Qt deletes them after this body.
    if (logWindow == GetDlgItem(kLogPane)) logWindow = nullptr;
}

QWidget* CTestDlg::GetDlgItem(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

// Controls are created in template order, which Qt also takes as the tab order, so reordering the
// template changes keyboard navigation.
void CTestDlg::BuildFromTemplate() {
    DialogTemplate dialog = LoadDialogTemplate(":/dialog102.json");
    QFont font = DialogFont(dialog);
    setFont(font);
    DialogUnits units = MeasureDialogUnits(font);
    setWindowTitle(dialog.caption);
    setFixedSize(units.toPixels(dialog.units));
    std::vector<std::pair<DialogGroupBox*, QRect>> groups;
    for (const ControlTemplate& entry : dialog.controls) {
        QWidget* control = MakeControl(entry, this);
        QRect place = units.toPixels(entry.units);
        // The closed combo box gets a height of 13 dialog units in place of the template's height.
        if (entry.kind == "combo") place.setHeight(units.toPixels(QSize(0, 13)).height());
        control->setGeometry(place);
        control->setObjectName(entry.id >= 0 ? QString("control%1").arg(entry.id) : QString());
        // Controls with a negative id are left out of the map, so GetDlgItem cannot find them.
        if (entry.id >= 0) controls_[entry.id] = control;
        if (auto* combo = qobject_cast<QComboBox*>(control))
            combo->addItems(dialog.comboItems[entry.id]);
        // DialogGroupBox has no Q_OBJECT, so qobject_cast could not tell it from a plain
        // QGroupBox.
        if (auto* group = dynamic_cast<DialogGroupBox*>(control)) {
            groups.emplace_back(group, units.toPixels(entry.units));
        } else {
            // A control belongs to a frame if its centre lies inside, and the first such control
            // wins. Only frames already created are tested, so a group box must precede its
            // controls in the template.
            for (auto& [frame, area] : groups)
                if (!frame->firstFramed() && area.contains(place.center()))
                    frame->setFirstFramed(control);
        }
    }
}

// Keeps pointers to the combo boxes; OnInitDialog uses them right after this call.
void CTestDlg::DoDataExchange() {
    wdtCycleCombo_ = Item<QComboBox>(kWdtCycleCombo);
    for (int port = 0; port < kPorts; ++port)
        trgModeCombo_[port] = Item<QComboBox>(PortControlId(kModeCombo, port));
    filterIntervalCombo_ = Item<QComboBox>(kFilterIntervalCombo);
    filterCountCombo_ = Item<QComboBox>(kFilterCountCombo);
}

void CTestDlg::ConnectMessageMap() {
    auto click = [this](int id, void (CTestDlg::*handler)()) {
        if (auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(id)))
            connect(button, &QAbstractButton::clicked, this, handler);
    };
    // Expects the ids of one kind of port button to be consecutive: port 2's button is id + 2. The
    // port is captured by value, so each connection keeps its own.
    auto clickPort = [this](int id, auto handler) {
        for (int port = 0; port < kPorts; ++port)
            connect(Item<QAbstractButton>(id + port), &QAbstractButton::clicked, this,
                    [this, handler, port] { handler(this, port); });
    };
    // activated reports the operator's choices and not setCurrentIndex, so filling in defaults
    // does not run these handlers.
    auto select = [this](int id, void (CTestDlg::*handler)()) {
        connect(Item<QComboBox>(id), &QComboBox::activated, this, handler);
    };
    click(kDllOpenButton, &CTestDlg::OnDllOpen);
    click(kDllCloseButton, &CTestDlg::OnDllClose);
    click(kGetLastErrorButton, &CTestDlg::OnGetLastError);
    click(kGetVersionButton, &CTestDlg::OnGetVersion);
    click(kCreateButton, &CTestDlg::OnCreate);
    click(kCloseButton, &CTestDlg::OnCloseButton);
    click(kGetDevInfoButton, &CTestDlg::OnGetDevInfo);
    click(kGetUnitTypeButton, &CTestDlg::OnGetUnitType);
    click(kGetSwitchValueButton, &CTestDlg::OnGetSwitchValue);
    click(kGetDirectionsButton, &CTestDlg::OnGetDirections);
    click(kSetDirectionsButton, &CTestDlg::OnSetDirections);
    // A click on any direction box collects the directions again, whichever port it belongs to.
    clickPort(kDirectionBox, [](CTestDlg* dialog, int) { dialog->CollectDirections(); });
    clickPort(kInButton, [](CTestDlg* dialog, int port) { dialog->ReadPort(port); });
    clickPort(kOutButton, [](CTestDlg* dialog, int port) { dialog->WritePort(port); });
    click(kSetWdtButton, &CTestDlg::OnSetWdtButton);
    click(kResetWdtButton, &CTestDlg::OnResetWdt);
    click(kGetWdtStatusButton, &CTestDlg::OnGetWdtStatus);
    clickPort(kTimeOverButton, [](CTestDlg* dialog, int port) { dialog->SetTimeoutOutput(port); });
    select(kWdtCycleCombo, &CTestDlg::OnWdtCycleChange);
    for (int port = 0; port < kPorts; ++port)
        connect(Item<QComboBox>(PortControlId(kModeCombo, port)), &QComboBox::activated, this,
                [this, port] { ChangeTriggerMode(port); });
    clickPort(kSetTrgButton, [](CTestDlg* dialog, int port) {
        // The mode is read when the button is clicked, not when the connection is made.
        dialog->SetTrigger(port, consoleState.trgModeSel[port]);
    });
    select(kFilterIntervalCombo, &CTestDlg::OnFilterIntervalChange);
    select(kFilterCountCombo, &CTestDlg::OnFilterCountChange);
    click(kSetFilterButton, &CTestDlg::OnSetFilter);
    click(kEventEnableBox, &CTestDlg::OnTrgEventEnable);
    click(kExitButton, &CTestDlg::OnOK);
}

bool CTestDlg::OnInitDialog() {
    DoDataExchange();
    setWindowIcon(icon_);
    // Must precede ResetPortControls, which reads eventsEnabled, and it stores the log pane that
    // later output needs.
    InitConsoleState();
    ResetPortControls();  // directionBits is still 0: every port shows as an output
    // The trigger combos are listed one by one, so this list has to follow any change in the
    // number of ports.
    for (QComboBox* combo :
         {wdtCycleCombo_, trgModeCombo_[0], trgModeCombo_[1], trgModeCombo_[2], trgModeCombo_[3],
          trgModeCombo_[4], trgModeCombo_[5], filterIntervalCombo_, filterCountCombo_})
        combo->setCurrentIndex(0);
    return true;
}

void CTestDlg::InitConsoleState() {
    consoleState.eventsEnabled = 0;
    logWindow = Item<LogView>(kLogPane);
    for (int id : {kCurrentEdit, kNewEdit}) {
        Item<QLineEdit>(id)->setMaxLength(2);
        Item<QLineEdit>(id)->setText("--");
    }
    consoleState.currentDevice = kNoDevice;
}

// The event box is reset before the close is tried, so it is off whether or not the close works.
// On failure currentDevice keeps its value, and LogError uses it to fetch the error.
void CTestDlg::CloseDevice() {
    consoleState.eventsEnabled = 0;
    auto* box = Item<QCheckBox>(kEventEnableBox);
    box->setEnabled(true);
    // setChecked does not emit clicked, so OnTrgEventEnable does not run.
    box->setChecked(false);
    if (!api::BrvxClose(consoleState.currentDevice)) {
        LogError("Close %d failed.\n\n", consoleState.currentDevice);
        return;
    }
    LogPrint("Close %d succeeded.\n", consoleState.currentDevice);
    // Changed only after the line above has printed the old number.
    consoleState.currentDevice = kNoDevice;
    LogPrint(" Device#=%d.\n\n", kNoDevice);
}

// A null text leaves the edit's content alone; the limit of two characters is set either way.
void CTestDlg::SetEditState(int id, bool enabled, const char* text) {
    auto* edit = Item<QLineEdit>(id);
    edit->setEnabled(enabled);
    edit->setMaxLength(2);
    if (text) edit->setText(text);
}

QString CTestDlg::EditText(int id) const {
    return Item<QLineEdit>(id)->text().left(15);
}

// Puts every port back to its starting look and discards typed values. Bit n of directionBits set
// means port n is an input: 0x05 makes ports 0 and 2 inputs and the rest outputs. Mask and data
// stay disabled even for inputs.
void CTestDlg::ResetPortControls() {
    for (int port = 0; port < kPorts; ++port) {
        bool input = (consoleState.directionBits >> port) & 1;
        SetEditState(PortControlId(kInputDisplay, port), true, "--");
        SetEditState(PortControlId(kOutputEdit, port), !input, "--");
        GetDlgItem(PortControlId(kOutButton, port))->setEnabled(!input);
        SetEditState(PortControlId(kTimeOverEdit, port), !input, "--");
        GetDlgItem(PortControlId(kTimeOverButton, port))->setEnabled(!input);
        SetEditState(PortControlId(kMaskEdit, port), false, input ? "00" : "--");
        SetEditState(PortControlId(kDataEdit, port), false, input ? "00" : "--");
        // Triggers need both an input port and events switched on.
        bool trigger = input && consoleState.eventsEnabled == 1;
        GetDlgItem(PortControlId(kModeCombo, port))->setEnabled(trigger);
        GetDlgItem(PortControlId(kSetTrgButton, port))->setEnabled(trigger);
    }
}

// Unlike ResetPortControls, this keeps the text of the time-over, mask and data edits and changes
// only whether they are enabled. With all ports inputs, nonMask 0x01 and altMask 0x02, port 0 gets
// neither mask nor data, port 1 the mask alone and port 2 both. A bit in nonMask outweighs the
// same bit in altMask.
void CTestDlg::UpdatePortControls(std::uint8_t nonMask, std::uint8_t altMask) {
    for (int port = 0; port < kPorts; ++port) {
        bool input = (consoleState.directionBits >> port) & 1;
        SetEditState(PortControlId(kInputDisplay, port), true, "--");
        SetEditState(PortControlId(kOutputEdit, port), !input, "--");
        GetDlgItem(PortControlId(kOutButton, port))->setEnabled(!input);
        GetDlgItem(PortControlId(kTimeOverEdit, port))->setEnabled(!input);
        GetDlgItem(PortControlId(kTimeOverButton, port))->setEnabled(!input);
        bool maskEnabled = false, dataEnabled = false, trigger = false;
        if (input) {
            bool non = (nonMask >> port) & 1, alt = (altMask >> port) & 1;
            maskEnabled = !non;
            dataEnabled = !non && !alt;
            trigger = consoleState.eventsEnabled == 1;
        }
        GetDlgItem(PortControlId(kMaskEdit, port))->setEnabled(maskEnabled);
        GetDlgItem(PortControlId(kDataEdit, port))->setEnabled(dataEnabled);
        GetDlgItem(PortControlId(kModeCombo, port))->setEnabled(trigger);
        GetDlgItem(PortControlId(kSetTrgButton, port))->setEnabled(trigger);
    }
}

// Enabling keeps the text; any value other than 1 disables the edit and overwrites it with "00".
void CTestDlg::EnableTriggerMask(int port, int enable) {
    if (enable == 1)
        GetDlgItem(PortControlId(kMaskEdit, port))->setEnabled(true);
    else
        SetEditState(PortControlId(kMaskEdit, port), false, "00");
}

void CTestDlg::EnableTriggerData(int port, int enable) {
    if (enable == 1)
        GetDlgItem(PortControlId(kDataEdit, port))->setEnabled(true);
    else
        SetEditState(PortControlId(kDataEdit, port), false, "00");
}

void CTestDlg::OnOK() {
    CloseDevice();
    accept();
}

// The dialog keys: Return (outside a push button, which it presses) is the OK command, the
// "E&xit" button; Esc stays the cancel command, as the close box is.
void CTestDlg::keyPressEvent(QKeyEvent* event) {
    bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && event->modifiers() == Qt::NoModifier) {
        // A check box is not a QPushButton, so Return on one falls through to the OK command.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
            button->click();
        else
            Item<QAbstractButton>(1)->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CTestDlg::done(int result) {
    // The base class hides the dialog and sets its result before the device is closed.
    QDialog::done(result);
    OnDestroy();
}

// The dialog is going away: the unit is closed and the library unloaded, with no line of its own.
void CTestDlg::OnDestroy() {
    // Both done() and the destructor come here, so the flag lets the work run once. It is set
    // before the work starts, which also stops a nested call.
    if (destroyed_) return;
    destroyed_ = true;
    // The unit must be closed while the library is still loaded.
    CloseDevice();
    UnloadDeviceLibrary();
    brvx::platform::DestroyWindow(eventWindow_);  // no trigger message can reach us after this
}

bool CTestApp::InitInstance() {
    CTestDlg dialog;
    // exec() runs its own event loop, so main needs no separate application loop.
    dialog.exec();
    return false;
}

}  // namespace console
