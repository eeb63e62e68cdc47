// brevonix-gpio --check: what a mapping file would serve on this system, and what stands in the
// way.
#pragma once

#include <ostream>
#include <string>

#include "line_backend.h"

namespace brvx::gpio {

// Exit statuses of --check (2 is the command line's usage error).
inline constexpr int kCheckServable = 0;  // every unit would be served
inline constexpr int kCheckProblems = 1;  // the file has errors, or names what is not there
inline constexpr int kCheckBusy = 3;      // sound, but lines held by others keep units back

// Prints each unit and its pins to out, problems to err; returns the exit status.
int CheckMapping(const std::string& path, LineBackend& backend, std::ostream& out,
                 std::ostream& err);

}  // namespace brvx::gpio
