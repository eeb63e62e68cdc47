#include "protocol.h"

#include <algorithm>
#include <cstring>

namespace brvx::sim {

std::optional<UnitCommand> parseCommandBlock(const std::uint8_t* message, std::size_t length) {
    if (length != kBlockSize || std::memcmp(message, "BRVC", 4) != 0) return std::nullopt;
    UnitCommand command;
    command.dataLength = std::uint32_t(message[8]) << 24 | std::uint32_t(message[9]) << 16 |
                         std::uint32_t(message[10]) << 8 | message[11];
    command.flags = message[12];
    command.opcode = message[14];
    std::copy_n(message + 15, 9, command.parameters.begin());
    return command;
}

}  // namespace brvx::sim
