#include <cstdio>
#include <string>

#include "brevonix.h"
#include "bridge_core.h"
#include "log.h"

namespace brvx::mqtt {

// The records the unit's event queue lost since the last report, on the unit's loss topic.
void Bridge::reportLoss(Unit& unit, std::uint64_t lost) {
    char json[160];
    std::snprintf(json, sizeof json, "{\"unit\":%u,\"lost\":%llu,\"new\":%llu}", unit.number,
                  (unsigned long long)lost, (unsigned long long)(lost - unit.lostReported));
    Log(Priority::kWarning, "unit %u: the event queue lost %llu records", unit.number,
        (unsigned long long)(lost - unit.lostReported));
    unit.lostReported = lost;
    publish(unitTopic(unit, "/loss"), json, options_.eventQos, false);
}

// Each trigger hit of the unit's window as an event; its data byte also updates the port's state.
void Bridge::readEvents(Unit& unit) {
    brvx_event events[256];
    int got = brvx_event_queue_read(unit.queue, events, 256, 0);
    if (got <= 0) return;
    std::uint64_t monotonic = ClockNs(CLOCK_MONOTONIC);
    std::uint64_t realtime = ClockNs(CLOCK_REALTIME);
    std::uint64_t lost = brvx_event_queue_lost(unit.queue);
    if (lost > unit.lostReported) reportLoss(unit, lost);
    std::string topic = unitTopic(unit, "/event");
    for (int i = 0; i < got; ++i) {
        const brvx_event& event = events[i];
        if (event.message == BRVX_EVENT_DEVICE_CHANGE) {
            ++unit.deviceRecords;
            continue;
        }
        if (event.message != BRVX_TRIGGER_MESSAGE || event.wparam >= kPorts) continue;
        // The window's own numbering without its device-change records: a gap is a lost record.
        std::uint64_t sequence = event.sequence - unit.deviceRecords;
        ++unit.hits;
        std::uint64_t wall = realtime - (monotonic - event.timestamp_ns);
        unsigned port = unsigned(event.wparam);
        char json[256];
        std::snprintf(json, sizeof json,
                      "{\"unit\":%u,\"port\":\"%s\",\"value\":%lld,\"seq\":%llu,"
                      "\"time_ns\":%llu,\"time\":%llu.%06llu,\"lost\":%llu}",
                      unit.number, PortName(port).c_str(), (long long)event.lparam,
                      (unsigned long long)sequence, (unsigned long long)event.timestamp_ns,
                      (unsigned long long)(wall / 1000000000u),
                      (unsigned long long)(wall % 1000000000u / 1000u), (unsigned long long)lost);
        publish(topic, json, options_.eventQos, false);
        // The hit's data byte is the port's value when it was posted: newer than the last read
        // if posted after it began (the periodic read mends the rare case it is not).
        int value = int(event.lparam & 0xFF);
        if (event.timestamp_ns > unit.readNs && unit.ports[port] != value) {
            unit.ports[port] = value;
            publishState(unitTopic(unit, "/port/") + PortName(port), std::to_string(value));
        }
    }
}

}  // namespace brvx::mqtt
