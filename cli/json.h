// Just enough JSON for the tool's output: objects written in order, strings escaped.
#pragma once

#include <cstdint>
#include <string>

namespace brvx::cli {

std::string JsonString(const std::string& text);

class JsonObject {
  public:
    JsonObject& add(const std::string& key, const std::string& rawValue);
    JsonObject& text(const std::string& key, const std::string& value) {
        return add(key, JsonString(value));
    }
    JsonObject& number(const std::string& key, std::int64_t value) {
        return add(key, std::to_string(value));
    }
    JsonObject& boolean(const std::string& key, bool value) {
        return add(key, value ? "true" : "false");
    }
    std::string str() const { return "{" + body_ + "}"; }

  private:
    std::string body_;
};

}  // namespace brvx::cli
