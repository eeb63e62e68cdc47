// A trace of a unit's pins read from a Value Change Dump: one 1-bit signal per pin, named PA0 to
// PF7, as `brevonix record` writes them. Anything else is refused with the file and line.
//
// A trace is read in pieces, never whole, so that the memory a replay takes stays the same
// whatever the trace's size: once from top to bottom to check it before anything is driven
// (CheckTrace), then once per pass while it is played (TraceReader), each check made again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "brevonix.h"

namespace brvx::sim {

constexpr unsigned kTracePorts = BRVX_PORT_COUNT;

// "trace.vcd:12: the value 'x' of PA0 is not 0 or 1"
class TraceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Traces larger than this are refused.
constexpr std::uintmax_t kLargestTraceBytes = 64u << 20;

// One port's pins taking new values at a time after the start (0: the start itself). Only the
// pins in mask have a value (declared, and given one by then); the others are left as they are.
struct TraceStep {
    std::uint64_t timeNs;
    unsigned port;
    std::uint8_t value;
    std::uint8_t mask;
};

// A trace's file, open for reading: a regular file as it is, anything else (a FIFO) copied first
// into an unnamed temporary file, so that it can be read more than once.
class TraceFile {
  public:
    // Throws TraceError when it cannot be read or is over kLargestTraceBytes.
    explicit TraceFile(std::string path);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

  private:
    std::string path_;
    int fd_ = -1;
};

// What a check of the whole trace found.
struct TraceSummary {
    std::uint64_t endNs = 0;  // the last time stamp
    std::uint64_t steps = 0;
    std::uint64_t bytes = 0;  // what was checked: later passes read no further
};

class TraceReader {
  public:
    // Reads the declarations; bytes limits what is read (a pass after the check reads what was
    // checked, however the file has grown). Throws TraceError.
    TraceReader(const TraceFile& file, std::uint64_t bytes);
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;
    // The next step in time order; none at the end. Throws TraceError.
    std::optional<TraceStep> next();
    // The last time stamp, once next() has found the end.
    std::uint64_t endNs() const;
    // The bytes read so far.
    std::uint64_t bytesRead() const;

  private:
    class Parser;
    std::unique_ptr<Parser> parser_;
};

// Reads the whole trace once and checks it; throws TraceError at what is refused.
TraceSummary CheckTrace(const TraceFile& file);

}  // namespace brvx::sim
