#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bridge_core.h"
#include "log.h"

namespace brvx::mqtt {

// The broker acknowledged the command subscriptions; a filter it refused (its access control)
// is logged.
void Bridge::onSubscribe(mosquitto*, void* self, int, int count, const int* granted,
                         const mosquitto_property*) {
    auto* link = static_cast<Link*>(self);
    if (std::any_of(granted, granted + count, [](int code) { return code >= 0x80; }))
        Log(Priority::kError, "the broker refused some of the command subscriptions (code %d)",
            *std::max_element(granted, granted + count));
    {
        std::lock_guard lock(link->bridge->mutex_);
        link->subscribed = true;
    }
    link->bridge->wake();
}

// A message on the commands link.
void Bridge::onMessage(mosquitto*, void* self, const mosquitto_message* message,
                       const mosquitto_property* properties) {
    Bridge* bridge = static_cast<Link*>(self)->bridge;
    Inbound command;
    command.topic = message->topic;
    command.size = std::size_t(message->payloadlen);
    command.qos = message->qos;
    if (command.size > bridge->options_.maxPayload)
        command.tooLarge = true;
    else
        command.payload.assign(static_cast<const char*>(message->payload), command.size);
    char* responseTopic = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                       false)) {
        command.responseTopic = responseTopic;
        std::free(responseTopic);
    }
    void* correlation = nullptr;
    std::uint16_t correlationLength = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &correlationLength, false)) {
        command.correlation.assign(static_cast<const char*>(correlation), correlationLength);
        command.hasCorrelation = true;
        std::free(correlation);
    }
    bool queued = false, busy = false;
    {
        std::lock_guard lock(bridge->mutex_);
        if (bridge->inbound_.size() < bridge->options_.commandQueue) {
            bridge->inbound_.push_back(std::move(command));
            queued = true;
        } else if (command.topic.ends_with("/set")) {
            ++bridge->commandsBusy_;
            busy = true;
        }
    }
    if (busy) bridge->answerBusy(command);
    if (queued) bridge->wake();
}

// A command beyond the queue, answered at once from the network thread (the client library
// takes publishes from either thread).
void Bridge::answerBusy(const Inbound& command) {
    std::string topic = answerTopic(command);
    std::string payload = AnswerPayload(command, "\"ok\":false,\"reason\":\"busy\",\"error\":\"" +
                                                     std::to_string(options_.commandQueue) +
                                                     " commands wait; not carried out\"");
    mosquitto_property* properties = nullptr;
    if (command.hasCorrelation && topic == command.responseTopic)
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                      command.correlation.data(),
                                      std::uint16_t(command.correlation.size()));
    mosquitto_publish_v5(commands_.client, nullptr, topic.c_str(), int(payload.size()),
                         payload.data(), std::min(command.qos, 1), false, properties);
    mosquitto_property_free_all(&properties);
}

// Publishes on `link` while it is up: true once the message went out or was refused (counted as
// failed, not as lost); false when the link is down and the caller keeps the message.
bool Bridge::publishOn(Link& link, const std::string& topic, const std::string& payload, int qos,
                       bool retain, const mosquitto_property* properties) {
    if (!link.connected) return false;
    int rc = mosquitto_publish_v5(link.client, nullptr, topic.c_str(), int(payload.size()),
                                  payload.data(), qos, retain, properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++published_;
        return true;
    }
    if (rc == MOSQ_ERR_NO_CONN) return false;
    ++failed_;
    Log(Priority::kWarning, "could not publish to %s: %s", topic.c_str(), mosquitto_strerror(rc));
    return true;
}

void Bridge::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                     const mosquitto_property* properties) {
    if (publishOn(events_, topic, payload, qos, retain, properties)) return;
    // Retained states are published whole again on the next connection; the rest waits in order.
    if (retain) return;
    if (pending_.size() >= options_.queueLimit) {
        ++dropped_;
        return;
    }
    pending_.push_back({topic, payload, qos});
}

// An answer goes out on the commands link, behind the answers before it; while that link is
// down, the way every other message goes.
void Bridge::publishAnswer(const std::string& topic, const std::string& payload, int qos,
                           const mosquitto_property* properties) {
    if (publishOn(commands_, topic, payload, qos, false, properties)) return;
    publish(topic, payload, qos, false, properties);
}

// The commands link is up: its subscriptions, the command topics without overlaps (each command
// comes once): .../set one to four levels below P/unit/, and all five or more levels below.
// The states and events the events link publishes lie at most three levels below P/unit/ and do
// not end in /set, so they do not come back; this link's own answers do not either (no local).
void Bridge::commandsConnected() {
    commands_.connected = true;
    const std::string unit = options_.prefix + "/unit/";
    std::vector<std::string> filters{options_.prefix + "/refresh/set",
                                     unit + "set",
                                     unit + "+/set",
                                     unit + "+/+/set",
                                     unit + "+/+/+/set",
                                     unit + "+/+/+/+/+/#"};
    std::vector<char*> names;
    for (std::string& filter : filters) names.push_back(filter.data());
    // The bridge's own answers and stale retained commands are not wanted back. One request:
    // its acknowledgement says every filter is in place.
    int subscribeOptions = MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER;
    mosquitto_subscribe_multiple(commands_.client, nullptr, int(names.size()), names.data(), 1,
                                 subscribeOptions, nullptr);
}

// Both links are up and the broker acknowledged the command subscriptions: the bridge is online.
void Bridge::connected() {
    online_ = true;
    refresh();  // "online" first
    Log(Priority::kInfo, "connected to %s port %d", options_.host.c_str(), options_.port);
}

// What was kept while the broker was out of reach, in order.
void Bridge::publishPending() {
    std::size_t waited = pending_.size();
    while (events_.connected && !pending_.empty()) {
        Pending next = std::move(pending_.front());
        pending_.pop_front();
        int rc = mosquitto_publish_v5(events_.client, nullptr, next.topic.c_str(),
                                      int(next.payload.size()), next.payload.data(), next.qos,
                                      false, nullptr);
        if (rc == MOSQ_ERR_NO_CONN) {
            pending_.push_front(std::move(next));
            events_.connected = false;
        } else if (rc != MOSQ_ERR_SUCCESS) {
            ++failed_;
        } else {
            ++published_;
        }
    }
    if (waited)
        Log(Priority::kInfo, "published %zu messages kept while disconnected",
            waited - pending_.size());
}

}  // namespace brvx::mqtt
