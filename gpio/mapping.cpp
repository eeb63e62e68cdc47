/*
 * Turns the text of a mapping file into units with their pins, or into a list of problems.
 * LoadMapping reads the file within a size limit, ParseMapping feeds it line by line to a Parser,
 * and finish() delivers the result. The parser works in file order: a pin belongs to the last unit
 * begun and to the chip most recently named in it. A faulty line is noted and parsing goes on, so
 * one run reports the problems of many lines, but a single problem is enough to withhold the
 * mapping.
 */
#include "mapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "brevonix/tools/value_grammar.h"
#include "brevonix_facts.h"
#include "unique_fd.h"

namespace brvx::gpio {

namespace {

// A word of a line: quoted words keep their spaces, and a quoted line is always a name.
struct Word {
    std::string text;
    bool quoted = false;
};

// The words of one line, up to a '#' outside quotes; false when a quote is left open.
bool SplitWords(std::string_view line, std::vector<Word>& words) {
    std::size_t at = 0;
    while (at < line.size()) {
        char c = line[at];
        // Counting '\r' as a blank lets files with CRLF line ends parse the same.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            auto end = line.find('"', at + 1);
            if (end == std::string_view::npos) return false;
            words.push_back({std::string(line.substr(at + 1, end - at - 1)), true});
            at = end + 1;
        } else {
            // An unquoted word also ends at '#' or a quote: 17#note is the word 17 and a comment,
            // and bias="pull-up" falls into two words, which parsePinOptions refuses.
            auto end = line.find_first_of(" \t\r#\"", at);
            if (end == std::string_view::npos) end = line.size();
            words.push_back({std::string(line.substr(at, end - at)), false});
            at = end;
        }
    }
    return true;
}

std::optional<Bias> ParseBias(std::string_view text) {
    // Compares with BiasName, so reading and printing share one spelling. A new Bias value has to
    // be added to this list as well.
    for (Bias bias : {Bias::AsIs, Bias::Disabled, Bias::PullUp, Bias::PullDown}) {
        if (text == BiasName(bias)) return bias;
    }
    return std::nullopt;
}

bool AllDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Where a pin or a chip's line was first mapped, to name it when it comes again.
struct FirstUse {
    unsigned device;
    unsigned port;
    unsigned bit;
    int sourceLine;
};

// Feed it the lines in order, then call finish() once, last: it moves the collected results out.
class Parser {
  public:
    explicit Parser(const std::string& file) : file_(file) {}

    void parseLine(std::string_view text, int number);
    MappingOutcome finish();

  private:
    void problem(std::string message) {
        problems_.push_back({file_, lineNumber_, std::move(message)});
    }
    void unitLine(const std::vector<Word>& words);
    void chipLine(const std::vector<Word>& words);
    void pinLine(const std::vector<Word>& words);
    std::optional<std::pair<unsigned, unsigned>> parsePin(const std::string& text);
    bool parsePinOptions(const std::vector<Word>& words, PinMapping& pin);
    void checkFirstUses(const PinMapping& pin);

    // A reference, so the caller's string must outlive the parser.
    const std::string& file_;
    int lineNumber_ = 0;
    Mapping mapping_;
    std::vector<MappingProblem> problems_;
    std::optional<ChipRef> chip_;  // the chip of the pins that follow, in the current unit
    // Each unit number with the line that first mapped it.
    std::map<unsigned, int> unitLines_;
    std::map<std::pair<unsigned, unsigned>, int> pinLines_;  // of the current unit
    // Covers the whole file, since a line can serve only one pin in any unit. Chips are compared
    // as written, by label or by path.
    std::map<std::pair<std::string, std::string>, FirstUse> lineUses_;
};

void Parser::parseLine(std::string_view text, int number) {
    lineNumber_ = number;
    std::vector<Word> words;
    if (!SplitWords(text, words)) return problem("a quote is not closed");
    // Blank lines and lines with only a comment.
    if (words.empty()) return;
    const Word& first = words.front();
    // A quoted first word is never taken as a keyword or a pin.
    if (!first.quoted && first.text == "unit") return unitLine(words);
    if (!first.quoted && first.text == "chip") return chipLine(words);
    if (!first.quoted && first.text.find('.') != std::string::npos) return pinLine(words);
    problem("'" + first.text + "' is not 'unit', 'chip' or a pin such as PA.0");
}

void Parser::unitLine(const std::vector<Word>& words) {
    constexpr unsigned kHighest = BRVX_MAX_DEVICES - 1;
    auto device = words.size() == 2 ? tools::ParseDeviceText(words[1].text) : std::nullopt;
    if (!device) return problem("'unit' takes one device number, " + tools::RangeText(kHighest));
    // A new unit starts with no chip and all its pins free. lineUses_ is kept, as lines are shared
    // by all units.
    chip_.reset();
    pinLines_.clear();
    // emplace leaves an existing entry alone, so a third mapping of a unit still names the first
    // line, not the second.
    auto [first, fresh] = unitLines_.emplace(*device, lineNumber_);
    if (!fresh) {
        problem("unit " + std::to_string(*device) + " is mapped again (first at line " +
                std::to_string(first->second) + ")");
    }
    // A repeated unit is added too, so that the pins below it are checked under their own unit and
    // not the one before.
    mapping_.units.push_back({*device, {}, lineNumber_});
}

void Parser::chipLine(const std::vector<Word>& words) {
    if (words.size() != 2 || words[1].text.empty()) {
        return problem("'chip' takes one label, or a device file such as /dev/gpiochip0");
    }
    if (mapping_.units.empty()) return problem("'chip' before any 'unit'");
    const std::string& text = words[1].text;
    // A leading slash alone tells a device file from a label; quoting makes no difference.
    chip_ = ChipRef{text.front() == '/' ? ChipRef::Kind::Path : ChipRef::Kind::Label, text};
}

std::optional<std::pair<unsigned, unsigned>> Parser::parsePin(const std::string& text) {
    // parseLine has made sure there is a dot. The split is at the first one, so "PA.0.1" leaves
    // "0.1" as the bit text.
    auto dot = text.find('.');
    std::string portText = text.substr(0, dot);
    std::string bitText = text.substr(dot + 1);
    auto port = tools::ParsePortText(portText);
    if (!port) {
        problem(tools::PortProblem(portText));
        return std::nullopt;
    }
    auto bit = tools::ParseNumberText(bitText, BRVX_PINS_PER_PORT - 1);
    if (!bit) {
        problem(tools::NumberProblem("bit", bitText, BRVX_PINS_PER_PORT - 1));
        return std::nullopt;
    }
    return std::pair{*port, static_cast<unsigned>(*bit)};
}

bool Parser::parsePinOptions(const std::vector<Word>& words, PinMapping& pin) {
    // Options begin at the third word, after the pin and its line. If bias is given twice, the
    // later one holds.
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& option = words[i].text;
        constexpr std::string_view kBias = "bias=";
        std::optional<Bias> bias;
        if (!words[i].quoted && option.starts_with(kBias))
            bias = ParseBias(option.substr(kBias.size()));
        if (!bias) {
            problem("'" + option +
                    "' is not bias=as-is, bias=disabled, bias=pull-up or bias=pull-down");
            return false;
        }
        pin.bias = *bias;
    }
    return true;
}

void Parser::pinLine(const std::vector<Word>& words) {
    if (mapping_.units.empty()) return problem("a pin before any 'unit'");
    auto pinNumbers = parsePin(words[0].text);
    if (!pinNumbers) return;
    std::string name = PinName(pinNumbers->first, pinNumbers->second);
    if (words.size() < 2) return problem(name + " names no line: an offset or a line name");
    if (!chip_) return problem(name + " has no chip: a 'chip' line comes first in its unit");
    // Takes a copy of the current chip, so a later 'chip' line changes only the pins after it.
    PinMapping pin{pinNumbers->first, pinNumbers->second, *chip_, {}, Bias::AsIs, lineNumber_};
    const Word& line = words[1];
    // An unquoted 17 is offset 17; a quoted "17" is a line with that name.
    if (!line.quoted && AllDigits(line.text)) {
        // The text is known to be digits, so the bound is what can fail here, and it keeps the
        // cast below from losing bits.
        auto offset = tools::ParseNumberText(line.text, UINT32_MAX);
        if (!offset) return problem("line offset '" + line.text + "' is too large");
        pin.line.offset = static_cast<unsigned>(*offset);
    } else if (line.text.empty()) {
        return problem(name + " names an empty line name");
    } else {
        // The offset stays empty, which is how LineRefText and checkFirstUses recognize a named
        // line.
        pin.line.name = line.text;
    }
    if (!parsePinOptions(words, pin)) return;
    checkFirstUses(pin);
    mapping_.units.back().pins.push_back(pin);
}

void Parser::checkFirstUses(const PinMapping& pin) {
    unsigned device = mapping_.units.back().device;
    std::string name = PinName(pin.port, pin.bit);
    // Pins are compared within the current unit only; the same pin may appear in another unit.
    auto [pinUse, freshPin] = pinLines_.emplace(std::pair{pin.port, pin.bit}, lineNumber_);
    if (!freshPin) {
        problem(name + " is mapped again (first at line " + std::to_string(pinUse->second) + ")");
    }
    // Offsets and names are told apart: the same line named both ways is found on resolving.
    std::string lineKey = pin.line.offset ? "#" + std::to_string(*pin.line.offset) : pin.line.name;
    FirstUse use{device, pin.port, pin.bit, lineNumber_};
    // An offset is keyed with a '#': offset 17 becomes "#17" and stays apart from a line named
    // "17".
    auto [lineUse, freshLine] = lineUses_.emplace(std::pair{pin.chip.text, lineKey}, use);
    // A repeated pin is reported once: the same "PA.0 17" twice gives the message above and not
    // this one too.
    if (!freshLine && freshPin) {
        const FirstUse& first = lineUse->second;
        problem("line " + LineRefText(pin.line) + " of chip " + ChipRefText(pin.chip) +
                " is already " + PinName(first.port, first.bit) + " of unit " +
                std::to_string(first.device) + " (line " + std::to_string(first.sourceLine) + ")");
    }
}

MappingOutcome Parser::finish() {
    for (const UnitMapping& unit : mapping_.units) {
        // Only pins that parsed are counted, so a unit whose pin lines all failed is reported here
        // as well.
        if (unit.pins.empty()) {
            problems_.push_back(
                {file_, unit.sourceLine, "unit " + std::to_string(unit.device) + " maps no pin"});
        }
    }
    // Said only when nothing else is wrong, as a faulty 'unit' line already explains the missing
    // unit.
    if (mapping_.units.empty() && problems_.empty()) {
        problems_.push_back({file_, 0, "maps no unit"});
    }
    if (!problems_.empty()) {
        // The problems added above come last but may belong to early lines. A stable sort restores
        // file order and keeps the order within a line, so "is mapped again" stays ahead of "maps
        // no pin".
        std::stable_sort(problems_.begin(), problems_.end(),
                         [](const auto& a, const auto& b) { return a.line < b.line; });
        // Without a mapping there is always at least one problem; PrintProblems in check.cpp
        // relies on that.
        return {std::nullopt, std::move(problems_)};
    }
    mapping_.file = file_;
    return {std::move(mapping_), {}};
}

}  // namespace

const char* BiasName(Bias bias) {
    switch (bias) {
        case Bias::AsIs:
            return "as-is";
        case Bias::Disabled:
            return "disabled";
        case Bias::PullUp:
            return "pull-up";
        case Bias::PullDown:
            return "pull-down";
    }
    return "?";
}

std::string ProblemText(const MappingProblem& problem) {
    if (problem.line == 0) return problem.file + ": " + problem.message;
    return problem.file + ":" + std::to_string(problem.line) + ": " + problem.message;
}

MappingOutcome ParseMapping(std::string_view text, const std::string& file) {
    Parser parser(file);
    int number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        parser.parseLine(line, ++number);
        // The last line may lack a newline. If it has one, the remaining text is empty and no
        // extra line is counted.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parser.finish();
}

// A mapping is a few lines per unit: a file larger than this is not one.
constexpr off_t kMaxMappingBytes = 1 << 20;

MappingOutcome LoadMapping(const std::string& path) {
    auto failed = [&path](std::string why) {
        return MappingOutcome{std::nullopt, {{path, 0, std::move(why)}}};
    };
    // Opened without waiting (a FIFO would hang the check), then judged by what was opened: a
    // device such as /dev/zero would never end.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    // fstat is skipped when the open failed, so errno still holds the open's reason.
    if (!file || fstat(file.get(), &info) != 0)
        return failed(std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return failed("is not a regular file");
    // Refuses a large file before reading any of it. Exactly 1048576 bytes is still accepted.
    if (info.st_size > kMaxMappingBytes) return failed("is larger than 1 MiB: not a mapping");
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(std::string("cannot be read: ") + std::strerror(errno));
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // Checked again while reading, since the file may have grown after its size was taken.
        if (static_cast<off_t>(content.size()) > kMaxMappingBytes)
            return failed("is larger than 1 MiB: not a mapping");
    }
    return ParseMapping(content, path);
}

std::string PinName(unsigned port, unsigned bit) {
    return tools::PortName(port) + "." + std::to_string(bit);
}

std::string LineRefText(const LineRef& line) {
    // Offset 17 prints as 17 and a line named 17 as '17', so messages keep the two apart.
    if (line.offset) return std::to_string(*line.offset);
    return "'" + line.name + "'";
}

std::string ChipRefText(const ChipRef& chip) {
    // A path prints bare and a label in quotes.
    if (chip.kind == ChipRef::Kind::Path) return chip.text;
    return "'" + chip.text + "'";
}

}  // namespace brvx::gpio
