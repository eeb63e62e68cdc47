// The commands a unit understands.
#pragma once

#include <cstdint>

namespace brvx::protocol {

// Gives each command the byte that travels at offset 14 of a command block and comes back at the
// same place in the status block. The uint8_t base lets an enumerator convert straight into
// Command::opcode.
enum Opcode : std::uint8_t {
    OP_PROBE = 0x00,
    OP_GET_DEV_INFO = 0x12,
    OP_PEEKB = 0x20,
    OP_POKEB = 0x22,
    OP_WRITE_BUFF = 0x3B,
    OP_READ_BUFF = 0x3C,
    OP_OPEN = 0x80,
    OP_CLOSE = 0x81,
    OP_SET_WDT = 0x82,
    OP_SET_WDT_END = 0x83,
    OP_RESET_WDT = 0x85,
    OP_SET_DEFAULT_OUTPUT = 0x86,
    OP_OPEN_BEGIN = 0x87,
    OP_GET_WDT_STATUS = 0x88,
    OP_SET_FILTER_INTERVAL = 0x90,
    OP_SET_FILTER_COUNT = 0x91,
    OP_SET_FILTER_END = 0x92,
    OP_SET_TRG_COND = 0x95,
    OP_GET_TRG_STATUS = 0x97,
    OP_GET_PORT_EVENT = 0x98,
    OP_WRITE_ECHO = 0xFD,
    OP_READ_ECHO = 0xFE,
};

}  // namespace brvx::protocol
