// The command exchange: a 24-byte command block, an optional data phase and a 24-byte status
// block, run under the device's I/O mutex.
#pragma once

#include <cstdint>
#include <cstring>

#include "opcodes.h"
#include "slots.h"

namespace brvx::lib {

inline constexpr std::uint8_t kFlagDataFromUnit = 0x80;

struct CommandBlock {
    char signature[4];
    std::uint8_t tag[4];         // tick count, least significant byte first
    std::uint8_t dataLength[4];  // host order from the caller, big-endian once sent
    std::uint8_t flags;
    std::uint8_t deviceNumber;
    std::uint8_t opcode;
    std::uint8_t parameters[9];  // bytes 15 to 23

    // Byte n of the block, for the parameter bytes the commands are specified by (15 to 23).
    std::uint8_t& byteAt(unsigned offset) { return parameters[offset - 15]; }
    void setHostDataLength(std::uint32_t length) { std::memcpy(dataLength, &length, 4); }
};
static_assert(sizeof(CommandBlock) == 24);

struct StatusBlock {
    std::uint8_t bytes[24];
    std::uint8_t status() const { return bytes[12]; }
    std::uint8_t value() const { return bytes[16]; }
};
static_assert(sizeof(StatusBlock) == 24);

// A zeroed block carrying opcode, ready for its parameter bytes.
inline CommandBlock MakeCommand(std::uint8_t opcode) {
    CommandBlock block{};
    block.opcode = opcode;
    return block;
}

// Checks the device, takes its I/O mutex and runs the exchange. 1 on success, 0 with the code
// recorded. data may be null when the block's length is 0; status may be null.
int RunCommand(std::uint16_t device, CommandBlock* command, void* data, StatusBlock* status);

// The exchange itself, for a slot whose ioMutex the caller holds.
int ExchangeCommand(DeviceSlot& slot, CommandBlock* command, void* data, StatusBlock* status);

}  // namespace brvx::lib
