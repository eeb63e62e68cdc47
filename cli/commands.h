// The subcommand families of the brevonix tool. Each adds its subcommands to the application;
// a subcommand's callback runs it and leaves its exit code in `status`.
#pragma once

#include <CLI/CLI.hpp>

namespace brvx::cli {

void AddListInfoCommands(CLI::App& app, int& status);
void AddPortCommands(CLI::App& app, int& status);
void AddSettingCommands(CLI::App& app, int& status);
void AddWatchCommands(CLI::App& app, int& status);
void AddMonitorCommand(CLI::App& app, int& status);

// NON, ALT, AND, OR (any case) or 0 to 3.
std::uint8_t ParseTriggerMode(const std::string& text);

}  // namespace brvx::cli
