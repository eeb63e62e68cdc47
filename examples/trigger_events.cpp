// Receives trigger events through a callback window: the library calls a C function on its event
// thread, which hands each record to the program's own loop through a pipe the loop watches.
//   trigger_events [COUNT] [SECONDS]   waits for COUNT hits on PA (default 3), at most SECONDS
#include <brevonix.h>
#include <brevonix_events.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::uint32_t kTriggerMessage = BRVX_TRIGGER_MESSAGE;

// Called on the library's event thread: hand the record over and return at once.
void forward(const brvx_event* event, void* context) {
    if (event->message != kTriggerMessage) return;  // device-change records and the like
    int pipeEnd = *static_cast<int*>(context);
    (void)!write(pipeEnd, event, sizeof *event);
}

}  // namespace

int main(int argc, char** argv) {
    int wanted = argc > 1 ? std::atoi(argv[1]) : 3;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return 1;
    const void* window = brvx_callback_window_new(forward, &pipeEnds[1]);
    if (!window) return 1;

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
        brvx_event event;
        if (read(pipeEnds[0], &event, sizeof event) != sizeof event) break;
        std::printf("hit: port %llu data 0x%02llX (#%llu)\n",
                    static_cast<unsigned long long>(event.wparam),
                    static_cast<unsigned long long>(event.lparam),
                    static_cast<unsigned long long>(event.sequence));
        std::fflush(stdout);
        ++received;
    }
    BrvxClose(device);
    brvx_callback_window_free(window);
    return received == wanted ? 0 : 1;
}
