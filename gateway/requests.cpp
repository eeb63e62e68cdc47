/*
 * Takes a request PDU through to its reply PDU. RequestHandler::answer parses it, lets refusal
 * turn it down, and then either answers diagnostics from the shared counters or has UnitPool::use
 * run CarryOut, which picks the table function. The helpers write the reply from byte 1 on and set
 * its length, while answer owns byte 0. When a step returns an outcome other than kDone, answer
 * replaces what was written with a two-byte exception.
 */
#include "requests.h"

#include <modbus/modbus.h>

#include <cstring>

#include "pdu.h"
#include "tables.h"

namespace brvx::gateway {
namespace {

// Functions 3 and 4: the registers' values after the byte count.
Outcome ReadRegisters(std::uint16_t device, const Request& request, const UnitSettings& settings,
                      const HitCounters& hits, std::uint8_t* reply, std::size_t& length) {
    std::uint16_t values[MODBUS_MAX_READ_REGISTERS];
    Outcome o = kDone;
    // Input registers are read in one call; holding registers go one by one and stop at the first
    // failure.
    if (request.function == MODBUS_FC_READ_INPUT_REGISTERS)
        o = ReadInputRegisters(device, hits, request, values);
    else
        for (unsigned i = 0; i < request.count && !o; ++i)
            o = ReadHolding(device, settings, request.address + i, values[i]);
    // CheckRange caps count at 125, so the byte count is at most 250 and the reply 252 bytes,
    // within kMaxPdu.
    reply[1] = static_cast<std::uint8_t>(2u * request.count);
    for (unsigned i = 0; i < request.count; ++i) PutWord(reply + 2 + 2 * i, values[i]);
    length = 2u + reply[1];
    return o;
}

// Functions 5, 6, 15 and 16: the reply repeats the address and the value or count.
Outcome WriteAndEcho(std::uint16_t device, const Request& request, const std::uint8_t* pdu,
                     UnitSettings& settings, HitCounters& hits, std::uint8_t* reply,
                     std::size_t& length) {
    length = 5;
    // Copied before the write is tried; if it fails, answer replaces the echo with the exception.
    std::memcpy(reply + 1, pdu + 1, 4);
    switch (request.function) {
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            return WriteCoils(device, request);
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return WriteHolding(device, settings, hits, request.address, &request.value, 1);
        // Only function 16 gets here. ParseRequest has matched the data to 2 * count bytes, and
        // CheckRange keeps count within the array.
        default: {
            std::uint16_t values[MODBUS_MAX_WRITE_REGISTERS];
            for (unsigned i = 0; i < request.count; ++i) values[i] = Word(request.data + 2 * i);
            return WriteHolding(device, settings, hits, request.address, values, request.count);
        }
    }
}

// A request that passed its checks, carried out on its unit (open, and its lock held).
Outcome CarryOut(std::uint16_t device, const Request& request, const std::uint8_t* pdu,
                 UnitSettings& settings, HitCounters& hits, std::uint8_t* reply,
                 std::size_t& length) {
    switch (request.function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            reply[1] = static_cast<std::uint8_t>((request.count + 7u) / 8u);
            length = 2u + reply[1];
            return ReadBits(device, request, reply + 2);
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
            return ReadRegisters(device, request, settings, hits, reply, length);
        case kFcReportServerId:
            return ReportServerId(device, request.unitId, reply, length);
        case kFcEncapsulated:
            return IdentifyDevice(device, request, reply, length);
        // Functions 5, 6, 15 and 16; diagnostics were answered before a unit was asked for.
        default:
            return WriteAndEcho(device, request, pdu, settings, hits, reply, length);
    }
}

}  // namespace

const char* GatewayVersion() {
    return BREVONIX_VERSION;
}

Outcome RequestHandler::refusal(const Request& request) const {
    // This comes first, so diagnostics too need a served identifier, and identifier 0 is refused.
    if (request.unitId < kFirstUnitId || request.unitId >= kFirstUnitId + kDevices)
        return MODBUS_EXCEPTION_GATEWAY_PATH;
    if (readOnly_ && IsWrite(request.function)) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    return CheckRange(request);
}

std::size_t RequestHandler::answer(std::uint8_t unitId, const std::uint8_t* pdu, std::size_t length,
                                   std::uint8_t* reply, RequestSummary& summary) {
    Request request;
    request.unitId = unitId;
    std::size_t replyLength = 0;
    Outcome outcome = ParseRequest(pdu, length, request);
    // Filled before the checks, so that refused requests are traced too. A PDU refused for its
    // length before its fields were read shows address and count 0.
    summary = {unitId, request.function, request.address, request.count, kDone};
    if (!outcome) outcome = refusal(request);
    counters_.serverMessages.fetch_add(1, std::memory_order_relaxed);
    reply[0] = request.function;
    if (!outcome && request.function == kFcDiagnostics) {
        // The gateway's own counters: answered without the unit.
        PutWord(reply + 1, request.address);
        outcome = Diagnose(request, counters_, reply, replyLength);
    } else if (!outcome) {
        // refusal has bounded unitId, so the subtraction cannot go below 0: identifier 1 is device
        // 0. The lambda sets replyLength by reference.
        outcome = units_.use(unitId - kFirstUnitId, IsWrite(request.function),
                             [&](std::uint16_t device, UnitSettings& settings, HitCounters& hits) {
                                 return CarryOut(device, request, pdu, settings, hits, reply,
                                                 replyLength);
                             });
    }
    summary.outcome = outcome;
    if (outcome) {
        counters_.exceptions.fetch_add(1, std::memory_order_relaxed);
        // The high bit marks an exception: function 0x03 is answered as 0x83, followed by the
        // code.
        reply[0] = static_cast<std::uint8_t>(request.function | 0x80);
        reply[1] = outcome;
        return 2;
    }
    return replyLength;
}

}  // namespace brvx::gateway
