/* BREVONIX events: trigger hits and device-change notices as records, for programs in any
 * language. Part of the platform library (link with -lbrevonix-platform; pkg-config brevonix
 * gives both libraries).
 *
 * A window handle from this header is passed to BrvxCreate as its window; the library's event
 * thread then posts one message per trigger hit (wparam: the port, lparam: the data byte). Every
 * such window also receives device-change notices while it exists.
 *
 * Two kinds of window:
 * - an event queue: a bounded queue of records with a file descriptor that is readable while
 *   records wait (for poll, epoll, an asyncio or Qt socket notifier) and a read with a time-out;
 * - a callback window: a C function called with each record, in the order posted, on a thread
 *   that belongs to the window. Posting never waits for the callback, and the callback runs under
 *   no lock of the library's, so it may call any library function (BrvxClose and brvx_done
 *   included) and may free its own window. A callback that falls 1024 records behind loses
 *   records as a full queue does.
 *
 * After fork(), the child's event queues have descriptors of their own (the same numbers, now
 * readable only while the child's copy holds records; the parent's are left as they were), and
 * its callback windows threads of their own. Records waiting at the fork are in both copies. A
 * queue for which the child could get no descriptor fails its reads with 24.
 *
 * Each record carries a sequence number per window, from 1, and a time stamp taken when the
 * message was posted. A record that finds a queue full is lost: it is counted, and its sequence
 * number is missing from what is read, so a gap shows where. Trigger hits the library lost or may
 * have lost before it could post them are counted and left out the same way: one per hit that the
 * unit says a later hit of the same port overwrote before it was fetched, one per failed data
 * query, and one per unit connection replaced while trigger conditions were set on it.
 *
 * Failing calls leave a code in brvx_platform_last_error() (per thread): 22 for an invalid
 * argument, 12 when memory ran out, 24 when no descriptor was left, 1400 for a handle that is
 * not (or no longer) a window of this kind. No call allocates memory per record posted. */
#ifndef BREVONIX_EVENTS_H
#define BREVONIX_EVENTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(BREVONIX_BUILDING_PLATFORM)
#define BRVX_EVENTS_API __attribute__((visibility("default")))
#else
#define BRVX_EVENTS_API
#endif

/* The message of a device-change record; its wparam says what happened and its lparam names the
 * device number of the file that came or went (-1 when unknown). */
#define BRVX_EVENT_DEVICE_CHANGE 0x0219u
#define BRVX_EVENT_DEVICE_ARRIVAL 0x8000u
#define BRVX_EVENT_DEVICE_REMOVAL 0x8004u

/* Codes of brvx_platform_last_error(). */
#define BRVX_EVENT_ERROR_NO_MEMORY 12
#define BRVX_EVENT_ERROR_INVALID_ARGUMENT 22
#define BRVX_EVENT_ERROR_NO_DESCRIPTOR 24
#define BRVX_EVENT_ERROR_INVALID_HANDLE 1400

/* The largest capacity an event queue may be given. */
#define BRVX_EVENT_QUEUE_MAX_CAPACITY 1048576u

typedef struct brvx_event {
    uint32_t message;      /* the message number given to BrvxCreate, or BRVX_EVENT_DEVICE_CHANGE */
    uint32_t reserved;     /* 0 */
    uint64_t wparam;       /* trigger hit: the port, 0 to 5 */
    int64_t lparam;        /* trigger hit: the port's data byte */
    uint64_t sequence;     /* per window, from 1 */
    uint64_t timestamp_ns; /* CLOCK_MONOTONIC when posted */
} brvx_event;

typedef struct brvx_event_queue brvx_event_queue;

/* A queue holding up to capacity records (1 to BRVX_EVENT_QUEUE_MAX_CAPACITY). NULL on failure. */
BRVX_EVENTS_API brvx_event_queue* brvx_event_queue_new(uint32_t capacity);
/* Destroys the queue and its window, with or without records waiting. A unit still open with this
 * window keeps working; its event thread's posts then fail and are dropped. NULL is ignored. */
BRVX_EVENTS_API void brvx_event_queue_free(brvx_event_queue* queue);
/* The window handle to pass to BrvxCreate. */
BRVX_EVENTS_API const void* brvx_event_queue_window(const brvx_event_queue* queue);
/* Readable while records wait; owned by the queue (do not close it). -1 for NULL. */
BRVX_EVENTS_API int brvx_event_queue_fd(const brvx_event_queue* queue);
/* Moves up to max waiting records into events, oldest first. Waits up to timeout_ms for the first
 * (0: do not wait, -1: wait without limit). Returns how many were read, 0 when the time ran out,
 * -1 on failure (an invalid argument). */
BRVX_EVENTS_API int brvx_event_queue_read(brvx_event_queue* queue, brvx_event* events, uint32_t max,
                                          int timeout_ms);
/* Records lost so far: because the queue was full, or reported lost by the library. */
BRVX_EVENTS_API uint64_t brvx_event_queue_lost(const brvx_event_queue* queue);

typedef void (*brvx_event_callback)(const brvx_event* event, void* context);

/* A window whose records go to callback(event, context). NULL on failure. */
BRVX_EVENTS_API const void* brvx_callback_window_new(brvx_event_callback callback, void* context);
/* Destroys it: records not yet delivered are dropped, a callback that is running is waited for,
 * and none runs after it returns. Called from within the window's own callback, it returns at
 * once; no further record is delivered, and the window's thread ends when the callback returns.
 * 1 on success, 0 for a handle that is not a callback window (any more). */
BRVX_EVENTS_API int brvx_callback_window_free(const void* window);

/* The calling thread's platform error code (see above). */
BRVX_EVENTS_API uint32_t brvx_platform_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* BREVONIX_EVENTS_H */
