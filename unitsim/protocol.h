// The command block as the unit receives it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "unit_model.h"

namespace brvx::sim {

inline constexpr std::size_t kBlockSize = 24;
using Block = std::array<std::uint8_t, kBlockSize>;

// The command in one received message, or nothing when the message is not a command block
// (wrong size or signature).
std::optional<UnitCommand> parseCommandBlock(const std::uint8_t* message, std::size_t length);

// The status block that answers a command block: "BRVS", the command's tag, the status, the
// device number, the opcode and the one-byte answer.
Block encodeStatus(const Block& command, const UnitAnswer& answer);

}  // namespace brvx::sim
