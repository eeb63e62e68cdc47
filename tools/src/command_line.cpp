/*
 * Runs CLI11's parser and turns its exceptions into an optional exit status, so that callers test
 * one return value.
 */
#include "brevonix/tools/command_line.h"

#include <cstdio>

namespace brvx::tools {

std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {  // --help or --version
        // Success derives from ParseError, so it is caught first; otherwise --help would end with
        // status 2.
        return app.exit(done);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s\nRun with --help for the options.\n", app.get_name().c_str(),
                     error.what());
        return 2;
    }
    return std::nullopt;
}

}  // namespace brvx::tools
