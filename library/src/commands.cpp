#include "commands.h"

namespace brvx::lib {

int SendCommand(std::uint32_t device, std::uint8_t opcode,
                std::initializer_list<Parameter> parameters, StatusBlock* status, DataPhase phase) {
    Command command = MakeCommand(opcode);
    for (auto [offset, value] : parameters) command.param(offset) = value;
    command.flags = phase.flags;
    command.dataLength = phase.length;
    return RunCommand(deviceNumberOf(device), command, phase.data, status);
}

int QueryByte(std::uint32_t device, std::uint8_t opcode,
              std::initializer_list<Parameter> parameters, std::uint8_t* value) {
    StatusBlock reply;
    if (!SendCommand(device, opcode, parameters, &reply)) return 0;
    *value = reply.value();
    return 1;
}

}  // namespace brvx::lib
