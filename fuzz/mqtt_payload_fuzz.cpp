// Arbitrary bytes as a command payload: the bridge's payload parsers take only what they promise
// (a flat object written again from what was read reads back the same; a trigger condition's mode
// is one the library has; a value stays within its limit).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "payload.h"

namespace mq = brvx::mqtt;

namespace {

std::string Written(const std::map<std::string, mq::JsonValue>& object) {
    std::string text = "{";
    for (const auto& [key, value] : object) {
        if (text.size() > 1) text += ',';
        text += '"' + mq::JsonEscape(key) + "\":";
        if (auto* number = std::get_if<std::int64_t>(&value))
            text += std::to_string(*number);
        else
            text += '"' + mq::JsonEscape(std::get<std::string>(value)) + '"';
    }
    return text + '}';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto object = mq::ParseFlatObject(text)) {
        auto again = mq::ParseFlatObject(Written(*object));
        if (!again || *again != *object) __builtin_trap();
    }
    if (auto condition = mq::ParseTriggerCondition(text))
        if (condition->mode > BRVX_TRG_OR) __builtin_trap();
    unsigned limit = size ? data[0] : 255;
    if (auto value = mq::ParseValue(text.substr(size ? 1 : 0), limit))
        if (*value > limit) __builtin_trap();
    return 0;
}
