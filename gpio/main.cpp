// brevonix-gpio: the unit driver whose pins are the system's GPIO lines. For now it checks a
// mapping file against the chips: what would be served, and which lines others hold.
#include <CLI/CLI.hpp>
#include <iostream>

#include "brevonix/tools/command_line.h"
#include "chardev_backend.h"
#include "check.h"

int main(int argc, char** argv) {
    CLI::App app{"Checks a mapping of BREVONIX units to GPIO lines against this system's chips",
                 "brevonix-gpio"};
    app.set_version_flag("--version", std::string("brevonix-gpio ") + BREVONIX_VERSION);
    std::string mappingFile;
    app.add_option("--check", mappingFile,
                   "Parse the mapping file, find its chips and lines, and say what would be served "
                   "and which lines are busy")
        ->required()
        ->option_text("FILE");
    if (auto status = brvx::tools::ParseCommandLine(app, argc, argv)) return *status;
    brvx::gpio::ChardevBackend backend;
    return brvx::gpio::CheckMapping(mappingFile, backend, std::cout, std::cerr);
}
