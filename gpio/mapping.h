// The mapping file: which GPIO line is each pin of each unit (docs/gpio.md has the grammar).
// Parsed into plain data; a file with any problem yields no mapping at all, only its problems,
// each with the file and line it was found on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brvx::gpio {

enum class Bias { AsIs, Disabled, PullUp, PullDown };

// "as-is", "disabled", "pull-up", "pull-down".
const char* BiasName(Bias bias);

// A chip as the file names it: by the label its driver gives it, or by its device file.
struct ChipRef {
    enum class Kind { Label, Path };
    Kind kind = Kind::Label;
    std::string text;

    bool operator==(const ChipRef&) const = default;
};

// A line of a chip: by its offset on the chip, or by the name the kernel gives it.
struct LineRef {
    std::optional<unsigned> offset;
    std::string name;  // used when offset is empty

    bool operator==(const LineRef&) const = default;
};

struct PinMapping {
    unsigned port = 0;  // 0 to 5: PA to PF
    unsigned bit = 0;   // 0 to 7
    ChipRef chip;
    LineRef line;
    Bias bias = Bias::AsIs;
    int sourceLine = 0;  // where the file maps this pin, for messages
};

struct UnitMapping {
    unsigned device = 0;
    std::vector<PinMapping> pins;  // in the file's order
    int sourceLine = 0;
};

struct Mapping {
    std::string file;
    std::vector<UnitMapping> units;  // in the file's order
};

struct MappingProblem {
    std::string file;
    int line = 0;  // 0: the file as a whole
    std::string message;
};

// "FILE:LINE: message", or "FILE: message" for the file as a whole.
std::string ProblemText(const MappingProblem& problem);

struct MappingOutcome {
    std::optional<Mapping> mapping;  // only when problems is empty
    std::vector<MappingProblem> problems;
};

// Parses text as the content of the file named file (the name goes into the problems).
MappingOutcome ParseMapping(std::string_view text, const std::string& file);

// Reads and parses the file at path.
MappingOutcome LoadMapping(const std::string& path);

// "PA.0": a pin as the file and the messages write it.
std::string PinName(unsigned port, unsigned bit);

// "3" or "'button'": a line as the file named it.
std::string LineRefText(const LineRef& line);

// "'sim-bank0'" or "/dev/gpiochip0": a chip as the file named it.
std::string ChipRefText(const ChipRef& chip);

}  // namespace brvx::gpio
