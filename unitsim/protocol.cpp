/*
 * Unpacks command blocks received from a driver into UnitCommand and builds the status block that
 * answers each one.
 */
#include "protocol.h"

#include <algorithm>
#include <cstring>

namespace brvx::sim {

std::optional<UnitCommand> parseCommandBlock(const std::uint8_t* message, std::size_t length) {
    // The length is tested first, so memcmp and the reads below stay inside the message.
    if (length != kBlockSize || std::memcmp(message, "BRVC", 4) != 0) return std::nullopt;
    UnitCommand command;
    // Most significant byte first: 00 00 02 00 gives 512.
    command.dataLength = std::uint32_t(message[8]) << 24 | std::uint32_t(message[9]) << 16 |
                         std::uint32_t(message[10]) << 8 | message[11];
    command.flags = message[12];
    command.opcode = message[14];
    std::copy_n(message + 15, 9, command.parameters.begin());
    return command;
}

Block encodeStatus(const Block& command, const UnitAnswer& answer) {
    // Starts as zeros, so bytes not set below, such as 8 to 11, go out as 0.
    Block status{};
    std::memcpy(status.data(), "BRVS", 4);
    std::copy_n(command.begin() + 4, 4, status.begin() + 4);  // the tag comes back
    status[12] = answer.status;
    status[13] = command[13];
    status[14] = command[14];
    status[16] = answer.value;
    return status;
}

}  // namespace brvx::sim
