// The command block as the unit receives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "unit_model.h"

namespace brvx::sim {

inline constexpr std::size_t kBlockSize = 24;

// The command in one received message, or nothing when the message is not a command block
// (wrong size or signature).
std::optional<UnitCommand> parseCommandBlock(const std::uint8_t* message, std::size_t length);

}  // namespace brvx::sim
