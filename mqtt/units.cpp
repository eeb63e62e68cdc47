/*
 * Opens, polls and closes the units and publishes what each step finds. A unit is opened by
 * tryOpen, which forces a first poll so that its values go out whole; unforced polls publish only
 * changes. Library calls made while polling go through failed, which closes a unit whose error
 * says it has gone, and closeUnit then sets the time of the next try and reports the unit absent.
 * Device-change events lead into the same tryOpen and closeUnit.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "brevonix.h"
#include "bridge_core.h"
#include "error_text.h"
#include "log.h"
#include "open_outcome.h"

namespace brvx::mqtt {

void Bridge::publishPresence(Unit& unit) {
    publishState(unitTopic(unit, "/status"), unit.open ? "present" : "absent");
    unit.statusPublished = true;
}

void Bridge::tryOpen(Unit& unit) {
    // Set before the attempt, so a failed one also waits the full interval.
    unit.nextTryMs = NowMs() + kRetryOpenMs;
    std::uint16_t number = static_cast<std::uint16_t>(unit.number);
    const void* window = brvx_event_queue_window(unit.queue);
    OpenOutcome outcome = OpenUnit(number, window, BRVX_TRIGGER_MESSAGE);
    // A number left open by a unit that went away is closed first, then opened again.
    if (!outcome.opened && outcome.codeClass() == CodeClass::kBusy) {
        BrvxClose(unit.number);
        outcome = OpenUnit(number, window, BRVX_TRIGGER_MESSAGE);
    }
    if (!outcome.opened) {
        // Absence is published once; later failed tries stay silent because publishPresence has
        // set the flag.
        if (!unit.statusPublished) publishPresence(unit);
        return;
    }
    unit.open = true;
    // Here -1 stands for not yet read, and publishDiscovery sends nothing while the directions
    // hold it.
    unit.directions = -1;
    unit.ports.fill(-1);
    publishInfo(unit);
    Log(Priority::kInfo, "unit %u opened", unit.number);
    publishPresence(unit);
    if (unit.everOpen) publish(unitTopic(unit, "/plug"), "plugged", 1, false);
    unit.everOpen = true;
    // False means the poll closed the unit and closeUnit has already published it absent, so
    // discovery is left out.
    if (!poll(unit, true)) return;
    publishDiscovery(unit);
}

// The unit's identification, published retained on the info topic.
void Bridge::publishInfo(Unit& unit) {
    BrvxDevInfo info{};
    std::uint32_t type = 0, switchValue = 0;
    if (BrvxGetDevInfo(unit.number, &info) && BrvxGetUnitType(unit.number, &type) &&
        BrvxGetSwitchValue(unit.number, &switchValue)) {
        auto text = [](const char* field, std::size_t size) {
            // The length is bounded by the field's size, since a full field may have no
            // terminator.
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
}

void Bridge::closeUnit(Unit& unit, const char* why) {
    // Makes a second close harmless: a removal event that follows a failed call publishes no
    // second "pulled".
    if (!unit.open) return;
    BrvxClose(unit.number);
    unit.open = false;
    unit.nextTryMs = NowMs() + kRetryOpenMs;
    Log(Priority::kWarning, "unit %u closed: %s", unit.number, why);
    publishPresence(unit);
    publish(unitTopic(unit, "/plug"), "pulled", 1, false);
}

// False when the call succeeded. Otherwise *code is the library's code, and a unit that has gone
// is closed (it is opened again when it is back).
bool Bridge::failed(Unit& unit, std::int32_t result, std::int32_t* code) {
    if (result) return false;
    *code = BrvxGetLastError(unit.number);
    if (ClassifyCode(*code, CodeSource::kUnitCall) == CodeClass::kUnitGone)
        closeUnit(unit, CodeName(*code).c_str());
    return true;
}

// Reads the directions and every port; publishes what changed (everything when force). False
// when the unit went away.
bool Bridge::poll(Unit& unit, bool force) {
    unit.readNs = ClockNs(CLOCK_MONOTONIC);
    std::int32_t code = 0;
    std::uint32_t directions = 0;
    // A failed read that leaves the unit open returns true with nothing published; false comes
    // only after closeUnit.
    if (failed(unit, BrvxGetDirections(unit.number, &directions), &code)) return unit.open;
    // Every port is read before one is stored or published, so a failure halfway leaves the
    // remembered values as they were.
    std::array<std::uint8_t, kPorts> values{};
    for (unsigned port = 0; port < kPorts; ++port)
        if (failed(unit, BrvxInPort(unit.number, port, &values[port]), &code)) return unit.open;
    bool directionsChanged = int(directions & kAllPortsMask) != unit.directions;
    if (force || directionsChanged) {
        unit.directions = int(directions & kAllPortsMask);
        publishState(unitTopic(unit, "/directions"), std::to_string(unit.directions));
        // After a forced poll, refresh and tryOpen publish discovery themselves, so doing it here
        // too would send it twice.
        if (directionsChanged && !force) publishDiscovery(unit);
    }
    for (unsigned port = 0; port < kPorts; ++port) {
        if (!force && unit.ports[port] == values[port]) continue;
        unit.ports[port] = values[port];
        publishState(unitTopic(unit, "/port/") + PortName(port), std::to_string(values[port]));
    }
    return true;
}

void Bridge::readDeviceChanges() {
    brvx_event events[64];
    int got = brvx_event_queue_read(deviceQueue_, events, 64, 0);
    for (int i = 0; i < got; ++i) {
        const brvx_event& event = events[i];
        if (event.message != BRVX_EVENT_DEVICE_CHANGE) continue;
        // The value indexes units_, so the range is checked while it is still signed; a negative
        // one cast to size_t would become a huge index.
        if (event.lparam < 0 || event.lparam >= std::int64_t(kDevices)) continue;
        Unit& unit = units_[std::size_t(event.lparam)];
        if (!unit.served) continue;
        if (event.wparam == BRVX_EVENT_DEVICE_ARRIVAL && !unit.open) tryOpen(unit);
        if (event.wparam == BRVX_EVENT_DEVICE_REMOVAL) closeUnit(unit, "pulled");
    }
}

}  // namespace brvx::mqtt
