// The gateway's Modbus map, one unit per unit identifier (device N is identifier N + 1). Every
// address below is a protocol address (0-based); docs/gateway.md lists the same map.
#pragma once

#include <cstdint>

#include "brevonix.h"

namespace brvx::gateway {

inline constexpr unsigned kPorts = BRVX_PORT_COUNT;
inline constexpr unsigned kDevices = BRVX_MAX_DEVICES;
inline constexpr std::uint16_t kAllPortsMask = BRVX_ALL_PORTS;

// Unit identifier of device N.
inline constexpr std::uint8_t kFirstUnitId = 1;

// Coils (read 1, write 5 and 15): the bits of the six ports, PA0 at 0 to PF7 at 47. Reading
// gives the port's byte (an output's latch); writing changes the port's output latch.
// Discrete inputs (read 2): the same 48 bits, read as the port's input byte.
inline constexpr std::uint16_t kPinCount = kPorts * BRVX_PINS_PER_PORT;

// Holding registers (read 3, write 6 and 16).
enum Holding : std::uint16_t {
    kHoldingPorts = 0,            // 0-5: PA..PF port byte (read: the port, write: output latch)
    kHoldingDirections = 6,       // direction mask, bit n set: port n is an input
    kHoldingWatchdogCycle = 7,    // cycle code 0-5 (write starts or stops; read: last written)
    kHoldingWatchdogReset = 8,    // write anything: restart the count (reads 0)
    kHoldingDefaultOutputs = 9,   // 9-14: time-over value per port (read: last written)
    kHoldingFilterInterval = 15,  // interval code 0-5 (read: last written)
    kHoldingFilterCount = 16,     // count 0-255 (read: last written)
    kHoldingTriggers = 17,        // 17-34: per port mode, mask, data (read: last written)
    kHoldingClearHits = 35,       // write a port mask: clears those ports' 32-bit counts (reads 0)
    kHoldingCount = 36,
};

// Input registers (read 4).
enum Input : std::uint16_t {
    kInputPorts = 0,           // 0-5: PA..PF port byte
    kInputWatchdogStatus = 6,  // bit 0 running, bit 1 timed out
    kInputUnitType = 7,
    kInputSwitchValue = 8,
    kInputVendor = 9,       // 9-12: 8 characters, two per register, first in the high byte
    kInputDevice = 13,      // 13-20: 16 characters
    kInputVersion = 21,     // 21-22: 4 characters
    kInputBufferSize = 23,  // 23-24: high word, low word
    kInputHitCounts = 30,   // 30-35: trigger hits counted per port (wraps at 65536)
    kInputHitData = 36,     // 36-41: each port's last hit's data byte
    kInputHitTotals = 42,   // 42-53: hits per port in 32 bits, high word first, until cleared
    kInputLostHits = 54,    // 54-55: hits the library reported lost, 32 bits, high word first
    kInputCount = 56,
};

// The map is laid out for the product's six ports: a different count must move these addresses
// (and docs/gateway.md) on purpose.
static_assert(kHoldingDirections == kHoldingPorts + kPorts);
static_assert(kHoldingFilterInterval == kHoldingDefaultOutputs + kPorts);
static_assert(kHoldingClearHits == kHoldingTriggers + 3 * kPorts);
static_assert(kInputWatchdogStatus == kInputPorts + kPorts);
static_assert(kInputHitTotals == kInputHitData + kPorts &&
              kInputLostHits == kInputHitTotals + 2 * kPorts && kInputCount == kInputLostHits + 2);

}  // namespace brvx::gateway
