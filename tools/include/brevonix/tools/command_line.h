// How a service program's command line ends: parsed, or the program stops with the status its
// callers expect.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>

namespace brvx::tools {

// Parses argv into app. Nothing when the program is to go on; else the status to exit with: 0
// once --help or --version has printed its text, 2 for a usage error, printed on standard error
// as "<app's name>: <what is wrong>" and a pointer to --help.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv);

}  // namespace brvx::tools
