/* Opens the first free unit, makes PA an input with a trigger on any change, and prints every
 * event from a poll loop: the event queue's descriptor is readable while records wait.
 *   watch_events [COUNT] [SECONDS]   stops after COUNT trigger hits (default 3) or SECONDS of
 *                                    quiet (default 30) */
#include <brevonix.h>
#include <brevonix_events.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#define TRIGGER_MESSAGE BRVX_TRIGGER_MESSAGE

int main(int argc, char** argv) {
    int wanted = argc > 1 ? atoi(argv[1]) : 3;
    int seconds = argc > 2 ? atoi(argv[2]) : 30;
    brvx_event_queue* queue = brvx_event_queue_new(256);
    if (!queue) {
        fprintf(stderr, "no event queue: error %u\n", (unsigned)brvx_platform_last_error());
        return 1;
    }
    uint16_t device = BRVX_ANY_DEVICE;
    if (!BrvxCreate(&device, brvx_event_queue_window(queue), TRIGGER_MESSAGE)) {
        fprintf(stderr, "BrvxCreate failed: error %d\n", (int)BrvxGetLastError(BRVX_ANY_DEVICE));
        return 1;
    }
    BrvxTrgCond anyChange = {1, 0xFF, 0x00}; /* ALT: every change of any bit */
    if (!BrvxSetDirections(device, 0x01) || !BrvxSetFilter(device, 1, 1) ||
        !BrvxSetTrgCond(device, 0, &anyChange)) {
        fprintf(stderr, "setting up unit %u failed: error %d\n", (unsigned)device,
                (int)BrvxGetLastError(device));
        return 1;
    }
    printf("unit %u: waiting for %d trigger hits on PA\n", (unsigned)device, wanted);
    fflush(stdout);

    int hits = 0;
    struct pollfd readable = {brvx_event_queue_fd(queue), POLLIN, 0};
    while (hits < wanted && poll(&readable, 1, seconds * 1000) > 0) {
        brvx_event events[16];
        int n = brvx_event_queue_read(queue, events, 16, 0);
        for (int i = 0; i < n; ++i) {
            const brvx_event* e = &events[i];
            if (e->message == BRVX_EVENT_DEVICE_CHANGE) {
                printf("#%llu %llu.%09llu unit %lld %s\n", (unsigned long long)e->sequence,
                       (unsigned long long)(e->timestamp_ns / 1000000000u),
                       (unsigned long long)(e->timestamp_ns % 1000000000u), (long long)e->lparam,
                       e->wparam == BRVX_EVENT_DEVICE_ARRIVAL ? "arrived" : "removed");
                continue;
            }
            printf("#%llu %llu.%09llu hit: port %llu data 0x%02llX\n",
                   (unsigned long long)e->sequence,
                   (unsigned long long)(e->timestamp_ns / 1000000000u),
                   (unsigned long long)(e->timestamp_ns % 1000000000u),
                   (unsigned long long)e->wparam, (unsigned long long)e->lparam);
            ++hits;
        }
        fflush(stdout);
    }
    if (brvx_event_queue_lost(queue) != 0)
        printf("%llu events lost\n", (unsigned long long)brvx_event_queue_lost(queue));
    BrvxClose(device);
    brvx_event_queue_free(queue);
    return hits >= wanted ? 0 : 1;
}
