// Arbitrary bytes as the PDU of a Modbus TCP frame (one to 253 bytes, as frames give them): the
// gateway's request parser reads only the PDU, points at data that ends where the PDU does, and
// passes no count that would overrun the buffers a reply is built in.
#include <modbus/modbus.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pdu.h"
#include "requests.h"

namespace gw = brvx::gateway;

namespace {

// The largest count of a function that addresses the map: what its reply or its data must fit.
unsigned CountLimit(std::uint8_t function) {
    switch (function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            return 8 * (gw::kMaxPdu - 2);  // function, byte count, then the bits
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
            return MODBUS_MAX_READ_REGISTERS;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            return MODBUS_MAX_WRITE_BITS;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            return MODBUS_MAX_WRITE_REGISTERS;
        default:
            return 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > gw::kMaxPdu) return 0;
    std::vector<std::uint8_t> pdu(data, data + size);  // exactly the PDU: reading past it is caught
    gw::Request request;
    if (gw::ParseRequest(pdu.data(), pdu.size(), request) != gw::kDone) return 0;
    if (request.data && request.data + request.dataLength != pdu.data() + pdu.size())
        __builtin_trap();
    if (gw::CheckRange(request) != gw::kDone) return 0;
    if (request.count > CountLimit(request.function)) __builtin_trap();
    return 0;
}
