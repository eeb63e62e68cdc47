#include "bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brevonix.h"
#include "brevonix_events.h"
#include "payload.h"

namespace brvx::mqtt {
namespace {

constexpr std::uint32_t kHitMessage = 0x2000;
constexpr std::uint32_t kQueueCapacity = 65536;  // records per unit's event queue
constexpr int kRetryOpenMs = 1000;               // a served unit that is absent is tried again
constexpr int kStatsMs = 10000;                  // the stats topic at most this often unchanged
constexpr std::size_t kInboundLimit = 4096;      // commands waiting for the main thread

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

// A command as it came from the broker, handed from the network thread to the main thread.
struct Inbound {
    std::string topic;
    std::string payload;
    bool tooLarge = false;
    std::size_t size = 0;
    std::string responseTopic;
    std::string correlation;
    bool hasCorrelation = false;
};

// A message kept while the broker is out of reach.
struct Pending {
    std::string topic;
    std::string payload;
    int qos;
};

struct Unit {
    unsigned number = 0;
    bool served = false;
    brvx_event_queue* queue = nullptr;
    bool open = false;
    bool statusPublished = false;  // "present"/"absent" published at least once
    bool everOpen = false;
    std::int64_t nextTryMs = 0;
    std::uint64_t deviceRecords = 0;  // device-change records seen in this unit's window
    std::uint64_t lostReported = 0;
    std::uint64_t hits = 0;
    std::uint64_t readNs = 0;  // when the last read of the ports began
    std::string info;          // the retained info payload
    int directions = -1;
    std::array<int, kPorts> ports{};
};

class Bridge {
  public:
    explicit Bridge(const Options& options) : options_(options) {}
    int run();

  private:
    // Network thread.
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mosquitto_property* properties);
    void wake();
    void network();

    // Main thread.
    bool setUpClient();
    void connected();
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 const mosquitto_property* properties = nullptr);
    void publishState(const std::string& topic, const std::string& payload) {
        publish(topic, payload, options_.stateQos, true);
    }
    std::string unitTopic(const Unit& unit, const char* rest) const {
        return options_.prefix + "/unit/" + std::to_string(unit.number) + rest;
    }
    void tryOpen(Unit& unit);
    void closeUnit(Unit& unit, const char* why);
    void publishPresence(Unit& unit);
    bool poll(Unit& unit, bool force);
    void readEvents(Unit& unit);
    void readDeviceChanges();
    void handle(const Inbound& command);
    void answer(const Inbound& command, const std::string& body);
    void refresh();
    void publishStats();
    void publishDiscovery(Unit& unit);
    bool failed(Unit& unit, std::int32_t result, std::int32_t* code);

    const Options& options_;
    mosquitto* client_ = nullptr;
    int wakeFd_ = -1;
    std::array<Unit, kDevices> units_{};
    brvx_event_queue* deviceQueue_ = nullptr;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> connectedOnce_{false};  // a connection was accepted: the delay starts over

    // Shared with the network thread under mutex_.
    std::mutex mutex_;
    std::deque<Inbound> inbound_;
    std::uint64_t inboundDropped_ = 0;
    bool linkUp_ = false;       // the broker accepted the connection and it has not ended
    int disconnectEvents_ = 0;  // connections ended since the main thread last looked

    // Main thread only.
    bool connected_ = false;
    std::deque<Pending> pending_;
    std::uint64_t published_ = 0;
    std::uint64_t dropped_ = 0;  // messages dropped because the queue was full or refused
    std::uint64_t droppedReported_ = 0;
    std::uint64_t commands_ = 0;
    std::string lastStats_;
    std::int64_t nextStatsMs_ = 0;
};

// A client library code or errno as text without the closing full stop.
std::string Reason(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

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
    while (!stopping_) {
        if (!linked) {
            int rc = mosquitto_connect_bind_v5(client_, options_.host.c_str(), options_.port,
                                               options_.keepalive, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                Log("cannot connect to %s port %d: %s; trying again in %d s", options_.host.c_str(),
                    options_.port, Reason(rc).c_str(), delayS);
                pause();
                continue;
            }
            linked = true;
        }
        int rc = mosquitto_loop(client_, 100, 1);
        if (rc == MOSQ_ERR_SUCCESS) {
            if (connectedOnce_.exchange(false)) delayS = options_.reconnectMinS;
            continue;
        }
        linked = false;
        if (stopping_) break;
        Log("connection to the broker ended (%s); trying again in %d s", Reason(rc).c_str(),
            delayS);
        pause();
    }
}

void Bridge::wake() {
    std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void Bridge::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* bridge = static_cast<Bridge*>(self);
    if (rc != 0) {
        Log("broker refused the connection: %s", mosquitto_reason_string(rc));
        return;
    }
    {
        std::lock_guard lock(bridge->mutex_);
        bridge->linkUp_ = true;
    }
    bridge->connectedOnce_ = true;
    bridge->wake();
}

void Bridge::OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
    auto* bridge = static_cast<Bridge*>(self);
    {
        std::lock_guard lock(bridge->mutex_);
        ++bridge->disconnectEvents_;
        bridge->linkUp_ = false;
    }
    bridge->wake();
}

void Bridge::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                       const mosquitto_property* properties) {
    auto* bridge = static_cast<Bridge*>(self);
    Inbound command;
    command.topic = message->topic;
    command.size = std::size_t(message->payloadlen);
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
    {
        std::lock_guard lock(bridge->mutex_);
        if (bridge->inbound_.size() >= kInboundLimit) {
            ++bridge->inboundDropped_;
            return;
        }
        bridge->inbound_.push_back(std::move(command));
    }
    bridge->wake();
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
    mosquitto_connect_v5_callback_set(client_, OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, OnDisconnect);
    mosquitto_message_v5_callback_set(client_, OnMessage);
    // The client library's own errors, such as a certificate that does not verify.
    mosquitto_log_callback_set(client_, [](mosquitto*, void*, int level, const char* text) {
        if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) Log("mqtt: %s", text);
    });
    mosquitto_threaded_set(client_, true);  // published from the main thread
    std::string status = options_.prefix + "/status";
    if (int rc = mosquitto_will_set_v5(client_, status.c_str(), 7, "offline", 1, true, nullptr)) {
        std::fprintf(stderr, "brevonix-mqtt: cannot set the last will: %s\n",
                     mosquitto_strerror(rc));
        return false;
    }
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
            ++dropped_;
            Log("could not publish to %s: %s", topic.c_str(), mosquitto_strerror(rc));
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
            ++dropped_;
        } else {
            ++published_;
        }
    }
    if (waited) Log("published %zu messages kept while disconnected", waited - pending_.size());
    refresh();
    Log("connected to %s port %d", options_.host.c_str(), options_.port);
}

void Bridge::publishPresence(Unit& unit) {
    publishState(unitTopic(unit, "/status"), unit.open ? "present" : "absent");
    unit.statusPublished = true;
}

void Bridge::tryOpen(Unit& unit) {
    unit.nextTryMs = NowMs() + kRetryOpenMs;
    std::uint16_t number = static_cast<std::uint16_t>(unit.number);
    const void* window = brvx_event_queue_window(unit.queue);
    if (!BrvxCreate(&number, window, kHitMessage)) {
        std::int32_t code = BrvxGetLastError(BRVX_ANY_DEVICE);
        // A number left open by a unit that went away is closed first, then opened again.
        if (code == BRVX_DEVICE_IN_USE) {
            BrvxClose(unit.number);
            if (BrvxCreate(&number, window, kHitMessage))
                code = BRVX_SUCCEEDED;
            else
                code = BrvxGetLastError(BRVX_ANY_DEVICE);
        }
        if (code != BRVX_SUCCEEDED) {
            if (!unit.statusPublished) publishPresence(unit);
            return;
        }
    }
    unit.open = true;
    unit.directions = -1;
    unit.ports.fill(-1);
    BrvxDevInfo info{};
    std::uint32_t type = 0, switchValue = 0;
    if (BrvxGetDevInfo(unit.number, &info) && BrvxGetUnitType(unit.number, &type) &&
        BrvxGetSwitchValue(unit.number, &switchValue)) {
        auto text = [](const char* field, std::size_t size) {
            std::string value(field, strnlen(field, size));
            while (!value.empty() && value.back() == ' ') value.pop_back();
            return JsonEscape(value);
        };
        char json[256];
        std::snprintf(json, sizeof json,
                      "{\"unit\":%u,\"vendor\":\"%s\",\"device\":\"%s\",\"version\":\"%s\","
                      "\"type\":%u,\"switch\":%u,\"buffer\":%u}",
                      unit.number, text(info.sVen, sizeof info.sVen).c_str(),
                      text(info.sDev, sizeof info.sDev).c_str(),
                      text(info.sVer, sizeof info.sVer).c_str(), type, switchValue, info.cbBuff);
        unit.info = json;
        publishState(unitTopic(unit, "/info"), unit.info);
    }
    Log("unit %u opened", unit.number);
    publishPresence(unit);
    if (unit.everOpen) publish(unitTopic(unit, "/plug"), "plugged", 1, false);
    unit.everOpen = true;
    if (!poll(unit, true)) return;
    publishDiscovery(unit);
}

void Bridge::closeUnit(Unit& unit, const char* why) {
    if (!unit.open) return;
    BrvxClose(unit.number);
    unit.open = false;
    unit.nextTryMs = NowMs() + kRetryOpenMs;
    Log("unit %u closed: %s", unit.number, why);
    publishPresence(unit);
    publish(unitTopic(unit, "/plug"), "pulled", 1, false);
}

// True when the call succeeded. Otherwise *code is the library's code, and a unit that no longer
// answers is closed (it is opened again when it is back).
bool Bridge::failed(Unit& unit, std::int32_t result, std::int32_t* code) {
    if (result) return false;
    *code = BrvxGetLastError(unit.number);
    if (*code == BRVX_SYSTEM_ERROR || *code == BRVX_INVALID_DEVICE)
        closeUnit(unit, CodeName(*code).c_str());
    return true;
}

// Reads the directions and every port; publishes what changed (everything when force). False
// when the unit went away.
bool Bridge::poll(Unit& unit, bool force) {
    unit.readNs = ClockNs(CLOCK_MONOTONIC);
    std::int32_t code = 0;
    std::uint32_t directions = 0;
    if (failed(unit, BrvxGetDirections(unit.number, &directions), &code)) return unit.open;
    std::array<std::uint8_t, kPorts> values{};
    for (unsigned port = 0; port < kPorts; ++port)
        if (failed(unit, BrvxInPort(unit.number, port, &values[port]), &code)) return unit.open;
    bool directionsChanged = int(directions & 0x3F) != unit.directions;
    if (force || directionsChanged) {
        unit.directions = int(directions & 0x3F);
        publishState(unitTopic(unit, "/directions"), std::to_string(unit.directions));
        if (directionsChanged && !force) publishDiscovery(unit);
    }
    for (unsigned port = 0; port < kPorts; ++port) {
        if (!force && unit.ports[port] == values[port]) continue;
        unit.ports[port] = values[port];
        publishState(unitTopic(unit, "/port/") + PortName(port), std::to_string(values[port]));
    }
    return true;
}

void Bridge::readEvents(Unit& unit) {
    brvx_event events[256];
    int got = brvx_event_queue_read(unit.queue, events, 256, 0);
    if (got <= 0) return;
    std::uint64_t monotonic = ClockNs(CLOCK_MONOTONIC);
    std::uint64_t realtime = ClockNs(CLOCK_REALTIME);
    std::uint64_t lost = brvx_event_queue_lost(unit.queue);
    if (lost > unit.lostReported) {
        char json[160];
        std::snprintf(json, sizeof json, "{\"unit\":%u,\"lost\":%llu,\"new\":%llu}", unit.number,
                      (unsigned long long)lost, (unsigned long long)(lost - unit.lostReported));
        Log("unit %u: the event queue lost %llu records", unit.number,
            (unsigned long long)(lost - unit.lostReported));
        unit.lostReported = lost;
        publish(unitTopic(unit, "/loss"), json, options_.eventQos, false);
    }
    std::string topic = unitTopic(unit, "/event");
    for (int i = 0; i < got; ++i) {
        const brvx_event& event = events[i];
        if (event.message == BRVX_EVENT_DEVICE_CHANGE) {
            ++unit.deviceRecords;
            continue;
        }
        if (event.message != kHitMessage || event.wparam >= kPorts) continue;
        // The window's own numbering without its device-change records: a gap is a lost record.
        std::uint64_t sequence = event.sequence - unit.deviceRecords;
        ++unit.hits;
        std::uint64_t wall = realtime - (monotonic - event.timestamp_ns);
        char json[256];
        std::snprintf(json, sizeof json,
                      "{\"unit\":%u,\"port\":\"%s\",\"value\":%lld,\"seq\":%llu,"
                      "\"time_ns\":%llu,\"time\":%llu.%06llu,\"lost\":%llu}",
                      unit.number, PortName(unsigned(event.wparam)), (long long)event.lparam,
                      (unsigned long long)sequence, (unsigned long long)event.timestamp_ns,
                      (unsigned long long)(wall / 1000000000u),
                      (unsigned long long)(wall % 1000000000u / 1000u), (unsigned long long)lost);
        publish(topic, json, options_.eventQos, false);
        // The hit's data byte is the port's value when it was posted: newer than the last read
        // if posted after it began (the periodic read mends the rare case it is not).
        int value = int(event.lparam & 0xFF);
        unsigned port = unsigned(event.wparam);
        if (event.timestamp_ns > unit.readNs && unit.ports[port] != value) {
            unit.ports[port] = value;
            publishState(unitTopic(unit, "/port/") + PortName(port), std::to_string(value));
        }
    }
}

void Bridge::readDeviceChanges() {
    brvx_event events[64];
    int got = brvx_event_queue_read(deviceQueue_, events, 64, 0);
    for (int i = 0; i < got; ++i) {
        const brvx_event& event = events[i];
        if (event.message != BRVX_EVENT_DEVICE_CHANGE) continue;
        if (event.lparam < 0 || event.lparam >= std::int64_t(kDevices)) continue;
        Unit& unit = units_[std::size_t(event.lparam)];
        if (!unit.served) continue;
        if (event.wparam == BRVX_EVENT_DEVICE_ARRIVAL && !unit.open) tryOpen(unit);
        if (event.wparam == BRVX_EVENT_DEVICE_REMOVAL) closeUnit(unit, "pulled");
    }
}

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

void Bridge::handle(const Inbound& command) {
    const std::string unitRoot = options_.prefix + "/unit/";
    const std::string_view topic = command.topic;
    if (!topic.ends_with("/set")) return;  // states and results of other publishers
    ++commands_;
    auto refuse = [&](const char* reason, const std::string& error) {
        answer(command, std::string("\"ok\":false,\"reason\":\"") + reason + "\",\"error\":\"" +
                            JsonEscape(error) + "\"");
    };
    if (command.tooLarge) {
        refuse("too-large", "payload of " + std::to_string(command.size) + " bytes; at most " +
                                std::to_string(options_.maxPayload));
        return;
    }
    if (topic == options_.prefix + "/refresh/set") {
        refresh();
        answer(command, "\"ok\":true");
        return;
    }
    if (!topic.starts_with(unitRoot)) return;
    CommandTopic parsed = ParseCommandTopic(topic.substr(unitRoot.size()));
    if (!parsed.device || !units_[*parsed.device].served) {
        refuse("no-unit", "no unit of that number is served");
        return;
    }
    using Kind = CommandTopic::Kind;
    if (parsed.kind == Kind::Unknown) {
        refuse("unknown-command", "no such command topic");
        return;
    }
    Unit& unit = units_[*parsed.device];
    if (!unit.open) tryOpen(unit);
    if (!unit.open) {
        refuse("absent", "the unit is not plugged in");
        return;
    }
    const std::string& payload = command.payload;
    std::int32_t result = 0;
    unsigned device = unit.number;
    switch (parsed.kind) {
        case Kind::Output:
        case Kind::DefaultOutput: {
            auto value = ParseByte(payload);
            if (!value) return refuse("bad-payload", "expected a byte: 0-255, 0x00-0xFF");
            result = parsed.kind == Kind::Output
                         ? BrvxOutPort(device, parsed.port, *value)
                         : BrvxSetDefaultOutput(device, parsed.port, *value);
            break;
        }
        case Kind::Bit: {
            bool on;
            if (payload == "1" || payload == "ON" || payload == "on")
                on = true;
            else if (payload == "0" || payload == "OFF" || payload == "off")
                on = false;
            else
                return refuse("bad-payload", "expected ON, OFF, 1 or 0");
            std::uint8_t latch = 0;
            result = BrvxInPort(device, parsed.port, &latch);
            if (result) {
                std::uint8_t mask = std::uint8_t(1u << parsed.bit);
                result = BrvxOutPort(device, parsed.port, on ? latch | mask : latch & ~mask);
            }
            break;
        }
        case Kind::Directions: {
            auto value = ParseByte(payload);
            if (!value) return refuse("bad-payload", "expected a mask: 0-63, bit n for port n");
            result = BrvxSetDirections(device, *value);
            break;
        }
        case Kind::Filter: {
            auto object = ParseFlatObject(payload);
            std::optional<std::uint8_t> interval, count;
            if (object) {
                interval = ByteField(*object, "interval");
                count = ByteField(*object, "count");
            }
            if (!interval || !count || object->size() != 2)
                return refuse("bad-payload", "expected {\"interval\":N,\"count\":N}");
            result = BrvxSetFilter(device, *interval, *count);
            break;
        }
        case Kind::Trigger: {
            auto object = ParseFlatObject(payload);
            std::optional<std::uint8_t> mode;
            BrvxTrgCond condition{0, 0xFF, 0};
            bool good = object.has_value();
            if (good) {
                auto found = object->find("mode");
                if (found != object->end()) {
                    if (auto* name = std::get_if<std::string>(&found->second)) {
                        const char* names[] = {"NON", "ALT", "AND", "OR"};
                        for (std::uint8_t m = 0; m < 4; ++m)
                            if (*name == names[m]) mode = m;
                    } else {
                        mode = ByteField(*object, "mode");
                    }
                }
                for (const auto& [key, value] : *object)
                    if (key != "mode" && key != "mask" && key != "data") good = false;
                if (object->count("mask")) {
                    auto mask = ByteField(*object, "mask");
                    good = good && mask;
                    if (mask) condition.mask = *mask;
                }
                if (object->count("data")) {
                    auto data = ByteField(*object, "data");
                    good = good && data;
                    if (data) condition.data = *data;
                }
            }
            if (!good || !mode)
                return refuse("bad-payload",
                              "expected {\"mode\":\"NON|ALT|AND|OR\",\"mask\":N,\"data\":N}");
            condition.mode = *mode;
            result = BrvxSetTrgCond(device, parsed.port, &condition);
            break;
        }
        case Kind::Watchdog: {
            if (payload == "reset") {
                result = BrvxResetWdt(device);
                break;
            }
            auto cycle = ParseByte(payload);
            if (!cycle) return refuse("bad-payload", "expected a cycle code 0-5 or \"reset\"");
            result = BrvxSetWdt(device, *cycle);
            break;
        }
        case Kind::Unknown:
            break;
    }
    std::int32_t code = 0;
    if (failed(unit, result, &code)) {
        answer(command, "\"ok\":false,\"reason\":\"library\",\"code\":" + std::to_string(code) +
                            ",\"error\":\"" + JsonEscape(CodeName(code)) + "\"");
        return;
    }
    answer(command, "\"ok\":true");
    poll(unit, false);
}

void Bridge::refresh() {
    publishState(options_.prefix + "/status", "online");
    for (Unit& unit : units_) {
        if (!unit.served) continue;
        if (unit.open) {
            if (!unit.info.empty()) publishState(unitTopic(unit, "/info"), unit.info);
            if (poll(unit, true)) publishDiscovery(unit);
        }
        publishPresence(unit);
    }
    lastStats_.clear();
    publishStats();
}

void Bridge::publishStats() {
    std::uint64_t lost = 0, hits = 0;
    for (const Unit& unit : units_) {
        lost += unit.lostReported;
        hits += unit.hits;
    }
    std::uint64_t inboundDropped;
    {
        std::lock_guard lock(mutex_);
        inboundDropped = inboundDropped_;
    }
    char json[320];
    std::snprintf(json, sizeof json,
                  "{\"hits\":%llu,\"lost\":%llu,\"queued\":%zu,\"dropped\":%llu,"
                  "\"commands\":%llu,\"commands_dropped\":%llu}",
                  (unsigned long long)hits, (unsigned long long)lost, pending_.size(),
                  (unsigned long long)dropped_, (unsigned long long)commands_,
                  (unsigned long long)inboundDropped);
    nextStatsMs_ = NowMs() + kStatsMs;
    if (!connected_ || json == lastStats_) return;
    lastStats_ = json;
    publishState(options_.prefix + "/stats", json);
    if (dropped_ > droppedReported_) {
        char loss[96];
        std::snprintf(loss, sizeof loss, "{\"dropped\":%llu,\"new\":%llu}",
                      (unsigned long long)dropped_,
                      (unsigned long long)(dropped_ - droppedReported_));
        Log("%llu messages dropped while the broker was out of reach",
            (unsigned long long)(dropped_ - droppedReported_));
        droppedReported_ = dropped_;
        publish(options_.prefix + "/loss", loss, 1, false);
    }
}

// Home Assistant discovery: a binary sensor per input bit and a switch per output bit; the other
// kind's entries of a port are removed when its direction changes.
void Bridge::publishDiscovery(Unit& unit) {
    if (!options_.discoveryPrefix || unit.directions < 0) return;
    const std::string node = [&] {
        std::string id;
        for (char c : options_.prefix) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return id;
    }();
    std::string availability = options_.prefix + "/status";
    for (unsigned port = 0; port < kPorts; ++port) {
        bool input = unit.directions & (1 << port);
        std::string stateTopic = unitTopic(unit, "/port/") + PortName(port);
        for (unsigned bit = 0; bit < 8; ++bit) {
            std::string object = node + "_u" + std::to_string(unit.number) + "_" + PortName(port) +
                                 std::to_string(bit);
            std::string sensor = *options_.discoveryPrefix + "/binary_sensor/" + object + "/config";
            std::string sw = *options_.discoveryPrefix + "/switch/" + object + "/config";
            std::string name = "Unit " + std::to_string(unit.number) + " " + PortName(port) + "." +
                               std::to_string(bit);
            std::string common =
                "\"name\":\"" + name + "\",\"unique_id\":\"" + object + "\",\"state_topic\":\"" +
                stateTopic + "\",\"availability_topic\":\"" + availability +
                "\",\"payload_available\":\"online\",\"payload_not_available\":\"offline\","
                "\"value_template\":\"{{ 'ON' if (value | int) | bitwise_and(" +
                std::to_string(1u << bit) + ") else 'OFF' }}\"";
            if (input) {
                publish(sensor, "{" + common + "}", 1, true);
                publish(sw, "", 1, true);
            } else {
                publish(sw,
                        "{" + common + ",\"command_topic\":\"" + stateTopic + "/bit/" +
                            std::to_string(bit) + "/set\"}",
                        1, true);
                publish(sensor, "", 1, true);
            }
        }
    }
}

int Bridge::run() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Before any thread starts, so that only the signal descriptor sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd < 0 || wakeFd_ < 0) {
        std::fprintf(stderr, "brevonix-mqtt: %s\n", std::strerror(errno));
        return 1;
    }
    mosquitto_lib_init();
    if (!setUpClient()) return 2;

    deviceQueue_ = brvx_event_queue_new(256);
    for (unsigned number : options_.units) {
        Unit& unit = units_[number];
        unit.number = number;
        unit.served = true;
        unit.queue = brvx_event_queue_new(kQueueCapacity);
        if (!unit.queue || !deviceQueue_) {
            std::fprintf(stderr, "brevonix-mqtt: no event queue: error %u\n",
                         brvx_platform_last_error());
            return 1;
        }
    }
    for (Unit& unit : units_)
        if (unit.served) tryOpen(unit);

    std::thread networkThread([this] { network(); });
    Log("serving %zu units under %s/", options_.units.size(), options_.prefix.c_str());

    std::int64_t nextPollMs = NowMs() + options_.pollMs;
    bool running = true;
    while (running) {
        std::vector<pollfd> fds{{signalFd, POLLIN, 0},
                                {wakeFd_, POLLIN, 0},
                                {brvx_event_queue_fd(deviceQueue_), POLLIN, 0}};
        std::vector<Unit*> watched;
        for (Unit& unit : units_) {
            if (!unit.served) continue;
            fds.push_back({brvx_event_queue_fd(unit.queue), POLLIN, 0});
            watched.push_back(&unit);
        }
        std::int64_t now = NowMs();
        std::int64_t due = std::min(nextPollMs, nextStatsMs_);
        for (Unit& unit : units_)
            if (unit.served && !unit.open) due = std::min(due, unit.nextTryMs);
        int timeout = int(std::max<std::int64_t>(0, due - now));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) running = false;

        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
            bool linkUp;
            int disconnects;
            std::deque<Inbound> commands;
            {
                std::lock_guard lock(mutex_);
                linkUp = linkUp_;
                disconnects = std::exchange(disconnectEvents_, 0);
                commands.swap(inbound_);
            }
            if (disconnects && connected_) {
                connected_ = false;
                Log("disconnected from the broker");
            }
            if (linkUp && !connected_) connected();
            for (const Inbound& command : commands) handle(command);
        }
        if (fds[2].revents & POLLIN) readDeviceChanges();
        for (std::size_t i = 0; i < watched.size(); ++i)
            if (fds[3 + i].revents & POLLIN) readEvents(*watched[i]);

        now = NowMs();
        bool pollAll = now >= nextPollMs;
        if (pollAll) nextPollMs = now + options_.pollMs;
        for (Unit& unit : units_) {
            if (!unit.served) continue;
            if (unit.open && pollAll) poll(unit, false);
            if (!unit.open && now >= unit.nextTryMs) tryOpen(unit);
        }
        if (now >= nextStatsMs_ || dropped_ > droppedReported_) publishStats();
    }

    Log("stopping");
    if (connected_) publishState(options_.prefix + "/status", "offline");
    mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);  // after that
    stopping_ = true;
    networkThread.join();
    for (Unit& unit : units_) {
        if (unit.open) BrvxClose(unit.number);
        brvx_event_queue_free(unit.queue);
    }
    brvx_event_queue_free(deviceQueue_);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
    close(signalFd);
    close(wakeFd_);
    Log("stopped");
    return 0;
}

}  // namespace

int RunBridge(const Options& options) {
    Bridge bridge(options);
    return bridge.run();
}

}  // namespace brvx::mqtt
