// The bridge's two connections to the broker, each run by a network thread of its own: one for
// events, states and presence (it carries the last will), one for commands and their answers.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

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

// A link's network thread: connects, runs the client until the connection ends, and connects
// again after a delay that doubles from --reconnect-min to --reconnect-max while attempts fail.
void Bridge::network(Link& link) {
    pthread_setname_np(pthread_self(), link.threadName);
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
            int rc = mosquitto_connect_bind_v5(link.client, options_.host.c_str(), options_.port,
                                               options_.keepalive, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                Log(Priority::kWarning,
                    "%s connection: cannot connect to %s port %d: %s; trying again in %d s",
                    link.name, options_.host.c_str(), options_.port, Reason(rc).c_str(), delayS);
                pause();
                continue;
            }
            linked = true;
        }
        int rc = mosquitto_loop(link.client, 100, 1);
        if (rc == MOSQ_ERR_SUCCESS) {
            if (link.acceptedNow.exchange(false)) {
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
        Log(Priority::kWarning, "%s connection to the broker ended (%s); trying again in %d s",
            link.name, Reason(rc).c_str(), delayS);
        bool endedSoon = rc == MOSQ_ERR_CONN_LOST && NowMs() - acceptedMs < kShortLinkMs;
        shortLinks = endedSoon ? shortLinks + 1 : 0;
        if (shortLinks == 2 && !link.clientId.empty())
            Log(Priority::kError,
                "the broker keeps closing the connection soon after accepting it: another "
                "client with the same client id (%s) may be taking the session; two bridges must "
                "not share an id",
                link.clientId.c_str());
        pause();
    }
}

void Bridge::wake() {
    std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void Bridge::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* link = static_cast<Link*>(self);
    if (rc != 0) {
        Log(Priority::kError, "broker refused the %s connection: %s", link->name,
            mosquitto_reason_string(rc));
        return;
    }
    {
        std::lock_guard lock(link->bridge->mutex_);
        link->up = true;
    }
    link->acceptedNow = true;
    link->bridge->wake();
}

void Bridge::onPublished(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    static_cast<Link*>(self)->lastAcknowledged = mid;
}

void Bridge::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* link = static_cast<Link*>(self);
    if (rc == MQTT_RC_SESSION_TAKEN_OVER)
        Log(Priority::kError,
            "the broker gave this bridge's session to another client with the same client id "
            "(%s); two bridges must not share an id",
            link->clientId.c_str());
    {
        std::lock_guard lock(link->bridge->mutex_);
        ++link->disconnectEvents;
        link->up = false;
        link->subscribed = false;
    }
    link->bridge->wake();
}

// A client for the link, with the bridge's credentials; the events link carries the last will.
bool Bridge::setUpLink(Link& link, bool will) {
    link.bridge = this;
    link.client =
        mosquitto_new(link.clientId.empty() ? nullptr : link.clientId.c_str(), true, &link);
    if (!link.client) {
        std::fprintf(stderr, "brevonix-mqtt: cannot make an MQTT client: %s\n",
                     std::strerror(errno));
        return false;
    }
    mosquitto* client = link.client;
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client, onConnect);
    mosquitto_disconnect_v5_callback_set(client, onDisconnect);
    mosquitto_publish_v5_callback_set(client, onPublished);
    mosquitto_message_v5_callback_set(client, onMessage);
    mosquitto_subscribe_v5_callback_set(client, onSubscribe);
    // The client library's own errors, such as a certificate that does not verify.
    mosquitto_log_callback_set(client, [](mosquitto*, void*, int level, const char* text) {
        if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
            Log(level & MOSQ_LOG_ERR ? Priority::kError : Priority::kWarning, "mqtt: %s", text);
    });
    mosquitto_threaded_set(client, true);  // published from the main thread
    std::string status = options_.prefix + "/status";
    if (will) {
        if (int rc =
                mosquitto_will_set_v5(client, status.c_str(), 7, "offline", 1, true, nullptr)) {
            std::fprintf(stderr, "brevonix-mqtt: cannot set the last will: %s\n",
                         mosquitto_strerror(rc));
            return false;
        }
    }
    return setUpCredentials(client);
}

// The user name and password, and TLS when a CA is given.
bool Bridge::setUpCredentials(mosquitto* client) {
    if (!options_.username.empty() || options_.password) {
        if (int rc = mosquitto_username_pw_set(
                client, options_.username.empty() ? nullptr : options_.username.c_str(),
                options_.password ? options_.password->c_str() : nullptr)) {
            std::fprintf(stderr, "brevonix-mqtt: cannot set the credentials: %s\n",
                         mosquitto_strerror(rc));
            return false;
        }
    }
    if (!options_.cafile.empty() || !options_.capath.empty()) {
        auto orNull = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
        int rc = mosquitto_tls_set(client, orNull(options_.cafile), orNull(options_.capath),
                                   orNull(options_.certfile), orNull(options_.keyfile), nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(client, 1, orNull(options_.tlsVersion), nullptr);
        if (rc == MOSQ_ERR_SUCCESS && options_.insecure)
            rc = mosquitto_tls_insecure_set(client, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "brevonix-mqtt: TLS settings refused: %s\n",
                         mosquitto_strerror(rc));
            return false;
        }
    }
    return true;
}

}  // namespace brvx::mqtt
