// What the bridge reads from command topics and payloads, and the JSON it writes: plain functions
// with no broker or unit behind them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brvx::mqtt {

inline constexpr unsigned kPorts = 6;
inline constexpr unsigned kDevices = 16;

// "PA" to "PF" -> 0 to 5.
std::optional<unsigned> PortNumber(std::string_view name);
const char* PortName(unsigned port);

// A byte written as decimal, 0x hex or 0b binary, with optional surrounding blanks: 0 to 255.
std::optional<std::uint8_t> ParseByte(std::string_view text);
// A whole number 0 to 99 with no sign or blanks: a device or bit number in a topic.
std::optional<unsigned> ParseSmall(std::string_view text);

// A flat JSON object whose values are whole numbers or strings. nullopt for anything else.
using JsonValue = std::variant<std::int64_t, std::string>;
std::optional<std::map<std::string, JsonValue>> ParseFlatObject(std::string_view text);

// A field of such an object as a byte (a number 0 to 255, or a string ParseByte accepts).
std::optional<std::uint8_t> ByteField(const std::map<std::string, JsonValue>& object,
                                      const std::string& key);

// Text put inside JSON quotes with ", \ and control characters escaped.
std::string JsonEscape(std::string_view text);

// The library's name for one of its codes, or "unit status 0xNN".
std::string CodeName(std::int32_t code);

// What a topic below <prefix>/unit/ asks for. kind names the command; port and bit are set when
// the topic carries them.
struct CommandTopic {
    enum class Kind { Output, Bit, Directions, Filter, Trigger, Watchdog, DefaultOutput, Unknown };
    std::optional<unsigned> device;  // nullopt: not a device number 0 to 15
    Kind kind = Kind::Unknown;
    unsigned port = 0;
    unsigned bit = 0;
};
// rest is the topic after "<prefix>/unit/", ending in "/set".
CommandTopic ParseCommandTopic(std::string_view rest);

}  // namespace brvx::mqtt
