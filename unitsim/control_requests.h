// The control channel's language: one line of words per request ("plug 3", "input 0 PA 0x5A",
// "fault 1 drop 0x20 data 2", ...), one reply starting with "ok" or "error:".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fault.h"

namespace brvx::sim {

class UnitServer;

// Carries out one request on server and returns the reply.
std::string AnswerControlRequest(UnitServer& server, const std::string& request);

// What the words after "fault DEVICE" may be, as the messages and the help say it.
inline constexpr const char* kFaultUsage =
    "status OPCODE CODE | stall OPCODE MS | drop OPCODE command|data|status | twice OPCODE, each "
    "with an optional COUNT; or clear";

// The words after "fault DEVICE": status OPCODE CODE | stall OPCODE MS | drop OPCODE PHASE, each
// with an optional COUNT. Nothing, with error set, when they do not describe a fault.
std::optional<Fault> ParseFault(const std::vector<std::string>& words, std::string& error);

}  // namespace brvx::sim
