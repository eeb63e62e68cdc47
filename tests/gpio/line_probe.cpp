// brevonix-gpio-line-probe: lines of a chip requested in one request through the driver's line
// backend, for the tests in the virtual machine (tests/vm/gpio_guest.sh), where the chips are the
// kernel's GPIO simulator.
//   brevonix-gpio-line-probe CHIP CONSUMER EVENTS LINE...
//     CONSUMER  the request's consumer label; "-" for the driver's own
//     EVENTS    how many edge events to print before ending; 0: hold the lines until killed
//     LINE      OFFSET=0 or OFFSET=1: an output driven at that value;
//               OFFSET or OFFSET/DEBOUNCE_US: an input with edge events on both edges (and the
//               kernel's debounce)
// Prints "requested ..." once the request holds, then each event with the line's value read
// after it, and whether its time stamp follows the one before and is no later than the
// monotonic clock read after it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "chardev_backend.h"

namespace {

using brvx::gpio::LineSettings;

std::uint64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

LineSettings ParseLine(const std::string& text) {
    LineSettings line;
    line.offset = static_cast<unsigned>(std::stoul(text));
    if (auto value = text.find('='); value != std::string::npos) {
        line.direction = LineSettings::Direction::Output;
        line.outputValue = text.substr(value + 1) == "1";
    } else {
        line.bothEdges = true;
        if (auto debounce = text.find('/'); debounce != std::string::npos) {
            line.debounceMicros = static_cast<std::uint32_t>(std::stoul(text.substr(debounce + 1)));
        }
    }
    return line;
}

// The position of offset in the request: its bit in the request's values.
unsigned PositionOf(const std::vector<LineSettings>& lines, unsigned offset) {
    for (unsigned i = 0; i < lines.size(); ++i) {
        if (lines[i].offset == offset) return i;
    }
    return 0;
}

int Watch(brvx::gpio::LineRequest& request, const std::vector<LineSettings>& lines,
          unsigned long count) {
    std::uint64_t lastStamp = 0;
    for (unsigned long seen = 0; seen < count;) {
        pollfd ready{request.eventFd(), POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) return 1;
        auto events = request.readEvents();
        if (!events) return 1;
        for (const brvx::gpio::EdgeEvent& event : *events) {
            auto values = request.values();
            if (!values) return 1;
            bool inOrder = event.timestampNs >= lastStamp && event.timestampNs <= MonotonicNs();
            std::printf("edge %u %s seqno %u value %u stamp %s\n", event.offset,
                        event.rising ? "rising" : "falling", event.lineSeqno,
                        static_cast<unsigned>(*values >> PositionOf(lines, event.offset) & 1),
                        inOrder ? "in order" : "out of order");
            std::fflush(stdout);
            lastStamp = event.timestampNs;
            ++seen;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: brevonix-gpio-line-probe CHIP CONSUMER EVENTS LINE...\n", stderr);
        return 2;
    }
    std::string consumer = argv[2];
    if (consumer == "-") consumer = brvx::gpio::kConsumerLabel;
    unsigned long events = std::stoul(argv[3]);
    std::vector<LineSettings> lines;
    for (int i = 4; i < argc; ++i) lines.push_back(ParseLine(argv[i]));
    brvx::gpio::ChardevBackend backend;
    std::string error;
    auto chip = backend.chipAt(argv[1], error);
    if (!chip) {
        std::fprintf(stderr, "line probe: %s\n", error.c_str());
        return 1;
    }
    auto outcome = backend.request(*chip, lines, consumer);
    if (!outcome.request) {
        std::fprintf(stderr, "line probe: %s\n", outcome.error.c_str());
        return 1;
    }
    std::printf("requested %zu lines of %s\n", lines.size(), chip->name.c_str());
    std::fflush(stdout);
    if (events > 0) return Watch(*outcome.request, lines, events);
    for (;;) ::pause();
}
