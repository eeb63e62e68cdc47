// brevonix-console: the test console. With no options it is the interactive dialog; with
// --press, --type, --select and --wait it runs an operator session as a script.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "scripted_session.h"
#include "test_dialog.h"

namespace {

// The one application object.
console::CTestApp theApp;

// A failed script still gets its log printed and its screenshot saved, so the state at the failure
// can be seen. The result is the process's exit status: 0, or 2 if the script or the screenshot
// failed.
int RunScripted(const std::vector<console::ScriptAction>& actions, bool printLog,
                const std::string& screenshot) {
    console::CTestDlg dialog;
    dialog.show();
    QApplication::processEvents();
    std::string error;
    bool ran = console::RunScript(dialog, actions, error);
    QApplication::processEvents();
    // Printed before reject(), whose closing of the unit would add its own lines to the pane.
    if (printLog) std::cout << console::LogText(dialog).toStdString() << std::flush;
    if (!screenshot.empty() && !dialog.grab().save(QString::fromStdString(screenshot))) {
        std::cerr << "brevonix-console: cannot write the screenshot " << screenshot << "\n";
        ran = false;
        // The script's own reason, if there is one, is kept over the screenshot failure.
        error = error.empty() ? "screenshot failed" : error;
    }
    dialog.reject();  // ends as the operator's close box would: the unit is closed, the library
                      // unloaded
    if (!ran) {
        std::cerr << "brevonix-console: " << error << "\n";
        return 2;
    }
    return 0;
}

// What the command line asks for: the dialog, or a scripted session and what to show of it.
struct Options {
    std::vector<console::ScriptAction> actions;
    bool printLog = false;
    bool listControls = false;
    std::string screenshot;

    // Any one of these is enough: --print-log alone runs an empty session and prints the pane.
    // Listing counts as well, so that it too can do without a display.
    bool scripted() const {
        return listControls || !actions.empty() || printLog || !screenshot.empty();
    }
};

// The callbacks keep a reference to options and run during cli.parse, so options must outlive the
// parse. trigger_on_parse runs each callback as its option is met, so "--press 5 --type 7 AB
// --press 5" is recorded as press, type, press and not grouped by option name.
void AddScriptOptions(CLI::App& cli, Options& options) {
    using Kind = console::ScriptAction::Kind;
    auto record = [&options](Kind kind) {
        return [&options, kind](const std::vector<std::string>& values) {
            // --press brings one value, which leaves the action's value empty; --type and --select
            // bring two.
            options.actions.push_back(
                {kind, values.at(0), values.size() > 1 ? values.at(1) : std::string()});
        };
    };
    cli.add_option_function<std::vector<std::string>>("--press", record(Kind::Press),
                                                      "Click a control (id or caption)")
        ->type_name("ID_OR_CAPTION")
        ->trigger_on_parse()
        ->expected(1);
    cli.add_option_function<std::vector<std::string>>("--type", record(Kind::Type),
                                                      "Type text into an edit")
        ->type_name("ID TEXT")
        ->trigger_on_parse()
        ->expected(2);
    cli.add_option_function<std::vector<std::string>>("--select", record(Kind::Select),
                                                      "Choose an item of a combo box")
        ->type_name("ID INDEX")
        ->trigger_on_parse()
        ->expected(2);
    // A wait names no control, and its time stays text until RunScript converts it. The range
    // check turns away values outside 0 to 600000 while parsing.
    cli.add_option_function<std::vector<std::string>>(
           "--wait",
           [&options](const std::vector<std::string>& values) {
               options.actions.push_back({Kind::Wait, "", values.at(0)});
           },
           "Let the dialog run for MS milliseconds (trigger events arrive meanwhile)")
        ->type_name("MS")
        ->trigger_on_parse()
        ->expected(1)
        ->check(CLI::Range(0, 600000));
}

void AddOutputOptions(CLI::App& cli, Options& options) {
    cli.add_flag("--list-controls", options.listControls,
                 "Print every control's id, kind, place and caption in pixels, then end");
    cli.add_flag("--print-log", options.printLog, "Print the log pane at the end");
    cli.add_option("--screenshot", options.screenshot, "Save a picture of the dialog at the end")
        ->type_name("FILE");
}

// A session run as a script needs no screen: without a display it runs on the offscreen
// platform (QT_QPA_PLATFORM, when set, still chooses).
void ChooseOffscreenWithoutDisplay() {
    // A variable set to an empty string counts as unset.
    auto unset = [](const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr || *value == '\0';
    };
    if (unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{
        "BREVONIX test console. Without options it opens the dialog; with actions it runs them "
        "in order through the dialog's own handlers."};
    cli.set_version_flag("--version", "brevonix-console " BREVONIX_VERSION);
    Options options;
    AddScriptOptions(cli, options);
    AddOutputOptions(cli, options);
    try {
        // Parsing comes before the QApplication, so help, version and usage errors need no
        // display.
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version requests also arrive here as exceptions, with exit code 0; real usage
        // errors all become 2, the same status as a failed session.
        return cli.exit(error) == 0 ? 0 : 2;
    }
    // Has to come before the QApplication is constructed, since Qt picks its platform there.
    if (options.scripted()) ChooseOffscreenWithoutDisplay();

    QApplication application(argc, argv);
    if (options.listControls) {
        // The dialog is built but never shown; its destructor does the closing work.
        console::CTestDlg dialog;
        std::cout << console::ControlList(dialog).toStdString();
        return 0;
    }
    if (!options.scripted()) {
        // Blocks in the dialog's own event loop until the dialog is closed.
        theApp.InitInstance();
        return 0;
    }
    return RunScripted(options.actions, options.printLog, options.screenshot);
}
