/*
 * Parses numbers, ports, trigger modes and device numbers, and builds the matching range and error
 * texts. Modes and devices go through the one number parser, while ports accept a name or a single
 * digit. The texts take their limits from the same constants as the parsers, so that messages and
 * accepted values agree.
 */
#include "brevonix/tools/value_grammar.h"

#include <array>
#include <cctype>

#include "brevonix.h"

namespace brvx::tools {
namespace {

// The index is the mode's number, used both for parsing and for naming; the assertion below guards
// that order.
constexpr std::array<const char*, 4> kTriggerModeNames = {"NON", "ALT", "AND", "OR"};
static_assert(BRVX_TRG_NON == 0 && BRVX_TRG_ALT == 1 && BRVX_TRG_AND == 2 && BRVX_TRG_OR == 3,
              "the mode names are in the modes' order");

std::optional<unsigned> DigitValue(char c, unsigned base) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (base == 16 && c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (base == 16 && c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// The second argument has to be in capitals already, as only text is converted. The cast is needed
// because toupper() is undefined for negative char values.
bool SameLetters(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
    return true;
}

}  // namespace

std::optional<std::uint64_t> ParseNumberText(std::string_view text, std::uint64_t limit) {
    unsigned base = 10;
    // A bare "0x" is too short for the prefix, stays decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        auto digit = DigitValue(c, base);
        if (!digit) return std::nullopt;
        // The first test keeps limit - digit from wrapping below zero; the second asks whether
        // value * base + digit would pass limit. With limit 255, "256" reaches value 25 and digit
        // 6: (255 - 6) / 10 is 24, so it is refused. For "255" the quotient is 25, so it passes.
        if (*digit > limit || value > (limit - *digit) / base)
            return std::nullopt;  // above limit, checked before it could wrap
        value = value * base + *digit;
    }
    return value;
}

std::string RangeText(std::uint64_t high) {
    return "0 to " + std::to_string(high);
}

std::string NumberProblem(std::string_view what, std::string_view text, std::uint64_t limit) {
    return "bad " + std::string(what) + " '" + std::string(text) + "': " + RangeText(limit) +
           ", in decimal or hexadecimal with 0x";
}

std::optional<unsigned> ParsePortText(std::string_view text) {
    for (unsigned port = 0; port < BRVX_PORT_COUNT; ++port)
        if (SameLetters(text, PortName(port))) return port;
    // Exactly one digit is taken, so "00" and "0x1" name no port, unlike in the general number
    // grammar.
    if (text.size() == 1 && text[0] >= '0' && text[0] < '0' + BRVX_PORT_COUNT)
        return static_cast<unsigned>(text[0] - '0');
    return std::nullopt;
}

std::string PortRangeText() {
    return PortName(0) + " to " + PortName(BRVX_PORT_COUNT - 1) + ", or " +
           RangeText(BRVX_PORT_COUNT - 1);
}

std::string PortProblem(std::string_view text) {
    return "'" + std::string(text) + "' is not a port (" + PortRangeText() + ")";
}

std::string PortName(unsigned port) {
    // The port is not checked: callers pass one below BRVX_PORT_COUNT. Port 5 gives "PF".
    return std::string("P") + static_cast<char>('A' + port);
}

std::optional<std::uint8_t> ParseTriggerModeText(std::string_view text) {
    for (std::size_t mode = 0; mode < kTriggerModeNames.size(); ++mode)
        if (SameLetters(text, kTriggerModeNames[mode])) return static_cast<std::uint8_t>(mode);
    // Numbers follow the general grammar, so "0x2" is AND, as "2" is. The limit of 3 makes the
    // narrowing below lossless.
    auto number = ParseNumberText(text, BRVX_TRG_OR);
    if (number) return static_cast<std::uint8_t>(*number);
    return std::nullopt;
}

std::string TriggerModeRangeText() {
    std::string text;
    for (const char* name : kTriggerModeNames) text += std::string(name) + ", ";
    // Drops the ", " after the last name; the table is never empty, so there are always two
    // characters to remove.
    text.resize(text.size() - 2);
    return text + " or " + RangeText(BRVX_TRG_OR);
}

std::string TriggerModeProblem(std::string_view text) {
    return NumberProblem("trigger mode (NON, ALT, AND, OR)", text, BRVX_TRG_OR);
}

const char* TriggerModeName(unsigned mode) {
    return mode < kTriggerModeNames.size() ? kTriggerModeNames[mode] : "?";
}

std::optional<unsigned> ParseDeviceText(std::string_view text) {
    // Device numbers start at 0, so the highest is one below the count.
    auto number = ParseNumberText(text, BRVX_MAX_DEVICES - 1);
    if (number) return static_cast<unsigned>(*number);
    return std::nullopt;
}

}  // namespace brvx::tools
