// A scripted operator session: actions carried out through the same handlers as clicks.
#pragma once

#include <QString>
#include <string>
#include <vector>

namespace console {

class CTestDlg;

struct ScriptAction {
    enum class Kind { Press, Type, Select, Wait };
    Kind kind;
    std::string control;  // an id, or a caption with or without its '&'
    std::string value;
};

// Carries out the actions in order. On an unknown control or a value the control cannot take,
// stops with the reason in `error`.
bool RunScript(CTestDlg& dialog, const std::vector<ScriptAction>& actions, std::string& error);

// The log pane's text, as an operator would copy it out.
QString LogText(const CTestDlg& dialog);

// One line per control: id, class, x, y, width, height in pixels of the dialog, caption.
QString ControlList(const CTestDlg& dialog);

}  // namespace console
