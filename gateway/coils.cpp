/*
 * Serves Modbus bit reads and coil writes on units whose pins are read and written a whole port at
 * a time. A bit address divided by the pins per port gives the port, and the remainder gives the
 * pin. Both directions fetch the ports first through ReadPortBytes; a write then changes the
 * addressed pins and puts the ports back. The first outcome other than kDone ends the request.
 */
#include <cstring>

#include "tables.h"

namespace brvx::gateway {
namespace {

// Reads the ports that the bits [first, first + count) fall in.
Outcome ReadPortBytes(std::uint16_t device, unsigned first, unsigned count,
                      std::uint8_t (&ports)[kPorts]) {
    // count must be at least 1, as the last bit is first + count - 1. With 8 pins per port, bits 6
    // to 9 touch ports 0 and 1.
    for (unsigned port = first / BRVX_PINS_PER_PORT;
         port <= (first + count - 1) / BRVX_PINS_PER_PORT; ++port)
        if (Outcome o = UnitPool::outcomeOf(device, BrvxInPort(device, port, &ports[port])))
            return o;
    return kDone;
}

}  // namespace

// A write to an input port would be refused by the unit after the ports before it were written.
Outcome RefuseInputPorts(std::uint16_t device, unsigned first, unsigned last) {
    std::uint32_t inputs = 0;
    if (Outcome o = UnitPool::outcomeOf(device, BrvxGetDirections(device, &inputs))) return o;
    for (unsigned port = first; port <= last; ++port)
        if (inputs & (1u << port)) return ExceptionFor(BRVX_BAD_DIRECTION);
    return kDone;
}

Outcome ReadBits(std::uint16_t device, const Request& request, std::uint8_t* bytes) {
    std::uint8_t ports[kPorts] = {};
    if (Outcome o = ReadPortBytes(device, request.address, request.count, ports)) return o;
    // Rounds up to whole bytes, 10 bits taking 2, and clears them so that the unused high bits of
    // the last byte are zero.
    std::memset(bytes, 0, (request.count + 7u) / 8u);
    for (unsigned i = 0; i < request.count; ++i) {
        unsigned pin = request.address + i;
        if ((ports[pin / BRVX_PINS_PER_PORT] >> (pin % BRVX_PINS_PER_PORT)) & 1)
            bytes[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return kDone;
}

Outcome WriteCoils(std::uint16_t device, const Request& request) {
    unsigned firstPort = request.address / BRVX_PINS_PER_PORT,
             lastPort = (request.address + request.count - 1u) / BRVX_PINS_PER_PORT;
    if (Outcome o = RefuseInputPorts(device, firstPort, lastPort)) return o;
    // The present port values are the starting point, so pins outside the request keep their state
    // when whole ports are written.
    std::uint8_t ports[kPorts] = {};
    if (Outcome o = ReadPortBytes(device, request.address, request.count, ports)) return o;
    for (unsigned i = 0; i < request.count; ++i) {
        // Without data the request carries a single value for its coils, and only 0xFF00 means on.
        bool on = request.data ? (request.data[i / 8] >> (i % 8)) & 1 : request.value == 0xFF00;
        unsigned pin = request.address + i;
        std::uint8_t& port = ports[pin / BRVX_PINS_PER_PORT];
        auto bit = static_cast<std::uint8_t>(1u << (pin % BRVX_PINS_PER_PORT));
        port = on ? port | bit : port & ~bit;
    }
    for (unsigned port = firstPort; port <= lastPort; ++port)
        if (Outcome o = UnitPool::outcomeOf(device, BrvxOutPort(device, port, ports[port])))
            return o;
    return kDone;
}

}  // namespace brvx::gateway
