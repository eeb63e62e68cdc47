// The command exchange: a command block, an optional data phase and a status block, run under
// the device's I/O mutex.
#pragma once

#include <cstdint>

#include "brevonix/protocol/blocks.h"
#include "brevonix/protocol/opcodes.h"
#include "brevonix/protocol/registers.h"
#include "slots.h"

namespace brvx::lib {

using enum protocol::Opcode;
using protocol::Command;
using protocol::kFlagDataFromUnit;
using protocol::kPortCount;
using protocol::StatusBlock;

// A zeroed command carrying opcode, ready for its parameter bytes.
inline Command MakeCommand(std::uint8_t opcode) {
    Command command;
    command.opcode = opcode;
    return command;
}

// Checks the device, takes its I/O mutex and runs the exchange. False with the code recorded when
// it fails. data may be null when the command's length is 0; status may be null.
bool RunCommand(std::uint16_t device, const Command& command, void* data, StatusBlock* status);

// The exchange itself, for a slot whose ioMutex the caller holds.
bool ExchangeCommand(DeviceSlot& slot, const Command& command, void* data, StatusBlock* status);

}  // namespace brvx::lib
