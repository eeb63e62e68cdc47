// Arbitrary text as a command topic (after "<prefix>/unit/") and as a response topic with its
// allowed prefix (before the first newline): the bridge's topic parsers name only units, ports
// and bits that exist, and allow a response topic only below the prefix, with no wildcard, no
// empty level and no last level "set".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "payload.h"

namespace mq = brvx::mqtt;

namespace {

bool Allowed(std::string_view topic, std::string_view prefix) {
    if (prefix.empty() || !topic.starts_with(prefix) || topic.size() <= prefix.size() + 1 ||
        topic[prefix.size()] != '/')
        return false;
    std::string_view below = topic.substr(prefix.size() + 1);
    if (below.find_first_of("+#") != std::string_view::npos) return false;
    if (below.starts_with('/') || below.ends_with('/') ||
        below.find("//") != std::string_view::npos)
        return false;
    return below != "set" && !below.ends_with("/set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using Kind = mq::CommandTopic::Kind;
    mq::CommandTopic topic = mq::ParseCommandTopic(text);
    if (topic.device && *topic.device >= mq::kDevices) __builtin_trap();
    if (topic.kind != Kind::kUnknown && !text.ends_with("/set")) __builtin_trap();
    bool onPort = topic.kind == Kind::kOutput || topic.kind == Kind::kBit ||
                  topic.kind == Kind::kTrigger || topic.kind == Kind::kDefaultOutput;
    if (onPort && topic.port >= mq::kPorts) __builtin_trap();
    if (topic.bit >= BRVX_PINS_PER_PORT) __builtin_trap();
    if (auto small = mq::ParseSmall(text); small && *small > 99) __builtin_trap();

    std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return 0;
    std::string_view prefix = text.substr(0, newline), response = text.substr(newline + 1);
    if (mq::ResponseTopicAllowed(response, prefix) != Allowed(response, prefix)) __builtin_trap();
    return 0;
}
