/*
 * Turns the raw bytes of a request into a Request and decides whether the map can serve it.
 * ParseRequest runs first and sets the fields only from a PDU long enough to hold them; CheckRange
 * then compares those fields with the limits LimitsOf gives for the function. Both return kDone or
 * the exception code to send back. No state is kept between calls, so client threads can run them
 * at the same time.
 */
#include "pdu.h"

#include <modbus/modbus.h>

namespace brvx::gateway {
namespace {

struct Limits {
    std::uint16_t size;      // addresses in the map
    std::uint16_t maxCount;  // per request, as the protocol allows
};

// CheckRange asks only for functions that UsesMap accepts, so after ParseRequest the default case
// is function 4.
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

// Functions 8, 17 and 43 leave count at 0, which CheckRange would refuse if they were not let
// through here.
bool UsesMap(std::uint8_t function) {
    return function <= MODBUS_FC_WRITE_SINGLE_REGISTER ||
           function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
           function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

}  // namespace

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

// length must be at least 1, since the function code is read before any check. request.data points
// into pdu, so the buffer must outlive the request.
Outcome ParseRequest(const std::uint8_t* pdu, std::size_t length, Request& request) {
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
            // Lets CheckRange treat a single write as a range of one.
            request.count = 1;
            request.value = Word(rest + 2);
            return kDone;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
            if (restLength < 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.address = Word(rest);
            request.count = Word(rest + 2);
            std::size_t bytes = rest[4];
            // 10 coils need (10 + 7) / 8 = 2 bytes and 3 registers need 6. A count of 0 needs 0
            // bytes and passes here; CheckRange refuses it.
            std::size_t needed = request.function == MODBUS_FC_WRITE_MULTIPLE_COILS
                                     ? (request.count + 7u) / 8u
                                     : request.count * 2u;
            // WriteAndEcho later unpacks registers by count alone, so the byte count and the bytes
            // received must both match it.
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
            // The type is checked before the full length, so another type gets exception 1
            // whatever its size.
            if (rest[0] != kMeiDeviceIdentification) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
            if (restLength != 3) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            request.data = rest + 1;  // read device id code, object id
            request.dataLength = 2;
            return kDone;
        default:
            return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
}

Outcome CheckRange(const Request& request) {
    if (!UsesMap(request.function)) return kDone;
    Limits limits = LimitsOf(request.function);
    if (request.count == 0 || request.count > limits.maxCount)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    // The sum is computed as int and cannot wrap at 65536. For the 36 holding registers, address
    // 30 with count 6 ends at 36 and passes; count 7 gives exception 2.
    if (request.address + request.count > limits.size) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (request.function == MODBUS_FC_WRITE_SINGLE_COIL && request.value != 0xFF00 &&
        request.value != 0)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    return kDone;
}

}  // namespace brvx::gateway
