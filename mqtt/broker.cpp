#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bridge_core.h"
#include "log.h"

namespace brvx::mqtt {

namespace {

// A client library code or errno as text without the closing full stop.
std::string Reason(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

// The network thread: connects, runs the client until the connection ends, and connects again
// after a delay that doubles from --reconnect-min to --reconnect-max while attempts fail.
void Bridge::network() {
    pthread_setname_np(pthread_self(), "mqtt-network");
    int delayS = options_.reconnectMinS;
    bool linked = false;
    auto pause = [&] {
        for (int waited = 0; waited < delayS * 10 && !stopping_; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        delayS = std::min(delayS * 2, options_.reconnectMaxS);
    };
    std::int64_t acceptedMs = 0;
    int shortLinks = 0;  // connections in a row the broker ended soon after accepting them
    while (!stopping_) {
        if (!linked) {
            int rc = mosquitto_connect_bind_v5(client_, options_.host.c_str(), options_.port,
                                               options_.keepalive, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                Log(Priority::kWarning, "cannot connect to %s port %d: %s; trying again in %d s",
                    options_.host.c_str(), options_.port, Reason(rc).c_str(), delayS);
                pause();
                continue;
            }
            linked = true;
        }
        int rc = mosquitto_loop(client_, 100, 1);
        if (rc == MOSQ_ERR_SUCCESS) {
            if (connectedOnce_.exchange(false)) {
                delayS = options_.reconnectMinS;
                acceptedMs = NowMs();
            }
            continue;
        }
        linked = false;
        if (stopping_) break;
        if (leaving_) {  // the main thread disconnected: nothing to try again
            while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
        }
        Log(Priority::kWarning, "connection to the broker ended (%s); trying again in %d s",
            Reason(rc).c_str(), delayS);
        bool endedSoon = rc == MOSQ_ERR_CONN_LOST && NowMs() - acceptedMs < kShortLinkMs;
        shortLinks = endedSoon ? shortLinks + 1 : 0;
        if (shortLinks == 2 && !options_.clientId.empty())
            Log(Priority::kError,
                "the broker keeps closing the connection soon after accepting it: another "
                "client with the same client id (%s) may be taking the session; two bridges must "
                "not share an id",
                options_.clientId.c_str());
        pause();
    }
}

void Bridge::wake() {
    std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void Bridge::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* bridge = static_cast<Bridge*>(self);
    if (rc != 0) {
        Log(Priority::kError, "broker refused the connection: %s", mosquitto_reason_string(rc));
        return;
    }
    {
        std::lock_guard lock(bridge->mutex_);
        bridge->linkUp_ = true;
    }
    bridge->connectedOnce_ = true;
    bridge->wake();
}

void Bridge::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* bridge = static_cast<Bridge*>(self);
    if (rc == MQTT_RC_SESSION_TAKEN_OVER)
        Log(Priority::kError,
            "the broker gave this bridge's session to another client with the same client id "
            "(%s); two bridges must not share an id",
            bridge->options_.clientId.c_str());
    {
        std::lock_guard lock(bridge->mutex_);
        ++bridge->disconnectEvents_;
        bridge->linkUp_ = false;
    }
    bridge->wake();
}

void Bridge::onMessage(mosquitto*, void* self, const mosquitto_message* message,
                       const mosquitto_property* properties) {
    auto* bridge = static_cast<Bridge*>(self);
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
    mosquitto_publish_v5(client_, nullptr, topic.c_str(), int(payload.size()), payload.data(),
                         std::min(command.qos, 1), false, properties);
    mosquitto_property_free_all(&properties);
}

bool Bridge::setUpClient() {
    client_ =
        mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(), true, this);
    if (!client_) {
        std::fprintf(stderr, "brevonix-mqtt: cannot make an MQTT client: %s\n",
                     std::strerror(errno));
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client_, onConnect);
    mosquitto_disconnect_v5_callback_set(client_, onDisconnect);
    mosquitto_message_v5_callback_set(client_, onMessage);
    // The client library's own errors, such as a certificate that does not verify.
    mosquitto_log_callback_set(client_, [](mosquitto*, void*, int level, const char* text) {
        if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
            Log(level & MOSQ_LOG_ERR ? Priority::kError : Priority::kWarning, "mqtt: %s", text);
    });
    mosquitto_threaded_set(client_, true);  // published from the main thread
    std::string status = options_.prefix + "/status";
    if (int rc = mosquitto_will_set_v5(client_, status.c_str(), 7, "offline", 1, true, nullptr)) {
        std::fprintf(stderr, "brevonix-mqtt: cannot set the last will: %s\n",
                     mosquitto_strerror(rc));
        return false;
    }
    return setUpCredentials();
}

// The user name and password, and TLS when a CA is given.
bool Bridge::setUpCredentials() {
    if (!options_.username.empty() || options_.password) {
        if (int rc = mosquitto_username_pw_set(
                client_, options_.username.empty() ? nullptr : options_.username.c_str(),
                options_.password ? options_.password->c_str() : nullptr)) {
            std::fprintf(stderr, "brevonix-mqtt: cannot set the credentials: %s\n",
                         mosquitto_strerror(rc));
            return false;
        }
    }
    if (!options_.cafile.empty() || !options_.capath.empty()) {
        auto orNull = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
        int rc = mosquitto_tls_set(client_, orNull(options_.cafile), orNull(options_.capath),
                                   orNull(options_.certfile), orNull(options_.keyfile), nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(client_, 1, orNull(options_.tlsVersion), nullptr);
        if (rc == MOSQ_ERR_SUCCESS && options_.insecure)
            rc = mosquitto_tls_insecure_set(client_, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "brevonix-mqtt: TLS settings refused: %s\n",
                         mosquitto_strerror(rc));
            return false;
        }
    }
    return true;
}

void Bridge::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                     const mosquitto_property* properties) {
    if (connected_) {
        int rc = mosquitto_publish_v5(client_, nullptr, topic.c_str(), int(payload.size()),
                                      payload.data(), qos, retain, properties);
        if (rc == MOSQ_ERR_SUCCESS) {
            ++published_;
            return;
        }
        if (rc != MOSQ_ERR_NO_CONN) {
            ++failed_;
            Log(Priority::kWarning, "could not publish to %s: %s", topic.c_str(),
                mosquitto_strerror(rc));
            return;
        }
    }
    // Retained states are published whole again on the next connection; the rest waits in order.
    if (retain) return;
    if (pending_.size() >= options_.queueLimit) {
        ++dropped_;
        return;
    }
    pending_.push_back({topic, payload, qos});
}

void Bridge::connected() {
    connected_ = true;
    std::string unitFilter = options_.prefix + "/unit/#";
    std::string refreshFilter = options_.prefix + "/refresh/set";
    // The bridge's own messages and stale retained commands are not wanted back.
    int subscribeOptions = MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER;
    mosquitto_subscribe_v5(client_, nullptr, unitFilter.c_str(), 1, subscribeOptions, nullptr);
    mosquitto_subscribe_v5(client_, nullptr, refreshFilter.c_str(), 1, subscribeOptions, nullptr);
    publishState(options_.prefix + "/status", "online");
    publishPending();
    refresh();
    Log(Priority::kInfo, "connected to %s port %d", options_.host.c_str(), options_.port);
}

// What was kept while the broker was out of reach, in order.
void Bridge::publishPending() {
    std::size_t waited = pending_.size();
    while (connected_ && !pending_.empty()) {
        Pending next = std::move(pending_.front());
        pending_.pop_front();
        int rc =
            mosquitto_publish_v5(client_, nullptr, next.topic.c_str(), int(next.payload.size()),
                                 next.payload.data(), next.qos, false, nullptr);
        if (rc == MOSQ_ERR_NO_CONN) {
            pending_.push_front(std::move(next));
            connected_ = false;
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
