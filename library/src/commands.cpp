#include "commands.h"

namespace brvx::lib {

int SendCommand(std::uint32_t device, std::uint8_t opcode,
                std::initializer_list<Parameter> parameters, StatusBlock* status, DataPhase phase) {
    CommandBlock block = MakeCommand(opcode);
    for (auto [offset, value] : parameters) block.byteAt(offset) = value;
    block.flags = phase.flags;
    block.setHostDataLength(phase.length);
    return RunCommand(deviceNumberOf(device), &block, phase.data, status);
}

int QueryByte(std::uint32_t device, std::uint8_t opcode,
              std::initializer_list<Parameter> parameters, std::uint8_t* value) {
    StatusBlock reply;
    if (!SendCommand(device, opcode, parameters, &reply)) return 0;
    *value = reply.value();
    return 1;
}

}  // namespace brvx::lib
