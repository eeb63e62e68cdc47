// brevonix-gpio-line-probe: one line of a chip requested through the driver's line backend, for
// the tests in the virtual machine (tests/vm/gpio_guest.sh), where the chips are the kernel's
// GPIO simulator. Prints a line once the request holds, then:
//   hold  CHIP OFFSET CONSUMER     an input held under CONSUMER until the probe is killed
//   drive CHIP OFFSET VALUE        an output driven at VALUE (0 or 1), ours, until killed
//   watch CHIP OFFSET DEBOUNCE_US COUNT
//                                  an input with edge events on both edges and the kernel's
//                                  debounce; prints COUNT events as they come, with the line's
//                                  value read after each, then ends
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "chardev_backend.h"

namespace {

using brvx::gpio::LineSettings;

int Usage() {
    std::fputs(
        "usage: brevonix-gpio-line-probe hold CHIP OFFSET CONSUMER | drive CHIP OFFSET VALUE | "
        "watch CHIP OFFSET DEBOUNCE_US COUNT\n",
        stderr);
    return 2;
}

int Watch(brvx::gpio::LineRequest& request, unsigned long count) {
    std::uint64_t lastStamp = 0;
    for (unsigned long seen = 0; seen < count;) {
        pollfd ready{request.eventFd(), POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) return 1;
        auto events = request.readEvents();
        if (!events) return 1;
        for (const brvx::gpio::EdgeEvent& event : *events) {
            auto values = request.values();
            if (!values) return 1;
            std::printf("edge %u %s seqno %u value %u stamp %s\n", event.offset,
                        event.rising ? "rising" : "falling", event.lineSeqno,
                        static_cast<unsigned>(*values & 1),
                        event.timestampNs >= lastStamp ? "ascending" : "descending");
            std::fflush(stdout);
            lastStamp = event.timestampNs;
            ++seen;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return Usage();
    std::string mode = argv[1];
    LineSettings line;
    line.offset = static_cast<unsigned>(std::stoul(argv[3]));
    std::string consumer = brvx::gpio::kConsumerLabel;
    if (mode == "hold" && argc == 5) {
        consumer = argv[4];
    } else if (mode == "drive" && argc == 5) {
        line.direction = LineSettings::Direction::Output;
        line.outputValue = std::string(argv[4]) == "1";
    } else if (mode == "watch" && argc == 6) {
        line.bothEdges = true;
        line.debounceMicros = static_cast<std::uint32_t>(std::stoul(argv[4]));
    } else {
        return Usage();
    }
    brvx::gpio::ChardevBackend backend;
    std::string error;
    auto chip = backend.chipAt(argv[2], error);
    if (!chip) {
        std::fprintf(stderr, "line probe: %s\n", error.c_str());
        return 1;
    }
    auto outcome = backend.request(*chip, {&line, 1}, consumer);
    if (!outcome.request) {
        std::fprintf(stderr, "line probe: %s\n", outcome.error.c_str());
        return 1;
    }
    std::printf("requested %s line %u\n", chip->name.c_str(), line.offset);
    std::fflush(stdout);
    if (mode == "watch") return Watch(*outcome.request, std::stoul(argv[5]));
    for (;;) ::pause();
}
