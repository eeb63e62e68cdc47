// What the bridge reads from command topics and payloads, and the JSON it writes: plain functions
// with no broker or unit behind them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brevonix.h"
#include "brevonix/tools/value_grammar.h"

namespace brvx::mqtt {

inline constexpr unsigned kPorts = BRVX_PORT_COUNT;
inline constexpr unsigned kDevices = BRVX_MAX_DEVICES;
inline constexpr unsigned kAllPortsMask = BRVX_ALL_PORTS;

using tools::PortName;
// A port's name in a topic ("PA" to "PF", upper case) -> 0 to 5.
std::optional<unsigned> PortNumber(std::string_view name);

// A value in the tools' grammar (decimal, or hexadecimal with 0x) from 0 to limit (at most 255).
std::optional<std::uint8_t> ParseValue(std::string_view text, unsigned limit = 255);
// A whole number 0 to 99 with no sign or blanks: a device or bit number in a topic.
std::optional<unsigned> ParseSmall(std::string_view text);

// A flat JSON object whose values are whole numbers or strings. nullopt for anything else.
using JsonValue = std::variant<std::int64_t, std::string>;
std::optional<std::map<std::string, JsonValue>> ParseFlatObject(std::string_view text);

// A field of such an object as a value 0 to limit: a number, or a string ParseValue accepts.
std::optional<std::uint8_t> ByteField(const std::map<std::string, JsonValue>& object,
                                      const std::string& key, unsigned limit = 255);

// A trigger condition: {"mode":M,"mask":N,"data":N} with the mode by name (NON, ALT, AND, OR) or
// number 0 to 3; mask 255 and data 0 when left out. Nothing for any other key or a bad value.
std::optional<BrvxTrgCond> ParseTriggerCondition(std::string_view text);

// Text put inside JSON quotes with ", \ and control characters escaped.
std::string JsonEscape(std::string_view text);

// The library's name for one of its codes, or "unit status 0xNN".
std::string CodeName(std::int32_t code);

// What a topic below <prefix>/unit/ asks for. kind names the command; port and bit are set when
// the topic carries them.
struct CommandTopic {
    enum class Kind {
        kOutput,
        kBit,
        kDirections,
        kFilter,
        kTrigger,
        kWatchdog,
        kDefaultOutput,
        kUnknown,
    };
    std::optional<unsigned> device;  // nullopt: no device number below kDevices
    Kind kind = Kind::kUnknown;
    unsigned port = 0;
    unsigned bit = 0;
};
// rest is the topic after "<prefix>/unit/", ending in "/set".
CommandTopic ParseCommandTopic(std::string_view rest);

// Whether an answer may go to a request's MQTT 5 response topic: only to a topic below
// replyPrefix, without wildcards or empty levels, whose last level is not "set". Nothing there
// is a state, an event or a command of any station.
bool ResponseTopicAllowed(std::string_view topic, std::string_view replyPrefix);

}  // namespace brvx::mqtt
