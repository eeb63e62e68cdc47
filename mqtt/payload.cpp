#include "payload.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "brevonix.h"

namespace brvx::mqtt {
namespace {

constexpr const char* kPortNames[kPorts] = {"PA", "PB", "PC", "PD", "PE", "PF"};

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::optional<unsigned> PortNumber(std::string_view name) {
    for (unsigned port = 0; port < kPorts; ++port)
        if (name == kPortNames[port]) return port;
    return std::nullopt;
}

const char* PortName(unsigned port) {
    return port < kPorts ? kPortNames[port] : "?";
}

std::optional<std::uint8_t> ParseByte(std::string_view text) {
    text = Trim(text);
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 8) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
    }
    if (value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<unsigned> ParseSmall(std::string_view text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (text.size() == 2 && text[0] == '0') return std::nullopt;
    return value;
}

std::optional<std::map<std::string, JsonValue>> ParseFlatObject(std::string_view text) {
    std::size_t at = 0;
    auto blanks = [&] {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    };
    auto string = [&]() -> std::optional<std::string> {
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        std::string out;
        for (++at; at < text.size(); ++at) {
            char c = text[at];
            if (c == '"') {
                ++at;
                return out;
            }
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            out += c;
        }
        return std::nullopt;
    };
    std::map<std::string, JsonValue> object;
    blanks();
    if (at >= text.size() || text[at++] != '{') return std::nullopt;
    blanks();
    if (at < text.size() && text[at] == '}') {
        ++at;
    } else {
        for (;;) {
            blanks();
            auto key = string();
            if (!key) return std::nullopt;
            blanks();
            if (at >= text.size() || text[at++] != ':') return std::nullopt;
            blanks();
            if (at < text.size() && text[at] == '"') {
                auto value = string();
                if (!value) return std::nullopt;
                object[*key] = *value;
            } else {
                bool negative = at < text.size() && text[at] == '-';
                if (negative) ++at;
                std::size_t start = at;
                std::int64_t value = 0;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 12)
                    value = value * 10 + (text[at++] - '0');
                if (at == start || (at < text.size() && text[at] >= '0' && text[at] <= '9'))
                    return std::nullopt;
                object[*key] = negative ? -value : value;
            }
            blanks();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == '}') {
                ++at;
                break;
            }
            return std::nullopt;
        }
    }
    blanks();
    if (at != text.size()) return std::nullopt;
    return object;
}

std::optional<std::uint8_t> ByteField(const std::map<std::string, JsonValue>& object,
                                      const std::string& key) {
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (auto* number = std::get_if<std::int64_t>(&found->second)) {
        if (*number < 0 || *number > 255) return std::nullopt;
        return static_cast<std::uint8_t>(*number);
    }
    return ParseByte(std::get<std::string>(found->second));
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
            std::snprintf(text, sizeof text, "unit status 0x%02X", unsigned(code & 0xFF));
            return text;
        }
    }
}

CommandTopic ParseCommandTopic(std::string_view rest) {
    CommandTopic topic;
    auto parts = Split(rest, '/');
    topic.device = ParseSmall(parts[0]);
    if (topic.device && *topic.device >= kDevices) topic.device.reset();
    if (parts.size() < 3 || parts.back() != "set") return topic;
    using Kind = CommandTopic::Kind;
    if (parts.size() == 3) {
        if (parts[1] == "directions") topic.kind = Kind::Directions;
        if (parts[1] == "filter") topic.kind = Kind::Filter;
        if (parts[1] == "watchdog") topic.kind = Kind::Watchdog;
        return topic;
    }
    if (parts[1] != "port") return topic;
    auto port = PortNumber(parts[2]);
    if (!port) return topic;
    topic.port = *port;
    if (parts.size() == 4) {
        topic.kind = Kind::Output;
    } else if (parts.size() == 5) {
        if (parts[3] == "trigger") topic.kind = Kind::Trigger;
        if (parts[3] == "default") topic.kind = Kind::DefaultOutput;
    } else if (parts.size() == 6 && parts[3] == "bit") {
        auto bit = ParseSmall(parts[4]);
        if (bit && *bit < 8) {
            topic.kind = Kind::Bit;
            topic.bit = *bit;
        }
    }
    return topic;
}

}  // namespace brvx::mqtt
