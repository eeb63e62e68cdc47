// Numbers as the command lines of the brevonix tool and the simulated driver take them: decimal
// digits, or 0x (or 0X) followed by hexadecimal digits. No sign, no spaces, no octal: a leading
// zero is a decimal zero, so 010 is ten and 09 is nine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brvx::cli {

// The number, or nothing when text is not one or is above limit.
inline std::optional<std::uint64_t> ParseNumberText(std::string_view text, std::uint64_t limit) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (digit > limit || value > (limit - digit) / base)
            return std::nullopt;  // above limit, checked before it could wrap
        value = value * base + digit;
    }
    return value;
}

// "bad port value '256': 0 to 255, in decimal or hexadecimal with 0x"
inline std::string NumberProblem(std::string_view what, std::string_view text,
                                 std::uint64_t limit) {
    return "bad " + std::string(what) + " '" + std::string(text) + "': 0 to " +
           std::to_string(limit) + ", in decimal or hexadecimal with 0x";
}

}  // namespace brvx::cli
