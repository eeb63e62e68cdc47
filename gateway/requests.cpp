#include "requests.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace brvx::gateway {
namespace {

constexpr std::uint8_t kFcDiagnostics = 0x08;
constexpr std::uint8_t kFcReportServerId = 0x11;
constexpr std::uint8_t kFcEncapsulated = 0x2B;
constexpr std::uint8_t kMeiDeviceIdentification = 0x0E;

struct Request {
    std::uint8_t unitId = 0;
    std::uint8_t function = 0;
    std::uint16_t address = 0;           // reads and writes; FC 8: the sub-function
    std::uint16_t count = 0;             // reads and multiple writes; 1 for single writes
    std::uint16_t value = 0;             // single writes
    const std::uint8_t* data = nullptr;  // multiple writes; FC 8 and 43: what follows
    std::size_t dataLength = 0;
};

std::uint16_t Word(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void PutWord(std::uint8_t* at, unsigned value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

bool IsWrite(std::uint8_t function) {
    return function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
           function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
           function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

// The request's fields from a PDU whose length the frame gave, or the exception it calls for: 1
// for a function the gateway does not have (whatever data follows), 3 for a PDU whose length
// disagrees with its function.
Outcome Parse(const std::uint8_t* pdu, std::size_t length, Request& request) {
    request.function = pdu[0];
    const std::uint8_t* rest = pdu + 1;
    std::size_t restLength = length - 1;
    switch (request.function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
            if (restLength != 4) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.address = Word(rest);
            request.count = Word(rest + 2);
            return kDone;
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            if (restLength != 4) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.address = Word(rest);
            request.count = 1;
            request.value = Word(rest + 2);
            return kDone;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
            if (restLength < 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.address = Word(rest);
            request.count = Word(rest + 2);
            std::size_t bytes = rest[4];
            std::size_t needed = request.function == MODBUS_FC_WRITE_MULTIPLE_COILS
                                     ? (request.count + 7u) / 8u
                                     : request.count * 2u;
            if (bytes != needed || restLength != 5 + bytes)
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.data = rest + 5;
            request.dataLength = bytes;
            return kDone;
        }
        case kFcDiagnostics:
            if (restLength < 2) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.address = Word(rest);
            request.data = rest + 2;
            request.dataLength = restLength - 2;
            return kDone;
        case kFcReportServerId:
            if (restLength != 0) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            return kDone;
        case kFcEncapsulated:
            if (restLength < 1) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            if (rest[0] != kMeiDeviceIdentification) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
            if (restLength != 3) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.data = rest + 1;  // read device id code, object id
            request.dataLength = 2;
            return kDone;
        default:
            return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
}

struct Limits {
    std::uint16_t size;      // addresses in the map
    std::uint16_t maxCount;  // per request, as the protocol allows
};

Limits LimitsOf(std::uint8_t function) {
    switch (function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            return {kPinCount, MODBUS_MAX_READ_BITS};
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            return {kPinCount, MODBUS_MAX_WRITE_BITS};
        case MODBUS_FC_READ_HOLDING_REGISTERS:
            return {kHoldingCount, MODBUS_MAX_READ_REGISTERS};
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            return {kHoldingCount, MODBUS_MAX_WRITE_REGISTERS};
        default:
            return {kInputCount, MODBUS_MAX_READ_REGISTERS};
    }
}

bool UsesMap(std::uint8_t function) {
    return function <= MODBUS_FC_WRITE_SINGLE_REGISTER ||
           function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
           function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

Outcome CheckRange(const Request& request) {
    if (!UsesMap(request.function)) return kDone;
    Limits limits = LimitsOf(request.function);
    if (request.count == 0 || request.count > limits.maxCount)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (request.address + request.count > limits.size) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (request.function == MODBUS_FC_WRITE_SINGLE_COIL && request.value != 0xFF00 &&
        request.value != 0)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    return kDone;
}

// Reads the ports that the bits [first, first + count) fall in.
Outcome ReadPortBytes(std::uint16_t device, unsigned first, unsigned count,
                      std::uint8_t (&ports)[kPorts]) {
    for (unsigned port = first / 8; port <= (first + count - 1) / 8; ++port)
        if (Outcome o = UnitPool::Call(device, BrvxInPort(device, port, &ports[port]))) return o;
    return kDone;
}

// Whether any of the ports [first, last] is an input: a write to it would be refused by the unit
// after the ports before it were written.
Outcome RefuseInputPorts(std::uint16_t device, unsigned first, unsigned last) {
    std::uint32_t inputs = 0;
    if (Outcome o = UnitPool::Call(device, BrvxGetDirections(device, &inputs))) return o;
    for (unsigned port = first; port <= last; ++port)
        if (inputs & (1u << port)) return ExceptionFor(BRVX_BAD_DIRECTION);
    return kDone;
}

Outcome ReadBits(std::uint16_t device, const Request& request, std::uint8_t* bytes) {
    std::uint8_t ports[kPorts] = {};
    if (Outcome o = ReadPortBytes(device, request.address, request.count, ports)) return o;
    std::memset(bytes, 0, (request.count + 7u) / 8u);
    for (unsigned i = 0; i < request.count; ++i) {
        unsigned pin = request.address + i;
        if ((ports[pin / 8] >> (pin % 8)) & 1)
            bytes[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return kDone;
}

Outcome WriteCoils(std::uint16_t device, const Request& request) {
    unsigned firstPort = request.address / 8u,
             lastPort = (request.address + request.count - 1u) / 8u;
    if (Outcome o = RefuseInputPorts(device, firstPort, lastPort)) return o;
    std::uint8_t ports[kPorts] = {};
    if (Outcome o = ReadPortBytes(device, request.address, request.count, ports)) return o;
    for (unsigned i = 0; i < request.count; ++i) {
        bool on = request.data ? (request.data[i / 8] >> (i % 8)) & 1 : request.value == 0xFF00;
        unsigned pin = request.address + i;
        auto bit = static_cast<std::uint8_t>(1u << (pin % 8));
        ports[pin / 8] = on ? ports[pin / 8] | bit : ports[pin / 8] & ~bit;
    }
    for (unsigned port = firstPort; port <= lastPort; ++port)
        if (Outcome o = UnitPool::Call(device, BrvxOutPort(device, port, ports[port]))) return o;
    return kDone;
}

Outcome ReadHolding(std::uint16_t device, const UnitSettings& s, unsigned address,
                    std::uint16_t& value) {
    value = 0;
    if (address < kHoldingPorts + kPorts) {
        std::uint8_t byte = 0;
        Outcome o = UnitPool::Call(device, BrvxInPort(device, address - kHoldingPorts, &byte));
        value = byte;
        return o;
    }
    if (address == kHoldingDirections) {
        std::uint32_t mask = 0;
        Outcome o = UnitPool::Call(device, BrvxGetDirections(device, &mask));
        value = static_cast<std::uint16_t>(mask);
        return o;
    }
    if (address == kHoldingWatchdogCycle) value = s.watchdogCycle;
    if (address >= kHoldingDefaultOutputs && address < kHoldingDefaultOutputs + kPorts)
        value = s.defaultOutputs[address - kHoldingDefaultOutputs];
    if (address == kHoldingFilterInterval) value = s.filterInterval;
    if (address == kHoldingFilterCount) value = s.filterCount;
    if (address >= kHoldingTriggers && address < kHoldingTriggers + 3 * kPorts) {
        const BrvxTrgCond& t = s.triggers[(address - kHoldingTriggers) / 3];
        const std::uint8_t fields[3] = {t.mode, t.mask, t.data};
        value = fields[(address - kHoldingTriggers) % 3];
    }
    return kDone;  // the watchdog reset and the clear register read 0
}

std::uint16_t HoldingLimit(unsigned address) {
    if (address == kHoldingDirections || address == kHoldingClearHits) return 0x3F;
    if (address == kHoldingWatchdogCycle || address == kHoldingFilterInterval) return 5;
    if (address == kHoldingWatchdogReset) return 0xFFFF;
    if (address >= kHoldingTriggers && address < kHoldingClearHits &&
        (address - kHoldingTriggers) % 3 == 0)
        return 3;
    return 0xFF;
}

// Writes registers [address, address + values) in order, after checking every value and every
// port register's direction, so that a request the gateway or the unit would refuse writes
// nothing. The filter and each port's trigger condition go to the unit once, with every field
// this request set; a unit that fails part-way (gone, or refusing on its own) can leave the
// registers before it written.
Outcome WriteHolding(std::uint16_t device, UnitSettings& s, HitCounters& counters, unsigned address,
                     const std::uint16_t* values, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        if (values[i] > HoldingLimit(address + i)) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (address < kHoldingPorts + kPorts)
        if (Outcome o = RefuseInputPorts(device, address - kHoldingPorts,
                                         std::min(address + count, kHoldingPorts + kPorts) - 1u))
            return o;
    UnitSettings next = s;
    bool filterTouched = false;
    bool triggerTouched[kPorts] = {};
    for (unsigned i = 0; i < count; ++i) {
        unsigned at = address + i;
        auto byte = static_cast<std::uint8_t>(values[i]);
        Outcome o = kDone;
        if (at < kHoldingPorts + kPorts) {
            o = UnitPool::Call(device, BrvxOutPort(device, at - kHoldingPorts, byte));
        } else if (at == kHoldingDirections) {
            o = UnitPool::Call(device, BrvxSetDirections(device, byte));
        } else if (at == kHoldingWatchdogCycle) {
            o = UnitPool::Call(device, BrvxSetWdt(device, byte));
            if (!o) s.watchdogCycle = byte;
        } else if (at == kHoldingWatchdogReset) {
            o = UnitPool::Call(device, BrvxResetWdt(device));
        } else if (at < kHoldingDefaultOutputs + kPorts) {
            unsigned port = at - kHoldingDefaultOutputs;
            o = UnitPool::Call(device, BrvxSetDefaultOutput(device, port, byte));
            if (!o) s.defaultOutputs[port] = byte;
        } else if (at == kHoldingFilterInterval || at == kHoldingFilterCount) {
            (at == kHoldingFilterInterval ? next.filterInterval : next.filterCount) = byte;
            filterTouched = true;
        } else if (at == kHoldingClearHits) {
            for (unsigned port = 0; port < kPorts; ++port)
                if (byte & (1u << port)) counters.totals[port] = 0;
        } else {
            unsigned port = (at - kHoldingTriggers) / 3;
            BrvxTrgCond& t = next.triggers[port];
            std::uint8_t* fields[3] = {&t.mode, &t.mask, &t.data};
            *fields[(at - kHoldingTriggers) % 3] = byte;
            triggerTouched[port] = true;
        }
        if (o) return o;
    }
    if (filterTouched) {
        if (Outcome o = UnitPool::Call(
                device, BrvxSetFilter(device, next.filterInterval, next.filterCount)))
            return o;
        s.filterInterval = next.filterInterval;
        s.filterCount = next.filterCount;
    }
    for (unsigned port = 0; port < kPorts; ++port) {
        if (!triggerTouched[port]) continue;
        if (Outcome o = UnitPool::Call(device, BrvxSetTrgCond(device, port, &next.triggers[port])))
            return o;
        s.triggers[port] = next.triggers[port];
    }
    return kDone;
}

void PackText(const char* text, unsigned length, std::uint16_t* registers) {
    for (unsigned i = 0; i < length; i += 2)
        registers[i / 2] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(text[i]) << 8 |
                                                      static_cast<std::uint8_t>(text[i + 1]));
}

Outcome ReadInputRegisters(std::uint16_t device, const HitCounters& counters,
                           const Request& request, std::uint16_t* registers) {
    unsigned first = request.address, end = request.address + request.count;
    auto wants = [&](unsigned from, unsigned to) { return first < to && end > from; };
    std::uint16_t all[kInputCount] = {};
    for (unsigned port = 0; port < kPorts; ++port) {
        if (!wants(kInputPorts + port, kInputPorts + port + 1)) continue;
        std::uint8_t byte = 0;
        if (Outcome o = UnitPool::Call(device, BrvxInPort(device, port, &byte))) return o;
        all[kInputPorts + port] = byte;
    }
    if (wants(kInputWatchdogStatus, kInputWatchdogStatus + 1)) {
        std::uint8_t status = 0;
        if (Outcome o = UnitPool::Call(device, BrvxGetWdtStatus(device, &status))) return o;
        all[kInputWatchdogStatus] = status;
    }
    if (wants(kInputUnitType, kInputSwitchValue + 1)) {
        std::uint32_t type = 0, sw = 0;
        if (Outcome o = UnitPool::Call(device, BrvxGetUnitType(device, &type))) return o;
        if (Outcome o = UnitPool::Call(device, BrvxGetSwitchValue(device, &sw))) return o;
        all[kInputUnitType] = static_cast<std::uint16_t>(type);
        all[kInputSwitchValue] = static_cast<std::uint16_t>(sw);
    }
    if (wants(kInputVendor, kInputBufferSize + 2)) {
        BrvxDevInfo info{};
        if (Outcome o = UnitPool::Call(device, BrvxGetDevInfo(device, &info))) return o;
        PackText(info.sVen, sizeof info.sVen, all + kInputVendor);
        PackText(info.sDev, sizeof info.sDev, all + kInputDevice);
        PackText(info.sVer, sizeof info.sVer, all + kInputVersion);
        all[kInputBufferSize] = static_cast<std::uint16_t>(info.cbBuff >> 16);
        all[kInputBufferSize + 1] = static_cast<std::uint16_t>(info.cbBuff & 0xFFFF);
    }
    for (unsigned port = 0; port < kPorts; ++port) {
        all[kInputHitCounts + port] = counters.hits[port].load(std::memory_order_relaxed);
        all[kInputHitData + port] = counters.lastData[port].load(std::memory_order_relaxed);
        std::uint32_t total = counters.totals[port].load(std::memory_order_relaxed);
        all[kInputHitTotals + 2 * port] = static_cast<std::uint16_t>(total >> 16);
        all[kInputHitTotals + 2 * port + 1] = static_cast<std::uint16_t>(total & 0xFFFF);
    }
    std::copy(all + first, all + end, registers);
    return kDone;
}

std::string Trimmed(const char* text, std::size_t length) {
    std::string value(text, strnlen(text, length));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
    return value;
}

// Function code 43 / 14: the unit's identification and the gateway's version as objects 0
// (vendor), 1 (product code), 2 (revision) and 6 (application: the gateway).
Outcome IdentifyDevice(std::uint16_t device, const Request& request, std::uint8_t* reply,
                       std::size_t& length) {
    std::uint8_t code = request.data[0], object = request.data[1];
    if (code < 1 || code > 4) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    BrvxDevInfo info{};
    if (Outcome o = UnitPool::Call(device, BrvxGetDevInfo(device, &info))) return o;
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
    if (Outcome o = UnitPool::Call(device, BrvxGetDevInfo(device, &info))) return o;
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

// Function code 8: sub-function 0 echoes its data; 10 clears the counters; 11 to 15 read them.
Outcome Diagnose(const Request& request, DiagnosticCounters& counters, std::uint8_t* reply,
                 std::size_t& length) {
    std::uint16_t sub = request.address;
    if (sub == 0) {
        std::memcpy(reply + 3, request.data, request.dataLength);
        length = 3 + request.dataLength;
        return kDone;
    }
    std::atomic<std::uint16_t>* counter = nullptr;
    switch (sub) {
        case 10:
            break;
        case 11:
            counter = &counters.busMessages;
            break;
        case 12:
            counter = &counters.busErrors;
            break;
        case 13:
            counter = &counters.exceptions;
            break;
        case 14:
            counter = &counters.serverMessages;
            break;
        case 15:
            counter = &counters.noResponse;
            break;
        default:
            return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    if (request.dataLength != 2 || Word(request.data) != 0)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (sub == 10) counters.clear();
    PutWord(reply + 3, counter ? counter->load(std::memory_order_relaxed) : 0);
    length = 5;
    return kDone;
}

}  // namespace

void DiagnosticCounters::clear() {
    busMessages = 0;
    busErrors = 0;
    exceptions = 0;
    serverMessages = 0;
    noResponse = 0;
}

const char* GatewayVersion() {
    return BREVONIX_GATEWAY_VERSION;
}

std::size_t RequestHandler::answer(std::uint8_t unitId, const std::uint8_t* pdu, std::size_t length,
                                   std::uint8_t* reply, RequestSummary& summary) {
    Request request;
    request.unitId = unitId;
    std::size_t replyLength = 0;
    Outcome outcome = Parse(pdu, length, request);
    summary = {unitId, request.function, request.address, request.count, kDone};
    if (!outcome && (unitId < kFirstUnitId || unitId >= kFirstUnitId + kDevices))
        outcome = MODBUS_EXCEPTION_GATEWAY_PATH;
    if (!outcome && readOnly_ && IsWrite(request.function))
        outcome = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (!outcome) outcome = CheckRange(request);
    counters_.serverMessages.fetch_add(1, std::memory_order_relaxed);
    reply[0] = request.function;
    if (!outcome && request.function == kFcDiagnostics) {
        // The gateway's own counters: answered without the unit.
        PutWord(reply + 1, request.address);
        outcome = Diagnose(request, counters_, reply, replyLength);
    } else if (!outcome) {
        unsigned device = unitId - kFirstUnitId;
        outcome = units_.use(
            device, IsWrite(request.function),
            [&](std::uint16_t number, UnitSettings& settings, HitCounters& hits) -> Outcome {
                switch (request.function) {
                    case MODBUS_FC_READ_COILS:
                    case MODBUS_FC_READ_DISCRETE_INPUTS:
                        reply[1] = static_cast<std::uint8_t>((request.count + 7u) / 8u);
                        replyLength = 2u + reply[1];
                        return ReadBits(number, request, reply + 2);
                    case MODBUS_FC_READ_HOLDING_REGISTERS:
                    case MODBUS_FC_READ_INPUT_REGISTERS: {
                        std::uint16_t values[MODBUS_MAX_READ_REGISTERS];
                        Outcome o = kDone;
                        if (request.function == MODBUS_FC_READ_INPUT_REGISTERS)
                            o = ReadInputRegisters(number, hits, request, values);
                        else
                            for (unsigned i = 0; i < request.count && !o; ++i)
                                o = ReadHolding(number, settings, request.address + i, values[i]);
                        reply[1] = static_cast<std::uint8_t>(2u * request.count);
                        for (unsigned i = 0; i < request.count; ++i)
                            PutWord(reply + 2 + 2 * i, values[i]);
                        replyLength = 2u + reply[1];
                        return o;
                    }
                    case MODBUS_FC_WRITE_SINGLE_COIL:
                    case MODBUS_FC_WRITE_MULTIPLE_COILS:
                        replyLength = 5;
                        std::memcpy(reply + 1, pdu + 1, 4);  // address, value or count
                        return WriteCoils(number, request);
                    case MODBUS_FC_WRITE_SINGLE_REGISTER:
                        replyLength = 5;
                        std::memcpy(reply + 1, pdu + 1, 4);
                        return WriteHolding(number, settings, hits, request.address, &request.value,
                                            1);
                    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
                        replyLength = 5;
                        std::memcpy(reply + 1, pdu + 1, 4);
                        std::uint16_t values[MODBUS_MAX_WRITE_REGISTERS];
                        for (unsigned i = 0; i < request.count; ++i)
                            values[i] = Word(request.data + 2 * i);
                        return WriteHolding(number, settings, hits, request.address, values,
                                            request.count);
                    }
                    case kFcReportServerId:
                        return ReportServerId(number, unitId, reply, replyLength);
                    default:
                        return IdentifyDevice(number, request, reply, replyLength);
                }
            });
    }
    summary.outcome = outcome;
    if (outcome) {
        counters_.exceptions.fetch_add(1, std::memory_order_relaxed);
        reply[0] = static_cast<std::uint8_t>(request.function | 0x80);
        reply[1] = outcome;
        return 2;
    }
    return replyLength;
}

}  // namespace brvx::gateway
