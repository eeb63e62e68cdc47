#include <modbus/modbus.h>

#include <cstring>
#include <string>

#include "tables.h"

namespace brvx::gateway {
namespace {

std::string Trimmed(const char* text, std::size_t length) {
    std::string value(text, strnlen(text, length));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
    return value;
}

}  // namespace

// Function code 43 / 14: the unit's identification and the gateway's version as objects 0
// (vendor), 1 (product code), 2 (revision) and 6 (application: the gateway).
Outcome IdentifyDevice(std::uint16_t device, const Request& request, std::uint8_t* reply,
                       std::size_t& length) {
    std::uint8_t code = request.data[0], object = request.data[1];
    if (code < 1 || code > 4) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    BrvxDevInfo info{};
    if (Outcome o = UnitPool::outcomeOf(device, BrvxGetDevInfo(device, &info))) return o;
    const std::string objects[7] = {Trimmed(info.sVen, sizeof info.sVen),
                                    Trimmed(info.sDev, sizeof info.sDev),
                                    Trimmed(info.sVer, sizeof info.sVer),
                                    "",
                                    "",
                                    "",
                                    std::string("brevonix-modbusd ") + GatewayVersion()};
    auto present = [&](unsigned id) { return id <= 2 || id == 6; };
    unsigned from = object, to = code == 1 ? 2 : 6;
    if (code == 4) {
        if (object > 6 || !present(object)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        to = object;
    } else if (object > to || !present(object)) {
        from = 0;  // stream access from an object it does not have starts at the first
    }
    reply[1] = kMeiDeviceIdentification;
    reply[2] = code;
    reply[3] = 0x82;  // regular identification, stream and single-object access
    reply[4] = 0;     // no more follows
    reply[5] = 0;
    std::size_t at = 7;
    unsigned number = 0;
    for (unsigned id = from; id <= to; ++id) {
        if (!present(id)) continue;
        const std::string& text = objects[id];
        reply[at++] = static_cast<std::uint8_t>(id);
        reply[at++] = static_cast<std::uint8_t>(text.size());
        std::memcpy(reply + at, text.data(), text.size());
        at += text.size();
        ++number;
    }
    reply[6] = static_cast<std::uint8_t>(number);
    length = at;
    return kDone;
}

// Function code 17: the unit identifier as the server id, run indicator on, and the unit's and
// the gateway's identification as text.
Outcome ReportServerId(std::uint16_t device, std::uint8_t unitId, std::uint8_t* reply,
                       std::size_t& length) {
    BrvxDevInfo info{};
    if (Outcome o = UnitPool::outcomeOf(device, BrvxGetDevInfo(device, &info))) return o;
    std::string text =
        Trimmed(info.sVen, sizeof info.sVen) + " " + Trimmed(info.sDev, sizeof info.sDev) + " " +
        Trimmed(info.sVer, sizeof info.sVer) + " via brevonix-modbusd " + GatewayVersion();
    reply[1] = static_cast<std::uint8_t>(2 + text.size());
    reply[2] = unitId;
    reply[3] = 0xFF;
    std::memcpy(reply + 4, text.data(), text.size());
    length = 4 + text.size();
    return kDone;
}

}  // namespace brvx::gateway
