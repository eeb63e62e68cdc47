#include "values.h"

#include <cctype>
#include <cstdio>

#include "brevonix/cli/number_grammar.h"
#include "unit.h"

namespace brvx::cli {

unsigned ParsePort(const std::string& text) {
    if (text.size() == 2 && std::toupper(static_cast<unsigned char>(text[0])) == 'P') {
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
        if (letter >= 'A' && letter <= 'F') return static_cast<unsigned>(letter - 'A');
    }
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
        return static_cast<unsigned>(text[0] - '0');
    throw CommandError(kExitUsage, "'" + text + "' is not a port (PA to PF, or 0 to 5)");
}

std::string PortName(unsigned port) {
    return std::string("P") + static_cast<char>('A' + port);
}

std::uint32_t ParseNumber(const std::string& text, std::uint32_t limit, const char* what) {
    auto value = ParseNumberText(text, limit);
    if (!value) throw CommandError(kExitUsage, NumberProblem(what, text, limit));
    return static_cast<std::uint32_t>(*value);
}

std::uint8_t ParseByte(const std::string& text, const char* what) {
    return static_cast<std::uint8_t>(ParseNumber(text, 255, what));
}

std::pair<std::string, std::string> SplitAssignment(const std::string& text) {
    auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
        throw CommandError(kExitUsage, "'" + text + "' is not of the form NAME=VALUE");
    return {text.substr(0, equals), text.substr(equals + 1)};
}

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace brvx::cli
