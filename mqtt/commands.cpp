/*
 * Carries out the commands that the network thread left in the bridge's queue, and answers them.
 * `carryOutCommands` takes them one at a time on the main thread. `handle` turns away those it
 * cannot serve, then gives the rest to `CarryOut`, whose helpers parse the payload before they
 * touch the unit. A `CommandOutcome` brings back either a library result or a payload error, and
 * `handle` makes the answer from it. Units changed on the way are only flagged, and are read once
 * the slice is over.
 */
#include <mqtt_protocol.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "brevonix.h"
#include "bridge_core.h"

namespace brvx::mqtt {
namespace {

using Kind = CommandTopic::Kind;

// What a command's payload asked of its unit: the library's result (nonzero: done), or the
// payload error it was refused with before the unit was asked.
struct CommandOutcome {
    // Zero is the library's failure value, so a default outcome is not a success. A refused
    // payload keeps that zero, which is why `badPayload` has to be looked at before `result`.
    CommandOutcome(std::int32_t done = 0) : result(done) {}  // NOLINT: a library result converts
    std::int32_t result;
    // Empty means the payload was accepted, so a refusal needs a text that is not empty.
    std::string badPayload;
};

CommandOutcome Refused(std::string badPayload) {
    CommandOutcome outcome;
    outcome.badPayload = std::move(badPayload);
    return outcome;
}

CommandOutcome WriteByte(const CommandTopic& topic, unsigned device, const std::string& payload) {
    auto value = ParseValue(payload);
    if (!value) return Refused(tools::NumberProblem("byte", payload, 255));
    if (topic.kind == Kind::kOutput) return {BrvxOutPort(device, topic.port, *value)};
    return {BrvxSetDefaultOutput(device, topic.port, *value)};
}

// The library call writes a whole port, so one bit is changed by reading the port's byte, altering
// it and writing it back.
CommandOutcome WriteBit(const CommandTopic& topic, unsigned device, const std::string& payload) {
    bool on;
    if (payload == "1" || payload == "ON" || payload == "on")
        on = true;
    else if (payload == "0" || payload == "OFF" || payload == "off")
        on = false;
    else
        return Refused("expected ON, OFF, 1 or 0");
    std::uint8_t latch = 0;
    std::int32_t result = BrvxInPort(device, topic.port, &latch);
    // Without a successful read there is no byte to merge into, so nothing is written and the
    // read's zero goes back as the failure. With bit 3 the mask is 0x08: ON turns 0x41 into 0x49,
    // OFF turns 0x49 into 0x41.
    if (result) {
        auto mask = std::uint8_t(1u << topic.bit);
        result = BrvxOutPort(device, topic.port, on ? latch | mask : latch & ~mask);
    }
    return {result};
}

CommandOutcome SetDirections(unsigned device, const std::string& payload) {
    auto value = ParseValue(payload, kAllPortsMask);
    if (!value) return Refused(tools::NumberProblem("direction mask", payload, kAllPortsMask));
    return {BrvxSetDirections(device, *value)};
}

CommandOutcome SetFilter(unsigned device, const std::string& payload) {
    auto object = ParseFlatObject(payload);
    // Both stay empty when the payload does not parse, so the one test below covers a malformed
    // object as well as a missing or out-of-range field.
    std::optional<std::uint8_t> interval, count;
    if (object) {
        interval = ByteField(*object, "interval", BRVX_MAX_FILTER_INTERVAL);
        count = ByteField(*object, "count");
    }
    // The size test turns away extra members: {"interval":5,"count":3,"x":1} has three and is
    // refused, not carried out in part.
    if (!interval || !count || object->size() != 2)
        return Refused("expected {\"interval\":0-" + std::to_string(BRVX_MAX_FILTER_INTERVAL) +
                       ",\"count\":0-255}");
    return {BrvxSetFilter(device, *interval, *count)};
}

CommandOutcome SetTrigger(const CommandTopic& topic, unsigned device, const std::string& payload) {
    auto condition = ParseTriggerCondition(payload);
    if (!condition)
        return Refused(
            "expected {\"mode\":\"NON|ALT|AND|OR\" or 0-3,\"mask\":0-255,\"data\":0-255}");
    return {BrvxSetTrgCond(device, topic.port, &*condition)};
}

CommandOutcome SetWatchdog(unsigned device, const std::string& payload) {
    // Compared before the number is parsed, because the word shares this topic with the cycle
    // codes. The match is exact, so "RESET" goes on to the parser.
    if (payload == "reset") return {BrvxResetWdt(device)};
    auto cycle = ParseValue(payload, BRVX_MAX_WDT_CYCLE);
    if (!cycle)
        return Refused(tools::NumberProblem("watchdog cycle code", payload, BRVX_MAX_WDT_CYCLE) +
                       ", or \"reset\"");
    return {BrvxSetWdt(device, *cycle)};
}

CommandOutcome CarryOut(const CommandTopic& topic, unsigned device, const std::string& payload) {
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
        // Falls out to a zero result, which would read as a library failure; `handle` refuses this
        // kind before it calls here.
        case Kind::kUnknown:
            break;
    }
    return {};
}

}  // namespace

// The request's response topic (MQTT 5) when the rule allows it, else its topic with "/result"
// for "/set". Reads only the options: also called on the network thread.
std::string Bridge::answerTopic(const Inbound& command) const {
    // Callers compare the returned topic with the response topic to decide whether correlation
    // data goes along, so it is returned unaltered.
    if (!command.responseTopic.empty() &&
        ResponseTopicAllowed(command.responseTopic, options_.replyPrefix))
        return command.responseTopic;
    std::string topic = command.topic;
    // Cuts four characters unchecked, so the topic must end in "/set"; `onMessage` and `handle`
    // both test that before an answer is made. "P/refresh/set" becomes "P/refresh/result".
    topic.replace(topic.size() - 4, 4, "/result");  // ".../set" -> ".../result"
    return topic;
}

std::string AnswerPayload(const Inbound& command, const std::string& body) {
    // `body` is one or more JSON members without the braces, already escaped by the caller.
    return "{\"request\":\"" + JsonEscape(command.topic) + "\"," + body + "}";
}

// With the request's correlation data when it went to the response topic. On the commands link,
// or after the states just published on the events link when the answer says they are out.
void Bridge::answer(const Inbound& command, const std::string& body, bool afterStates) {
    std::string topic = answerTopic(command);
    mosquitto_property* properties = nullptr;
    if (command.hasCorrelation && topic == command.responseTopic)
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                      command.correlation.data(),
                                      std::uint16_t(command.correlation.size()));
    std::string payload = AnswerPayload(command, body);
    int qos = std::min(command.qos, 1);
    if (afterStates)
        publish(topic, payload, qos, false, properties);
    else
        publishAnswer(topic, payload, qos, properties);
    // The client library copies the properties it publishes, so the list still belongs to this
    // function.
    mosquitto_property_free_all(&properties);
}

// `reason` goes into the JSON as it is and must be a plain word; `error` may quote the sender's
// payload and is escaped.
void Bridge::refuse(const Inbound& command, const char* reason, const std::string& error) {
    answer(command, std::string("\"ok\":false,\"reason\":\"") + reason + "\",\"error\":\"" +
                        JsonEscape(error) + "\"");
}

// Commands in the order they came, for at most kCommandSliceUs and only while no trigger hit
// waits; then the units they changed are read once, so the state topics show their effect. True
// when commands are left.
bool Bridge::carryOutCommands() {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kCommandSliceUs);
    std::vector<pollfd> hits;
    for (const Unit& unit : units_)
        if (unit.served) hits.push_back({brvx_event_queue_fd(unit.queue), POLLIN, 0});
    // Set before a command is taken, so it can still be true when that command was the last; the
    // next call then finds the queue empty and returns false.
    bool left = true;
    for (;;) {
        Inbound command;
        {
            // Held only while one command is taken, so the network thread can go on queueing while
            // the unit is being worked.
            std::lock_guard lock(mutex_);
            left = !inbound_.empty();
            if (!left) break;
            command = std::move(inbound_.front());
            inbound_.pop_front();
        }
        handle(command);
        // Tested after the command, so a call carries out at least one if any waits, even with
        // hits pending. The zero timeout makes the poll a mere look.
        if (std::chrono::steady_clock::now() >= until || ::poll(hits.data(), hits.size(), 0) > 0)
            break;
    }
    for (Unit& unit : units_) {
        if (unit.changed && unit.open) poll(unit, false);
        // Cleared for a unit that has closed too, so the flag does not outlast this slice.
        unit.changed = false;
    }
    return left;
}

void Bridge::handle(const Inbound& command) {
    const std::string unitRoot = options_.prefix + "/unit/";
    const std::string_view topic = command.topic;
    if (!topic.ends_with("/set")) return;  // states and results of other publishers
    ++commandCount_;
    if (!command.responseTopic.empty() &&
        !ResponseTopicAllowed(command.responseTopic, options_.replyPrefix))
        return refuse(command, "response-topic",
                      "a response topic must lie below " + options_.replyPrefix +
                          "/ and not end in /set; not carried out");
    // `onMessage` did not copy such a payload, so going on would parse an empty string in its
    // place.
    if (command.tooLarge)
        return refuse(command, "too-large",
                      "payload of " + std::to_string(command.size) + " bytes; at most " +
                          std::to_string(options_.maxPayload));
    if (topic == options_.prefix + "/refresh/set") {
        refresh();
        return answer(command, "\"ok\":true", true);  // "ok": every state is out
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
    CommandOutcome outcome = CarryOut(parsed, unit.number, command.payload);
    // Has to come before `failed`, which would otherwise be handed the zero of a command the unit
    // never saw.
    if (!outcome.badPayload.empty()) return refuse(command, "bad-payload", outcome.badPayload);
    std::int32_t code = 0;
    if (failed(unit, outcome.result, &code))
        return answer(command,
                      "\"ok\":false,\"reason\":\"library\",\"code\":" + std::to_string(code) +
                          ",\"error\":\"" + JsonEscape(CodeName(code)) + "\"");
    // Unlike the answer to a refresh, this one says only that the library accepted the command;
    // the state topics follow after the slice.
    answer(command, "\"ok\":true");
    unit.changed = true;
}

}  // namespace brvx::mqtt
