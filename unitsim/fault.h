// A misbehaviour to inject into the exchanges of one unit.
#pragma once

#include <cstdint>

namespace brvx::sim {

struct Fault {
    // Twice: the reply is sent once more when the connection's next command block has arrived.
    enum class Kind { Status, Stall, Drop, Twice };
    enum class Phase { Command, Data, Status };
    Kind kind = Kind::Status;
    int opcode = -1;               // -1: any command
    std::uint8_t status = 0;       // Status: answer with this code instead
    std::uint32_t stallMs = 0;     // Stall: hold the reply this long
    Phase phase = Phase::Command;  // Drop: close the connection at this point
    int remaining = 0;             // how many exchanges it applies to; 0 = until cleared

    bool dropsAt(Phase when) const { return kind == Kind::Drop && phase == when; }
};

}  // namespace brvx::sim
