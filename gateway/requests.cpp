#include "requests.h"

#include <algorithm>
#include <cstring>

namespace brvx::gateway {
namespace {

struct Request {
    std::uint8_t unitId = 0;
    std::uint8_t function = 0;
    std::uint16_t address = 0;
    std::uint16_t count = 0;             // reads and multiple writes; 1 for single writes
    std::uint16_t value = 0;             // single writes
    const std::uint8_t* data = nullptr;  // multiple writes
};

std::uint16_t Word(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

bool IsWrite(std::uint8_t function) {
    return function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
           function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
           function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

// The request's fields, or the exception its shape calls for.
Outcome Parse(const std::uint8_t* query, int length, int header, Request& request) {
    if (length < header + 1) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    request.unitId = query[header - 1];
    request.function = query[header];
    bool known = request.function >= MODBUS_FC_READ_COILS &&
                 (request.function <= MODBUS_FC_WRITE_SINGLE_REGISTER ||
                  request.function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
                  request.function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS);
    if (!known) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (length < header + 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    request.address = Word(query + header + 1);
    const std::uint8_t* rest = query + header + 3;
    switch (request.function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
            request.count = Word(rest);
            return kDone;
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            request.count = 1;
            request.value = Word(rest);
            return kDone;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
            if (length < header + 6) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.count = Word(rest);
            int bytes = rest[2];
            int needed = request.function == MODBUS_FC_WRITE_MULTIPLE_COILS
                             ? (request.count + 7) / 8
                             : request.count * 2;
            if (bytes != needed || header + 6 + bytes > length)
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.data = rest + 3;
            return kDone;
        }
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

Outcome CheckRange(const Request& request) {
    Limits limits = LimitsOf(request.function);
    if (request.count == 0 || request.count > limits.maxCount)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (request.address + request.count > limits.size) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    return kDone;
}

// Reads the ports that the bits [first, first + count) fall in.
Outcome ReadPortBytes(std::uint16_t device, unsigned first, unsigned count,
                      std::uint8_t (&ports)[kPorts]) {
    for (unsigned port = first / 8; port <= (first + count - 1) / 8; ++port)
        if (Outcome o = UnitPool::Call(device, BrvxInPort(device, port, &ports[port]))) return o;
    return kDone;
}

Outcome FillBits(std::uint16_t device, const Request& request, std::uint8_t* bits) {
    std::uint8_t ports[kPorts] = {};
    if (Outcome o = ReadPortBytes(device, request.address, request.count, ports)) return o;
    for (unsigned pin = request.address; pin < request.address + request.count; ++pin)
        bits[pin] = (ports[pin / 8] >> (pin % 8)) & 1;
    return kDone;
}

Outcome WriteCoils(std::uint16_t device, const Request& request) {
    std::uint8_t ports[kPorts] = {};
    if (Outcome o = ReadPortBytes(device, request.address, request.count, ports)) return o;
    for (unsigned i = 0; i < request.count; ++i) {
        bool on = request.data ? (request.data[i / 8] >> (i % 8)) & 1 : request.value == 0xFF00;
        unsigned pin = request.address + i;
        auto bit = static_cast<std::uint8_t>(1u << (pin % 8));
        ports[pin / 8] = on ? ports[pin / 8] | bit : ports[pin / 8] & ~bit;
    }
    unsigned lastPort = (request.address + request.count - 1u) / 8;
    for (unsigned port = request.address / 8u; port <= lastPort; ++port)
        if (Outcome o = UnitPool::Call(device, BrvxOutPort(device, port, ports[port]))) return o;
    return kDone;
}

Outcome ReadHolding(std::uint16_t device, const UnitSettings& s, unsigned address,
                    std::uint16_t& value) {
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
    if (address == kHoldingWatchdogReset) value = 0;
    if (address >= kHoldingDefaultOutputs && address < kHoldingDefaultOutputs + kPorts)
        value = s.defaultOutputs[address - kHoldingDefaultOutputs];
    if (address == kHoldingFilterInterval) value = s.filterInterval;
    if (address == kHoldingFilterCount) value = s.filterCount;
    if (address >= kHoldingTriggers && address < kHoldingTriggers + 3 * kPorts) {
        const BrvxTrgCond& t = s.triggers[(address - kHoldingTriggers) / 3];
        const std::uint8_t fields[3] = {t.mode, t.mask, t.data};
        value = fields[(address - kHoldingTriggers) % 3];
    }
    return kDone;
}

std::uint16_t HoldingLimit(unsigned address) {
    if (address == kHoldingDirections) return 0x3F;
    if (address == kHoldingWatchdogCycle || address == kHoldingFilterInterval) return 5;
    if (address == kHoldingWatchdogReset) return 0xFFFF;
    if (address >= kHoldingTriggers && (address - kHoldingTriggers) % 3 == 0) return 3;
    return 0xFF;
}

// Writes registers [address, address + values) in order; the filter and each port's trigger
// condition go to the unit once, with every field this request set.
Outcome WriteHolding(std::uint16_t device, UnitSettings& s, unsigned address,
                     const std::uint16_t* values, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        if (values[i] > HoldingLimit(address + i)) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    bool filterTouched = false;
    bool triggerTouched[kPorts] = {};
    for (unsigned i = 0; i < count; ++i) {
        unsigned at = address + i;
        auto byte = static_cast<std::uint8_t>(values[i]);
        Outcome o = kDone;
        if (at < kHoldingPorts + kPorts)
            o = UnitPool::Call(device, BrvxOutPort(device, at - kHoldingPorts, byte));
        else if (at == kHoldingDirections)
            o = UnitPool::Call(device, BrvxSetDirections(device, byte));
        else if (at == kHoldingWatchdogCycle) {
            o = UnitPool::Call(device, BrvxSetWdt(device, byte));
            if (!o) s.watchdogCycle = byte;
        } else if (at == kHoldingWatchdogReset)
            o = UnitPool::Call(device, BrvxResetWdt(device));
        else if (at < kHoldingDefaultOutputs + kPorts) {
            unsigned port = at - kHoldingDefaultOutputs;
            o = UnitPool::Call(device, BrvxSetDefaultOutput(device, port, byte));
            if (!o) s.defaultOutputs[port] = byte;
        } else if (at == kHoldingFilterInterval || at == kHoldingFilterCount) {
            (at == kHoldingFilterInterval ? s.filterInterval : s.filterCount) = byte;
            filterTouched = true;
        } else {
            unsigned port = (at - kHoldingTriggers) / 3;
            BrvxTrgCond& t = s.triggers[port];
            std::uint8_t* fields[3] = {&t.mode, &t.mask, &t.data};
            *fields[(at - kHoldingTriggers) % 3] = byte;
            triggerTouched[port] = true;
        }
        if (o) return o;
    }
    if (filterTouched)
        if (Outcome o =
                UnitPool::Call(device, BrvxSetFilter(device, s.filterInterval, s.filterCount)))
            return o;
    for (unsigned port = 0; port < kPorts; ++port)
        if (triggerTouched[port])
            if (Outcome o = UnitPool::Call(device, BrvxSetTrgCond(device, port, &s.triggers[port])))
                return o;
    return kDone;
}

void PackText(const char* text, unsigned length, std::uint16_t* registers) {
    for (unsigned i = 0; i < length; i += 2)
        registers[i / 2] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(text[i]) << 8 |
                                                      static_cast<std::uint8_t>(text[i + 1]));
}

Outcome FillInputRegisters(std::uint16_t device, const HitCounters& counters,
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
    }
    std::copy(all + first, all + end, registers + first);
    return kDone;
}

}  // namespace

modbus_mapping_t* NewReplyMapping() {
    return modbus_mapping_new_start_address(0, kPinCount, 0, kPinCount, 0, kHoldingCount, 0,
                                            kInputCount);
}

bool RequestHandler::answer(modbus_t* connection, const std::uint8_t* query, int length,
                            modbus_mapping_t* mapping) {
    Request request;
    Outcome outcome = Parse(query, length, modbus_get_header_length(connection), request);
    if (!outcome && (request.unitId < kFirstUnitId || request.unitId >= kFirstUnitId + kDevices))
        outcome = MODBUS_EXCEPTION_GATEWAY_PATH;
    if (!outcome && readOnly_ && IsWrite(request.function))
        outcome = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (!outcome) outcome = CheckRange(request);
    if (!outcome && request.function == MODBUS_FC_WRITE_SINGLE_COIL && request.value != 0xFF00 &&
        request.value != 0)
        outcome = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (!outcome) {
        unsigned device = request.unitId - kFirstUnitId;
        const HitCounters& counters = units_.counters(device);
        outcome = units_.use(device, [&](std::uint16_t number, UnitSettings& settings) -> Outcome {
            switch (request.function) {
                case MODBUS_FC_READ_COILS:
                    return FillBits(number, request, mapping->tab_bits);
                case MODBUS_FC_READ_DISCRETE_INPUTS:
                    return FillBits(number, request, mapping->tab_input_bits);
                case MODBUS_FC_WRITE_SINGLE_COIL:
                case MODBUS_FC_WRITE_MULTIPLE_COILS:
                    return WriteCoils(number, request);
                case MODBUS_FC_READ_HOLDING_REGISTERS:
                    for (unsigned i = 0; i < request.count; ++i)
                        if (Outcome o = ReadHolding(number, settings, request.address + i,
                                                    mapping->tab_registers[request.address + i]))
                            return o;
                    return kDone;
                case MODBUS_FC_WRITE_SINGLE_REGISTER:
                    return WriteHolding(number, settings, request.address, &request.value, 1);
                case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
                    std::uint16_t values[MODBUS_MAX_WRITE_REGISTERS];
                    for (unsigned i = 0; i < request.count; ++i)
                        values[i] = Word(request.data + 2 * i);
                    return WriteHolding(number, settings, request.address, values, request.count);
                }
                default:
                    return FillInputRegisters(number, counters, request,
                                              mapping->tab_input_registers);
            }
        });
    }
    int sent = outcome ? modbus_reply_exception(connection, query, outcome)
                       : modbus_reply(connection, query, length, mapping);
    return sent >= 0;
}

}  // namespace brvx::gateway
