/*
 * Turns the text of command topics and payloads into range-checked values, and result codes and
 * raw text into strings fit for JSON. A topic is split at its slashes and recognised by its number
 * of levels and their words. A trigger payload is first read whole into a map of numbers and
 * strings, and its fields are then narrowed to bytes one by one. Input that does not fit gives an
 * empty optional, false or the unknown kind, so callers have to test the result before using it.
 */
#include "payload.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "brevonix.h"

namespace brvx::mqtt {
namespace {

// The parts are views into text, which has to outlive them. There is at least one part even for
// empty text, and empty levels are kept: "0//set" gives "0", "" and "set".
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Reads a flat JSON object: strings without escapes, whole numbers of at most 12 digits.
class FlatObjectReader {
  public:
    explicit FlatObjectReader(std::string_view text) : text_(text) {}

    std::optional<std::map<std::string, JsonValue>> object() {
        std::map<std::string, JsonValue> members;
        blanks();
        if (!take('{')) return std::nullopt;
        blanks();
        // An empty object is accepted here; whether a key is required is for the caller to decide.
        if (!take('}')) {
            do {
                blanks();
                auto key = string();
                if (!key) return std::nullopt;
                blanks();
                if (!take(':')) return std::nullopt;
                blanks();
                JsonValue value;
                if (!readValue(value)) return std::nullopt;
                // When a key is repeated, the last value wins.
                members[*key] = std::move(value);
                blanks();
            } while (take(','));
            if (!take('}')) return std::nullopt;
        }
        blanks();
        // Anything but blanks after the closing brace makes the whole text invalid.
        if (at_ != text_.size()) return std::nullopt;
        return members;
    }

  private:
    void blanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }

    // Moves on only when the character matches, so a failed call can be followed by a try for
    // something else.
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        for (; at_ < text_.size(); ++at_) {
            char c = text_[at_];
            if (c == '"') {
                ++at_;
                return out;
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // refused as control characters; with it, UTF-8 text passes unchanged.
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            out += c;
        }
        return std::nullopt;
    }

    // A string or a number into out; false for anything else. (An out parameter rather than an
    // optional variant, which some optimisers take for uninitialised.)
    bool readValue(JsonValue& out) {
        // Only looks at the quote, because string() has to consume it itself.
        if (at_ < text_.size() && text_[at_] == '"') {
            auto text = string();
            if (!text) return false;
            out = std::move(*text);
            return true;
        }
        return readNumber(out);
    }

    bool readNumber(JsonValue& out) {
        bool negative = take('-');
        std::size_t start = at_;
        std::int64_t value = 0;
        while (isDigit() && at_ - start < 12) value = value * 10 + (text_[at_++] - '0');
        // The loop stops after 12 digits, so a 13th is still waiting here and refuses the number;
        // the value therefore cannot overflow. A lone minus sign is refused too. For 1.5 this
        // reads 1, and object() then fails at the full stop.
        if (at_ == start || isDigit()) return false;
        out = negative ? -value : value;
        return true;
    }

    bool isDigit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }

    std::string_view text_;
    // Index of the next unread character; it only moves forward.
    std::size_t at_ = 0;
};

}  // namespace

std::optional<unsigned> PortNumber(std::string_view name) {
    for (unsigned port = 0; port < kPorts; ++port)
        if (name == PortName(port)) return port;
    return std::nullopt;
}

std::optional<std::uint8_t> ParseValue(std::string_view text, unsigned limit) {
    // The cap at 255 keeps the cast below from losing bits: a limit of 300 acts as 255.
    auto value = tools::ParseNumberText(text, std::min(limit, 255u));
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

std::optional<unsigned> ParseSmall(std::string_view text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    // Refusing "07" leaves each number one spelling, so two different topics cannot name the same
    // device or bit.
    if (text.size() == 2 && text[0] == '0') return std::nullopt;
    return value;
}

std::optional<std::map<std::string, JsonValue>> ParseFlatObject(std::string_view text) {
    FlatObjectReader reader{text};
    return reader.object();
}

std::optional<std::uint8_t> ByteField(const std::map<std::string, JsonValue>& object,
                                      const std::string& key, unsigned limit) {
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (auto* number = std::get_if<std::int64_t>(&found->second)) {
        // Compared at full width before the cast, so 256 or -1 is refused and does not wrap to 0
        // or 255.
        if (*number < 0 || *number > std::int64_t(std::min(limit, 255u))) return std::nullopt;
        return static_cast<std::uint8_t>(*number);
    }
    // JsonValue holds either a number or a string, so this get cannot throw once the number is
    // ruled out.
    return ParseValue(std::get<std::string>(found->second), limit);
}

std::optional<BrvxTrgCond> ParseTriggerCondition(std::string_view text) {
    auto object = ParseFlatObject(text);
    if (!object) return std::nullopt;
    BrvxTrgCond condition{BRVX_TRG_NON, 0xFF, 0};
    // Refusing unknown keys means that a misspelt "maks" is an error, where it would otherwise
    // leave the mask silently at 255.
    for (const auto& [key, value] : *object)
        if (key != "mode" && key != "mask" && key != "data") return std::nullopt;
    auto mode = object->find("mode");
    if (mode == object->end()) return std::nullopt;
    auto* name = std::get_if<std::string>(&mode->second);
    // A string goes only to the mode names and a number only to ByteField, which refuses values
    // above BRVX_TRG_OR.
    auto modeValue =
        name ? tools::ParseTriggerModeText(*name) : ByteField(*object, "mode", BRVX_TRG_OR);
    if (!modeValue) return std::nullopt;
    condition.mode = *modeValue;
    const std::pair<const char*, std::uint8_t*> fields[] = {{"mask", &condition.mask},
                                                            {"data", &condition.data}};
    for (auto [key, field] : fields) {
        // ByteField returns nothing both for a missing key and for a bad value, so presence is
        // tested first: a missing field keeps its default, a bad one refuses the whole condition.
        if (!object->count(key)) continue;
        auto byte = ByteField(*object, key);
        if (!byte) return std::nullopt;
        *field = *byte;
    }
    return condition;
}

std::string JsonEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string CodeName(std::int32_t code) {
    switch (code) {
        case BRVX_SUCCEEDED:
            return "succeeded";
        case BRVX_SYSTEM_ERROR:
            return "system error";
        case BRVX_DEVICE_NOT_FOUND:
            return "device not found";
        case BRVX_DEVICE_IN_USE:
            return "device in use";
        case BRVX_INVALID_DEVICE:
            return "invalid device";
        case BRVX_INVALID_ARGUMENT:
            return "invalid argument";
        case BRVX_INVALID_PORT:
            return "invalid port";
        case BRVX_BAD_DIRECTION:
            return "bad direction";
        case BRVX_DATA_NOT_ACCORD:
            return "data not accord";
        default: {
            char text[32];
            // Only the low byte is shown, so the text always has two hexadecimal digits: 5 gives
            // 0x05.
            std::snprintf(text, sizeof text, "unit status 0x%02X", unsigned(code & 0xFF));
            return text;
        }
    }
}

CommandTopic ParseCommandTopic(std::string_view rest) {
    CommandTopic topic;
    auto parts = Split(rest, '/');
    // Split gives at least one part, so parts[0] exists even for an empty topic. The device is
    // read before the command so that it is known even when the kind stays unknown.
    topic.device = ParseSmall(parts[0]);
    if (topic.device && *topic.device >= kDevices) topic.device.reset();
    if (parts.size() < 3 || parts.back() != "set") return topic;
    using Kind = CommandTopic::Kind;
    // The number of parts selects the form: 0/filter/set has 3, 0/port/PA/set 4,
    // 0/port/PA/trigger/set 5 and 0/port/PA/bit/3/set 6.
    if (parts.size() == 3) {
        if (parts[1] == "directions") topic.kind = Kind::kDirections;
        if (parts[1] == "filter") topic.kind = Kind::kFilter;
        if (parts[1] == "watchdog") topic.kind = Kind::kWatchdog;
        return topic;
    }
    if (parts[1] != "port") return topic;
    auto port = PortNumber(parts[2]);
    if (!port) return topic;
    // Set before the rest is checked, so port may be filled in while kind is still kUnknown.
    topic.port = *port;
    if (parts.size() == 4) {
        topic.kind = Kind::kOutput;
    } else if (parts.size() == 5) {
        if (parts[3] == "trigger") topic.kind = Kind::kTrigger;
        if (parts[3] == "default") topic.kind = Kind::kDefaultOutput;
    } else if (parts.size() == 6 && parts[3] == "bit") {
        auto bit = ParseSmall(parts[4]);
        if (bit && *bit < BRVX_PINS_PER_PORT) {
            topic.kind = Kind::kBit;
            topic.bit = *bit;
        }
    }
    return topic;
}

bool ResponseTopicAllowed(std::string_view topic, std::string_view replyPrefix) {
    // The length test asks for at least one character after the slash and makes the index that
    // follows valid. The slash test keeps a prefix of a/reply from matching a/reply2/x.
    if (replyPrefix.empty() || topic.size() <= replyPrefix.size() + 1 ||
        !topic.starts_with(replyPrefix) || topic[replyPrefix.size()] != '/')
        return false;
    auto levels = Split(topic.substr(replyPrefix.size() + 1), '/');
    for (std::string_view level : levels)
        if (level.empty() || level.find_first_of("+#") != std::string_view::npos) return false;
    // Only the last level matters here: a/reply/set/x passes, a/reply/x/set does not.
    return levels.back() != "set";
}

}  // namespace brvx::mqtt
