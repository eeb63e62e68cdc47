// A mapping against the system's chips: each pin's chip and line found, and the lines that
// another consumer holds. Problems of the file (a chip or line that is not there, one line for
// two pins) carry the file and line of the pin.
#pragma once

#include <string>
#include <vector>

#include "line_backend.h"
#include "mapping.h"

namespace brvx::gpio {

struct ResolvedPin {
    PinMapping pin;
    ChipInfo chip;
    LineInfo line;
};

struct ResolvedUnit {
    unsigned device = 0;
    std::vector<ResolvedPin> pins;
    // "line 3 'button' of gpiochip0 is held by 'holder'": each keeps the unit from being served.
    std::vector<std::string> busy;
};

struct Resolution {
    std::vector<ResolvedUnit> units;  // only when problems is empty
    std::vector<MappingProblem> problems;
    std::vector<std::string> unreadableChips;  // device files that could not be read
};

Resolution Resolve(const Mapping& mapping, LineBackend& backend);

// "'door-sensor'": the consumer of a held line, as its holder named it (if it did).
std::string HolderText(const LineInfo& line);

// "line 3 'button' of gpiochip0" or "line 5 of gpiochip0" (a line without a name).
std::string LineText(const ChipInfo& chip, const LineInfo& line);

}  // namespace brvx::gpio
