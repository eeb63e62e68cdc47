// Receives trigger events in a poll loop of its own: the window given to BrvxCreate is a callback
// window whose messages are written to a pipe that the loop watches.
//   trigger_events [COUNT] [SECONDS]   waits for COUNT hits on PA (default 3), at most SECONDS
#include <brevonix.h>
#include <brevonix/platform/window.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::uint32_t kTriggerMessage = 0x2000;

struct Hit {
    std::uint32_t port;
    std::uint32_t data;
};

}  // namespace

int main(int argc, char** argv) {
    int wanted = argc > 1 ? std::atoi(argv[1]) : 3;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return 1;

    // Called on the library's event thread: hand the message to our loop and return at once.
    auto window = brvx::platform::createCallbackWindow([&](const brvx::platform::Message& message) {
        if (message.message != kTriggerMessage) return;  // device-change notices and the like
        Hit hit{static_cast<std::uint32_t>(message.wParam),
                static_cast<std::uint32_t>(message.lParam)};
        (void)!write(pipeEnds[1], &hit, sizeof hit);
    });

    std::uint16_t device = BRVX_ANY_DEVICE;
    if (!BrvxCreate(&device, window, kTriggerMessage)) {
        std::fprintf(stderr, "BrvxCreate failed: error %d\n", BrvxGetLastError(BRVX_ANY_DEVICE));
        return 1;
    }
    BrvxTrgCond anyChange{1, 0xFF, 0x00};  // ALT: every change of any bit
    if (!BrvxSetDirections(device, 0x01) || !BrvxSetFilter(device, 1, 1) ||
        !BrvxSetTrgCond(device, 0, &anyChange)) {
        std::fprintf(stderr, "setting up unit %u failed: error %d\n", device,
                     BrvxGetLastError(device));
        return 1;
    }
    std::printf("unit %u: waiting for %d trigger hits on PA\n", device, wanted);
    std::fflush(stdout);

    int received = 0;
    pollfd readable{pipeEnds[0], POLLIN, 0};
    while (received < wanted && poll(&readable, 1, seconds * 1000) > 0) {
        Hit hit;
        if (read(pipeEnds[0], &hit, sizeof hit) != sizeof hit) break;
        std::printf("hit: port %u data 0x%02X\n", hit.port, hit.data);
        std::fflush(stdout);
        ++received;
    }
    BrvxClose(device);
    brvx::platform::destroyWindow(window);
    return received == wanted ? 0 : 1;
}
