// Arbitrary bytes as a trace for replay: the check either refuses it with a TraceError or passes
// it, and then a pass of the reader gives the same steps the check counted, in time order, each
// for a port that exists with values only on the pins it names. Anything else thrown, a crash or
// a read that never ends is a fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vcd_trace.h"

namespace {

// The input as a file of its own, under a path the reader opens as a user's trace would be.
class InputFile {
  public:
    InputFile(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("trace.vcd", 0)) {
        if (fd_ < 0) std::abort();
        for (std::size_t done = 0; done < size;) {
            ssize_t wrote = ::write(fd_, data + done, size - done);
            if (wrote <= 0) std::abort();
            done += static_cast<std::size_t>(wrote);
        }
    }
    ~InputFile() { ::close(fd_); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    int fd_;
};

void ReplayPass(const brvx::sim::TraceFile& file, const brvx::sim::TraceSummary& summary) {
    brvx::sim::TraceReader reader(file, summary.bytes);
    std::uint64_t steps = 0;
    std::uint64_t lastNs = 0;
    while (auto step = reader.next()) {
        if (step->timeNs < lastNs || step->port >= brvx::sim::kTracePorts) std::abort();
        if ((step->value & ~step->mask) != 0) std::abort();
        lastNs = step->timeNs;
        ++steps;
    }
    if (steps != summary.steps || reader.endNs() != summary.endNs || lastNs > summary.endNs)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputFile input(data, size);
    brvx::sim::TraceFile file(input.path());
    brvx::sim::TraceSummary summary;
    try {
        summary = brvx::sim::CheckTrace(file);
    } catch (const brvx::sim::TraceError&) {
        return 0;
    }
    // A trace that passed the check plays without an error: one thrown here is a fault.
    ReplayPass(file, summary);
    return 0;
}
