/*
 * Publishes the bridge's own topics and the Home Assistant discovery entries. A refresh sends the
 * online status, then goes through the served units, and ends with the statistics. Port values
 * come from poll, and the direction mask it stores decides which discovery entries exist.
 * Statistics go out only when their text differs from the last one sent, and a rise in dropped
 * messages adds a loss report.
 */
#include <cctype>
#include <cstdio>
#include <string>

#include "brevonix.h"
#include "bridge_core.h"
#include "log.h"

namespace brvx::mqtt {

// Everything retained published again whole: after a connection, or when a client asks.
void Bridge::refresh() {
    publishState(options_.prefix + "/status", "online");
    for (Unit& unit : units_) {
        if (!unit.served) continue;
        if (unit.open) {
            if (!unit.info.empty()) publishState(unitTopic(unit, "/info"), unit.info);
            if (poll(unit, true)) publishDiscovery(unit);
        }
        // Comes after poll, which may have closed the unit, so the status sent last is the current
        // one.
        publishPresence(unit);
    }
    // With the remembered text cleared, publishStats finds a difference and sends the counters
    // even if none has changed.
    lastStats_.clear();
    publishStats();
}

void Bridge::publishStats() {
    std::uint64_t lost = 0, hits = 0;
    for (const Unit& unit : units_) {
        lost += unit.lostReported;
        hits += unit.hits;
    }
    std::uint64_t busy;
    {
        std::lock_guard lock(mutex_);
        busy = commandsBusy_;
    }
    char json[320];
    std::snprintf(json, sizeof json,
                  "{\"hits\":%llu,\"lost\":%llu,\"queued\":%zu,\"dropped\":%llu,"
                  "\"failed\":%llu,\"commands\":%llu,\"commands_busy\":%llu}",
                  (unsigned long long)hits, (unsigned long long)lost, pending_.size(),
                  (unsigned long long)dropped_, (unsigned long long)failed_,
                  (unsigned long long)commandCount_, (unsigned long long)busy);
    nextStatsMs_ = NowMs() + kStatsMs;
    if (!events_.connected || json == lastStats_) return;
    lastStats_ = json;
    publishState(options_.prefix + "/stats", json);
    // The dropped count is part of the compared text, so a rise gets past the return above.
    // Nothing is marked as reported while disconnected: with 5 reported and 12 dropped on
    // reconnection, the report says 7 new.
    if (dropped_ > droppedReported_) {
        char loss[96];
        std::snprintf(loss, sizeof loss, "{\"dropped\":%llu,\"new\":%llu}",
                      (unsigned long long)dropped_,
                      (unsigned long long)(dropped_ - droppedReported_));
        Log(Priority::kWarning, "%llu messages dropped while the broker was out of reach",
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
        // A slash in the prefix must not add a topic level, so a/b-1 gives a_b_1. The cast keeps
        // negative char values out of isalnum, where they are undefined.
        for (char c : options_.prefix) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return id;
    }();
    std::string availability = options_.prefix + "/status";
    for (unsigned port = 0; port < kPorts; ++port) {
        bool input = unit.directions & (1 << port);
        std::string stateTopic = unitTopic(unit, "/port/") + PortName(port);
        for (unsigned bit = 0; bit < BRVX_PINS_PER_PORT; ++bit) {
            std::string object = node + "_u" + std::to_string(unit.number) + "_" + PortName(port) +
                                 std::to_string(bit);
            std::string sensor = *options_.discoveryPrefix + "/binary_sensor/" + object + "/config";
            std::string sw = *options_.discoveryPrefix + "/switch/" + object + "/config";
            std::string name = "Unit " + std::to_string(unit.number) + " " + PortName(port) + "." +
                               std::to_string(bit);
            // The state topic carries the whole port as a decimal number, so each entity masks out
            // its own bit: for bit 3 the mask is 8, and 12 reads ON while 7 reads OFF.
            std::string common =
                "\"name\":\"" + name + "\",\"unique_id\":\"" + object + "\",\"state_topic\":\"" +
                stateTopic + "\",\"availability_topic\":\"" + availability +
                "\",\"payload_available\":\"online\",\"payload_not_available\":\"offline\","
                "\"value_template\":\"{{ 'ON' if (value | int) | bitwise_and(" +
                std::to_string(1u << bit) + ") else 'OFF' }}\"";
            if (input) {
                publish(sensor, "{" + common + "}", 1, true);
                // An empty retained payload deletes the retained config, and with it a switch left
                // from when the port was an output.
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

}  // namespace brvx::mqtt
