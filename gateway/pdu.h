// A request's PDU read into its fields, and the checks every request passes before a unit is
// asked: its length against its function, its addresses against the map.
#pragma once

#include <cstddef>
#include <cstdint>

#include "unit_pool.h"

namespace brvx::gateway {

inline constexpr std::uint8_t kFcDiagnostics = 0x08;
inline constexpr std::uint8_t kFcReportServerId = 0x11;
inline constexpr std::uint8_t kFcEncapsulated = 0x2B;
inline constexpr std::uint8_t kMeiDeviceIdentification = 0x0E;

struct Request {
    std::uint8_t unitId = 0;
    std::uint8_t function = 0;
    std::uint16_t address = 0;           // reads and writes; FC 8: the sub-function
    std::uint16_t count = 0;             // reads and multiple writes; 1 for single writes
    std::uint16_t value = 0;             // single writes
    const std::uint8_t* data = nullptr;  // multiple writes; FC 8 and 43: what follows
    std::size_t dataLength = 0;
};

// A big-endian 16-bit word.
std::uint16_t Word(const std::uint8_t* at);
void PutWord(std::uint8_t* at, unsigned value);

bool IsWrite(std::uint8_t function);

// The request's fields from a PDU whose length the frame gave, or the exception it calls for: 1
// for a function the gateway does not have (whatever data follows), 3 for a PDU whose length
// disagrees with its function.
Outcome ParseRequest(const std::uint8_t* pdu, std::size_t length, Request& request);

// For the functions that address the map: the count the protocol allows and the addresses the
// map has (exception 3 or 2), and a single coil's value (exception 3).
Outcome CheckRange(const Request& request);

}  // namespace brvx::gateway
