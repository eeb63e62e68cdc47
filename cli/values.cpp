/*
 * Turns command-line words into checked values: bad text ends in a CommandError with the usage
 * exit code, so callers need no error path of their own.
 */
#include "values.h"

#include <cstdio>

#include "brevonix/tools/value_grammar.h"
#include "unit.h"

namespace brvx::cli {

unsigned ParsePort(const std::string& text) {
    auto port = tools::ParsePortText(text);
    if (!port) throw CommandError(kExitUsage, tools::PortProblem(text));
    return *port;
}

std::uint32_t ParseNumber(const std::string& text, std::uint32_t limit, const char* what) {
    auto value = tools::ParseNumberText(text, limit);
    if (!value) throw CommandError(kExitUsage, tools::NumberProblem(what, text, limit));
    // The narrowing loses nothing while the value is within limit, itself 32 bits wide.
    return static_cast<std::uint32_t>(*value);
}

std::uint8_t ParseByte(const std::string& text, const char* what) {
    return static_cast<std::uint8_t>(ParseNumber(text, 255, what));
}

std::pair<std::string, std::string> SplitAssignment(const std::string& text) {
    auto equals = text.find('=');
    // Both sides must be non-empty; A=B=C passes and gives A and B=C.
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
        throw CommandError(kExitUsage, "'" + text + "' is not of the form NAME=VALUE");
    return {text.substr(0, equals), text.substr(equals + 1)};
}

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    // digits is a minimum width: 5 prints as 0x05, but 0x1FF keeps its three digits.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace brvx::cli
