/*
 * Runs a list of actions against the dialog by driving its real widgets, so the connected handlers
 * run as they do for an operator. RunScript looks up each action's control by id or caption,
 * passes it to the routine for that kind of action, and lets pending events run before the next
 * one. A failing step writes its reason to the shared error string and returns false or null,
 * which ends the script. The two remaining functions turn the dialog's state into text.
 */
#include "scripted_session.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "log_view.h"
#include "test_dialog.h"

namespace console {
namespace {

// Captions exist here for buttons and check boxes alone; labels and group boxes give an empty
// string and so cannot be found by caption.
QString CaptionOf(QWidget* widget) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    return {};
}

// A name that reads as a whole number is always taken as an id, never as a caption. Captions are
// compared without '&', so "Exit" finds "E&xit", and a caption shared by several controls is
// refused rather than guessed.
QWidget* FindControl(CTestDlg& dialog, const std::string& name, std::string& error) {
    bool isNumber = false;
    int id = QString::fromStdString(name).toInt(&isNumber);
    if (isNumber) {
        if (QWidget* widget = dialog.GetDlgItem(id)) return widget;
        error = "no control with id " + name;
        return nullptr;
    }
    QString wanted = QString::fromStdString(name).remove('&');
    QWidget* found = nullptr;
    int matches = 0;
    for (const auto& entry : dialog.Controls()) {
        QWidget* widget = entry.second;
        if (!CaptionOf(widget).isEmpty() && CaptionOf(widget).remove('&') == wanted) {
            found = widget;
            ++matches;
        }
    }
    if (matches == 1) return found;
    error = matches == 0 ? "no control with the caption \"" + name + "\""
                         : "the caption \"" + name + "\" names " + std::to_string(matches) +
                               " controls; use an id";
    return nullptr;
}

// Lets the dialog run: trigger events arrive, and a person (or a tool) may use it meanwhile. Ends
// early when the dialog is closed.
void ProcessEventsFor(const CTestDlg& dialog, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    // The body runs before the test, so a wait of 0 still handles pending events once.
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (timer.elapsed() < milliseconds && dialog.isVisible());
}

bool Press(QWidget* widget, const std::string& name, std::string& error) {
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (!button) {
        error = "control " + name + " is not a button or check box";
        return false;
    }
    // click() does nothing on a disabled button, so without this test the script would go on as if
    // it had worked.
    if (!button->isEnabled()) {
        error = "control " + name + " is disabled";
        return false;
    }
    button->click();
    return true;
}

bool Type(QWidget* widget, const std::string& name, const std::string& text, std::string& error) {
    auto* edit = qobject_cast<QLineEdit*>(widget);
    if (!edit || edit->isReadOnly() || !edit->isEnabled()) {
        error = "control " + name + " is not an edit that takes typing";
        return false;
    }
    // The new text replaces the old; with a limit of 2, "ABC" becomes "AB".
    edit->clear();
    edit->insert(QString::fromStdString(text));  // stops at the edit's limit, as typing does
    return true;
}

bool Select(QWidget* widget, const std::string& name, const std::string& value,
            std::string& error) {
    auto* combo = qobject_cast<QComboBox*>(widget);
    bool isNumber = false;
    int index = QString::fromStdString(value).toInt(&isNumber);
    if (!combo || !combo->isEnabled()) {
        error = "control " + name + " is not an enabled combo box";
        return false;
    }
    if (!isNumber || index < 0 || index >= combo->count()) {
        error = "index " + value + " is not an item of control " + name;
        return false;
    }
    combo->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, the signal the dialog's handlers are connected to.
    // The index is set first so that they see the new choice.
    emit combo->activated(index);  // as the operator's own choice
    return true;
}

}  // namespace

// Actions done before a failure are not undone.
bool RunScript(CTestDlg& dialog, const std::vector<ScriptAction>& actions, std::string& error) {
    for (const ScriptAction& action : actions) {
        if (action.kind == ScriptAction::Kind::Wait) {
            ProcessEventsFor(dialog, std::stoi(action.value));
            continue;
        }
        QWidget* widget = FindControl(dialog, action.control, error);
        if (!widget) return false;
        bool done = action.kind == ScriptAction::Kind::Press ? Press(widget, action.control, error)
                    : action.kind == ScriptAction::Kind::Type
                        ? Type(widget, action.control, action.value, error)
                        : Select(widget, action.control, action.value, error);
        if (!done) return false;
        // Delivers calls the step left queued, such as trigger events, before the next action.
        QApplication::processEvents();
    }
    return true;
}

QString LogText(const CTestDlg& dialog) {
    return dialog.Item<LogView>(kLogPane)->toPlainText();
}

QString ControlList(const CTestDlg& dialog) {
    QString list;
    for (const auto& [id, widget] : dialog.Controls()) {
        QRect place = widget->geometry();
        list += QString("%1 %2 %3 %4 %5 %6 %7\n")
                    .arg(id)
                    .arg(widget->metaObject()->className())
                    .arg(place.x())
                    .arg(place.y())
                    .arg(place.width())
                    .arg(place.height())
                    .arg(CaptionOf(widget));
    }
    return list;
}

}  // namespace console
