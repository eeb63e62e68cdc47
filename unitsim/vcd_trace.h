// A trace of a unit's pins read from a Value Change Dump: one 1-bit signal per pin, named PA0 to
// PF7, as `brevonix record` writes them. Anything else is refused with the file and line.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "brevonix.h"

namespace brvx::sim {

constexpr unsigned kTracePorts = BRVX_PORT_COUNT;

// "trace.vcd:12: the value 'x' of PA0 is not 0 or 1"
class TraceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Traces larger than this are refused rather than read into memory.
constexpr std::uintmax_t kLargestTraceBytes = 64u << 20;

struct Trace {
    // One port's pins taking new values at a time after the start. Only the pins in mask have a
    // value (declared, and given one by then); the others are left as they are.
    struct Step {
        std::uint64_t timeNs;
        unsigned port;
        std::uint8_t value;
        std::uint8_t mask;
    };
    std::array<std::uint8_t, kTracePorts> initial{};      // the bytes at time 0
    std::array<std::uint8_t, kTracePorts> initialMask{};  // the pins given a value at time 0
    std::vector<Step> steps;                              // in time order, times above 0
    std::uint64_t endNs = 0;                              // the last time stamp
};

// Reads a trace from text; name is the file's name for the messages.
Trace ParseTrace(const std::string& text, const std::string& name);
// Reads a trace from a file; throws TraceError when it cannot be read or is refused.
Trace ReadTrace(const std::string& path);

}  // namespace brvx::sim
