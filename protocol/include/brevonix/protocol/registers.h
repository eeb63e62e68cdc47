// The unit's one-byte registers, read with OP_PEEKB and written with OP_POKEB. Registers 0 to 5
// are the ports PA to PF.
#pragma once

#include <cstdint>

#include "brevonix_facts.h"

namespace brvx::protocol {

inline constexpr unsigned kPortCount = BRVX_PORT_COUNT;
static_assert(BRVX_ALL_PORTS == (1u << kPortCount) - 1, "the all-ports mask has a bit per port");

enum Register : std::uint8_t {
    kRegisterDirections = 16,  // one bit per port, 1 = input
    kRegisterUnitType = 17,
    kRegisterSwitchValue = 18,
};

}  // namespace brvx::protocol
