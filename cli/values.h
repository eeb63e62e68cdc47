// Ports, bytes and assignments as they are typed on the command line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "brevonix/protocol/registers.h"
#include "brevonix/tools/value_grammar.h"

namespace brvx::cli {

using protocol::kPortCount;
using tools::PortName;

// "PA".."PF" (any case) or 0..5.
unsigned ParsePort(const std::string& text);
// 0 to limit, in decimal or with 0x in hexadecimal.
std::uint32_t ParseNumber(const std::string& text, std::uint32_t limit, const char* what);
std::uint8_t ParseByte(const std::string& text, const char* what);
// "NAME=VALUE" split at the first '='.
std::pair<std::string, std::string> SplitAssignment(const std::string& text);
// "0x5A"
std::string Hex(std::uint32_t value, int digits = 2);

}  // namespace brvx::cli
