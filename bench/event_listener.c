/* One of several programs with the same units open, for the many-openers latency row and the idle
 * row: opens each unit with an event queue, sets its own trigger on every change of PA, prints
 * "ready", then one line "DATA TIMESTAMP_NS" per trigger hit (the time the message was posted, on
 * the monotonic clock); ends when its standard input closes.
 *   event_listener UNIT... */
#include <brevonix.h>
#include <brevonix_events.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define TRIGGER_MESSAGE 0x2000u

int main(int argc, char** argv) {
    brvx_event_queue* queue = brvx_event_queue_new(4096);
    BrvxTrgCond anyChange = {BRVX_TRG_ALT, 0xFF, 0};
    if (!queue) return 1;
    for (int i = 1; i < argc; ++i) {
        uint16_t device = (uint16_t)atoi(argv[i]);
        if (!BrvxCreate(&device, brvx_event_queue_window(queue), TRIGGER_MESSAGE) ||
            !BrvxSetTrgCond(device, 0, &anyChange)) {
            fprintf(stderr, "event_listener: cannot open unit %u\n", (unsigned)device);
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);
    struct pollfd waits[2] = {{brvx_event_queue_fd(queue), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) break;
        if (waits[1].revents) {
            char rest[64];
            if (read(0, rest, sizeof rest) <= 0) break; /* the benchmark is done */
        }
        brvx_event events[64];
        int n = brvx_event_queue_read(queue, events, 64, 0);
        for (int i = 0; i < n; ++i)
            if (events[i].message == TRIGGER_MESSAGE)
                printf("%lld %llu\n", (long long)events[i].lparam,
                       (unsigned long long)events[i].timestamp_ns);
        fflush(stdout);
    }
    for (int i = 1; i < argc; ++i) BrvxClose((uint32_t)atoi(argv[i]));
    brvx_event_queue_free(queue);
    return 0;
}
