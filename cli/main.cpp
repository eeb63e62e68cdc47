// brevonix: drives units from a shell: list, read, write, watch and record.
#include <cstdio>
#include <string>

#include "commands.h"
#include "unit.h"

int main(int argc, char** argv) {
    CLI::App app{"Drives BREVONIX digital I/O units from a shell", "brevonix"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "brevonix " BREVONIX_VERSION);
    int status = brvx::cli::kExitOk;
    brvx::cli::AddListInfoCommands(app, status);
    brvx::cli::AddPortCommands(app, status);
    brvx::cli::AddSettingCommands(app, status);
    brvx::cli::AddWatchCommands(app, status);
    brvx::cli::AddMonitorCommand(app, status);
    std::string names;
    bool known = false;
    // An empty filter makes CLI11 return every registered subcommand; the call without arguments
    // gives only those already parsed.
    for (const auto* command : app.get_subcommands({})) {
        names += (names.empty() ? "" : ", ") + command->get_name();
        known = known || (argc > 1 && command->get_name() == argv[1]);
    }
    // Checked before parsing. A first argument starting with '-' is left to CLI11, so --help and
    // --version still work.
    if (argc > 1 && argv[1][0] != '-' && !known) {
        std::fprintf(stderr, "brevonix: '%s' is not a command; the commands are %s (see --help)\n",
                     argv[1], names.c_str());
        return brvx::cli::kExitUsage;
    }
    try {
        // The chosen subcommand's callback runs inside this call and sets status.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version requests arrive as parse errors too, with code 0 once printed; every
        // other code becomes kExitUsage.
        int code = app.exit(error);
        return code == 0 ? brvx::cli::kExitOk : brvx::cli::kExitUsage;
    } catch (const brvx::cli::CommandError& error) {
        std::fprintf(stderr, "brevonix: %s\n", error.what());
        return error.exitCode();
    }
    return status;
}
