/*
 * Builds a command block from an opcode, parameter bytes and an optional data phase, and hands it
 * to RunCommand, whose result and recorded error pass through unchanged.
 */
#include "commands.h"

namespace brvx::lib {

bool SendCommand(std::uint32_t device, std::uint8_t opcode,
                 std::initializer_list<Parameter> parameters, StatusBlock* status, DataPhase phase,
                 const MutexWait& wait) {
    Command command = MakeCommand(opcode);
    for (auto [offset, value] : parameters) command.param(offset) = value;
    command.flags = phase.flags;
    command.dataLength = phase.length;
    return RunCommand(DeviceNumberOf(device), command, phase.data, status, wait);
}

bool QueryByte(std::uint32_t device, std::uint8_t opcode,
               std::initializer_list<Parameter> parameters, std::uint8_t* value,
               const MutexWait& wait) {
    StatusBlock reply;
    // The empty braces mean no data phase: the answer comes from the status block.
    if (!SendCommand(device, opcode, parameters, &reply, {}, wait)) return false;
    *value = reply.value();
    return true;
}

}  // namespace brvx::lib
