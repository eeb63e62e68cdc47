/*
 * Builds JSON objects as text: each member is appended to one growing string, its key escaped here
 * and its value taken as ready-made JSON.
 */
#include "json.h"

#include <cstdio>

namespace brvx::cli {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

JsonObject& JsonObject::add(const std::string& key, const std::string& rawValue) {
    if (!body_.empty()) body_ += ",";
    body_ += JsonString(key) + ":" + rawValue;
    return *this;
}

}  // namespace brvx::cli
