// Arbitrary bytes as the requests a client sends to the driver's control channel (split at NUL
// bytes, each at most the 4096 bytes the channel takes), carried out in turn on a driver with
// real device files: every request gets one answer, "ok" with its lines or one line "error: ...",
// in printable text, and the driver's state still answers "show" afterwards. The driver lives
// across inputs (plugging a unit starts threads): each input starts from units 0 and 1 plugged
// without faults.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brevonix.h"
#include "sim_clock.h"
#include "unit_server.h"

namespace {

constexpr std::size_t kLongestRequest = 4096;  // what the control channel reads of one request
constexpr std::size_t kMostRequests = 16;

void Require(bool condition) {
    if (!condition) std::abort();
}

// The driver and the namespace it serves its device files in, removed when the fuzzer ends.
class Driver {
  public:
    Driver() : dir_(MakeDirectory()), server_(dir_, clock_) {}
    ~Driver() {
        for (unsigned device = 0; device < BRVX_MAX_DEVICES; ++device) server_.unplug(device);
        rmdir(dir_.c_str());
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Units 0 and 1 plugged without faults, the others not.
    brvx::sim::UnitServer& server() {
        for (unsigned device = 0; device < BRVX_MAX_DEVICES; ++device) {
            bool wanted = device < kPluggedAtStart;
            if (wanted && !server_.isPlugged(device)) Require(server_.plug(device));
            if (!wanted && server_.isPlugged(device)) Require(server_.unplug(device));
            if (wanted) Require(server_.clearFaults(device));
        }
        return server_;
    }

  private:
    static constexpr unsigned kPluggedAtStart = 2;
    static std::string MakeDirectory() {
        char dir[] = "/tmp/brevonix-fuzz.XXXXXX";
        Require(mkdtemp(dir) != nullptr);
        return dir;
    }

    std::string dir_;
    brvx::sim::ManualClock clock_;
    brvx::sim::UnitServer server_;
};

Driver& TheDriver() {
    static Driver driver;
    return driver;
}

bool IsAnswer(const std::string& answer) {
    bool printable = std::all_of(answer.begin(), answer.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\n' || (byte >= 0x20 && byte < 0x7F);
    });
    if (!printable || answer.empty() || answer.back() != '\n') return false;
    if (answer.starts_with("ok\n")) return true;
    return answer.starts_with("error: ") && answer.find('\n') == answer.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheDriver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brvx::sim::UnitServer& server = TheDriver().server();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (std::size_t count = 0; start <= text.size() && count < kMostRequests; ++count) {
        std::size_t end = std::min(text.find('\0', start), text.size());
        std::string request = text.substr(start, std::min(end - start, kLongestRequest));
        Require(IsAnswer(server.control(request)));
        start = end + 1;
    }
    Require(server.control("show").starts_with("ok\n"));
    return 0;
}
