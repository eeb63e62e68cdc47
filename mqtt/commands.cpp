#include <mqtt_protocol.h>

#include <string>

#include "brevonix.h"
#include "bridge_core.h"

namespace brvx::mqtt {
namespace {

using Kind = CommandTopic::Kind;

// What a command's payload asked of its unit: the library's result (nonzero: done), or the
// payload error it was refused with before the unit was asked.
struct Outcome {
    std::int32_t result = 0;
    const char* badPayload = nullptr;
};

Outcome Refused(const char* badPayload) {
    return {0, badPayload};
}

Outcome WriteByte(const CommandTopic& topic, unsigned device, const std::string& payload) {
    auto value = ParseByte(payload);
    if (!value) return Refused("expected a byte: 0-255, 0x00-0xFF");
    if (topic.kind == Kind::kOutput) return {BrvxOutPort(device, topic.port, *value)};
    return {BrvxSetDefaultOutput(device, topic.port, *value)};
}

Outcome WriteBit(const CommandTopic& topic, unsigned device, const std::string& payload) {
    bool on;
    if (payload == "1" || payload == "ON" || payload == "on")
        on = true;
    else if (payload == "0" || payload == "OFF" || payload == "off")
        on = false;
    else
        return Refused("expected ON, OFF, 1 or 0");
    std::uint8_t latch = 0;
    std::int32_t result = BrvxInPort(device, topic.port, &latch);
    if (result) {
        auto mask = std::uint8_t(1u << topic.bit);
        result = BrvxOutPort(device, topic.port, on ? latch | mask : latch & ~mask);
    }
    return {result};
}

Outcome SetDirections(unsigned device, const std::string& payload) {
    auto value = ParseByte(payload);
    if (!value) return Refused("expected a mask: 0-63, bit n for port n");
    return {BrvxSetDirections(device, *value)};
}

Outcome SetFilter(unsigned device, const std::string& payload) {
    auto object = ParseFlatObject(payload);
    std::optional<std::uint8_t> interval, count;
    if (object) {
        interval = ByteField(*object, "interval");
        count = ByteField(*object, "count");
    }
    if (!interval || !count || object->size() != 2)
        return Refused("expected {\"interval\":N,\"count\":N}");
    return {BrvxSetFilter(device, *interval, *count)};
}

Outcome SetTrigger(const CommandTopic& topic, unsigned device, const std::string& payload) {
    auto condition = ParseTriggerCondition(payload);
    if (!condition) return Refused("expected {\"mode\":\"NON|ALT|AND|OR\",\"mask\":N,\"data\":N}");
    return {BrvxSetTrgCond(device, topic.port, &*condition)};
}

Outcome SetWatchdog(unsigned device, const std::string& payload) {
    if (payload == "reset") return {BrvxResetWdt(device)};
    auto cycle = ParseByte(payload);
    if (!cycle) return Refused("expected a cycle code 0-5 or \"reset\"");
    return {BrvxSetWdt(device, *cycle)};
}

Outcome CarryOut(const CommandTopic& topic, unsigned device, const std::string& payload) {
    switch (topic.kind) {
        case Kind::kOutput:
        case Kind::kDefaultOutput:
            return WriteByte(topic, device, payload);
        case Kind::kBit:
            return WriteBit(topic, device, payload);
        case Kind::kDirections:
            return SetDirections(device, payload);
        case Kind::kFilter:
            return SetFilter(device, payload);
        case Kind::kTrigger:
            return SetTrigger(topic, device, payload);
        case Kind::kWatchdog:
            return SetWatchdog(device, payload);
        case Kind::kUnknown:
            break;
    }
    return {};
}

}  // namespace

// To the request's response topic (MQTT 5) with its correlation data, else to its topic with
// "/result" for "/set".
void Bridge::answer(const Inbound& command, const std::string& body) {
    std::string payload = "{\"request\":\"" + JsonEscape(command.topic) + "\"," + body + "}";
    if (!command.responseTopic.empty()) {
        mosquitto_property* properties = nullptr;
        if (command.hasCorrelation)
            mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                          command.correlation.data(),
                                          std::uint16_t(command.correlation.size()));
        publish(command.responseTopic, payload, 1, false, properties);
        mosquitto_property_free_all(&properties);
        return;
    }
    std::string topic = command.topic;
    topic.replace(topic.size() - 4, 4, "/result");  // ".../set" -> ".../result"
    publish(topic, payload, 1, false);
}

void Bridge::refuse(const Inbound& command, const char* reason, const std::string& error) {
    answer(command, std::string("\"ok\":false,\"reason\":\"") + reason + "\",\"error\":\"" +
                        JsonEscape(error) + "\"");
}

void Bridge::handle(const Inbound& command) {
    const std::string unitRoot = options_.prefix + "/unit/";
    const std::string_view topic = command.topic;
    if (!topic.ends_with("/set")) return;  // states and results of other publishers
    ++commands_;
    if (command.tooLarge)
        return refuse(command, "too-large",
                      "payload of " + std::to_string(command.size) + " bytes; at most " +
                          std::to_string(options_.maxPayload));
    if (topic == options_.prefix + "/refresh/set") {
        refresh();
        return answer(command, "\"ok\":true");
    }
    if (!topic.starts_with(unitRoot)) return;
    CommandTopic parsed = ParseCommandTopic(topic.substr(unitRoot.size()));
    if (!parsed.device || !units_[*parsed.device].served)
        return refuse(command, "no-unit", "no unit of that number is served");
    if (parsed.kind == Kind::kUnknown)
        return refuse(command, "unknown-command", "no such command topic");
    Unit& unit = units_[*parsed.device];
    if (!unit.open) tryOpen(unit);
    if (!unit.open) return refuse(command, "absent", "the unit is not plugged in");
    Outcome outcome = CarryOut(parsed, unit.number, command.payload);
    if (outcome.badPayload) return refuse(command, "bad-payload", outcome.badPayload);
    std::int32_t code = 0;
    if (failed(unit, outcome.result, &code))
        return answer(command,
                      "\"ok\":false,\"reason\":\"library\",\"code\":" + std::to_string(code) +
                          ",\"error\":\"" + JsonEscape(CodeName(code)) + "\"");
    answer(command, "\"ok\":true");
    poll(unit, false);
}

}  // namespace brvx::mqtt
