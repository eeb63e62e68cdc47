// How the gateway answers each table of its map, one file each: the coils and discrete inputs
// (coils.cpp), the holding registers (holding_registers.cpp), the input registers
// (input_registers.cpp), the identification functions (identification.cpp) and the diagnostic
// counters (diagnostics.cpp). Each runs with the unit open and its lock held (UnitPool::use), and
// returns the outcome of its library calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu.h"
#include "requests.h"
#include "unit_pool.h"

namespace brvx::gateway {

// Functions 1 and 2: the bits [address, address + count) into bytes, the first bit lowest.
Outcome ReadBits(std::uint16_t device, const Request& request, std::uint8_t* bytes);
// Functions 5 and 15, refused whole when any of the ports it touches is an input.
Outcome WriteCoils(std::uint16_t device, const Request& request);
// Exception 4 (the unit's bad-direction code) when any of the ports [first, last] is an input.
Outcome RefuseInputPorts(std::uint16_t device, unsigned first, unsigned last);

// Function 3, one register.
Outcome ReadHolding(std::uint16_t device, const UnitSettings& settings, unsigned address,
                    std::uint16_t& value);
// Functions 6 and 16: registers [address, address + count).
Outcome WriteHolding(std::uint16_t device, UnitSettings& settings, HitCounters& counters,
                     unsigned address, const std::uint16_t* values, unsigned count);

// Function 4: the registers the request names, into registers.
Outcome ReadInputRegisters(std::uint16_t device, const HitCounters& counters,
                           const Request& request, std::uint16_t* registers);

// Function 43 / 14 and function 17: the reply PDU from its byte 1 on; length is its whole length.
Outcome IdentifyDevice(std::uint16_t device, const Request& request, std::uint8_t* reply,
                       std::size_t& length);
Outcome ReportServerId(std::uint16_t device, std::uint8_t unitId, std::uint8_t* reply,
                       std::size_t& length);

// Function 8, answered from the gateway's own counters without a unit.
Outcome Diagnose(const Request& request, DiagnosticCounters& counters, std::uint8_t* reply,
                 std::size_t& length);

}  // namespace brvx::gateway
