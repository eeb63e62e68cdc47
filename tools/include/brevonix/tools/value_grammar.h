// Values as the programs' command lines and requests take them, one grammar for all:
// - numbers: decimal digits, or 0x (or 0X) followed by hexadecimal digits. No sign, no spaces, no
//   octal: a leading zero is a decimal zero, so 010 is ten and 09 is nine;
// - ports: PA to PF in any case, or 0 to 5;
// - trigger modes: NON, ALT, AND, OR in any case, or their numbers 0 to 3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brvx::tools {

// The number, or nothing when text is not one or is above limit.
std::optional<std::uint64_t> ParseNumberText(std::string_view text, std::uint64_t limit);

// "0 to 5": the values 0 to high, as every message and help text here writes a range.
std::string RangeText(std::uint64_t high);

// "bad port value '256': 0 to 255, in decimal or hexadecimal with 0x"
std::string NumberProblem(std::string_view what, std::string_view text, std::uint64_t limit);

// The port number, or nothing when text names no port.
std::optional<unsigned> ParsePortText(std::string_view text);

// "PA to PF, or 0 to 5"
std::string PortRangeText();

// "'PG' is not a port (PA to PF, or 0 to 5)"
std::string PortProblem(std::string_view text);

// "PA" to "PF" for ports 0 to 5.
std::string PortName(unsigned port);

// The trigger mode, or nothing when text names none.
std::optional<std::uint8_t> ParseTriggerModeText(std::string_view text);

// "NON, ALT, AND, OR or 0 to 3"
std::string TriggerModeRangeText();

// "bad trigger mode (NON, ALT, AND, OR) 'XOR': 0 to 3, in decimal or hexadecimal with 0x"
std::string TriggerModeProblem(std::string_view text);

// "NON", "ALT", "AND", "OR"; "?" for a number that is no mode.
const char* TriggerModeName(unsigned mode);

// A unit number, 0 to the highest device number.
std::optional<unsigned> ParseDeviceText(std::string_view text);

}  // namespace brvx::tools
