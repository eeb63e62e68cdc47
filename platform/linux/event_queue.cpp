// The C side of events: event queues with a descriptor, and callback windows whose C function runs
// on a thread of the window's own, both on top of the platform's callback windows.
#include <poll.h>

#include <cerrno>
#include <chrono>

#include "brevonix/platform/device_change.h"
#include "brevonix/platform/last_error.h"
#include "errno_error.h"
#include "event_windows.h"

using brvx::platform::linux_impl::AttachWindow;
using brvx::platform::linux_impl::RecordErrno;
using brvx::platform::linux_impl::RecordError;
using brvx::platform::linux_impl::RegisterQueue;
using brvx::platform::linux_impl::UnregisterQueue;

// The C header's names for the messages the platform posts are the platform's own numbers.
static_assert(BRVX_EVENT_DEVICE_CHANGE == brvx::platform::WM_DEVICECHANGE);
static_assert(BRVX_EVENT_DEVICE_ARRIVAL == brvx::platform::DBT_DEVICEARRIVAL);
static_assert(BRVX_EVENT_DEVICE_REMOVAL == brvx::platform::DBT_DEVICEREMOVECOMPLETE);

namespace brvx::platform::linux_impl {

brvx_event RecordOf(const Message& message, std::uint64_t sequence) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    brvx_event event{};
    event.message = message.message;
    event.wparam = message.wParam;
    event.lparam = message.lParam;
    event.sequence = sequence;
    event.timestamp_ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                         static_cast<std::uint64_t>(now.tv_nsec);
    return event;
}

}  // namespace brvx::platform::linux_impl

extern "C" {

brvx_event_queue* brvx_event_queue_new(std::uint32_t capacity) {
    if (capacity == 0 || capacity > BRVX_EVENT_QUEUE_MAX_CAPACITY) {
        RecordError(EINVAL);
        return nullptr;
    }
    std::unique_ptr<brvx_event_queue> queue;
    try {
        queue = std::make_unique<brvx_event_queue>(capacity);
    } catch (const std::bad_alloc&) {
        RecordError(ENOMEM);
        return nullptr;
    }
    RegisterQueue(queue.get());  // before any post can reach it, for the fork handlers
    if (!AttachWindow(*queue)) {
        UnregisterQueue(queue.get());
        return nullptr;
    }
    return queue.release();  // the caller owns it until brvx_event_queue_free
}

void brvx_event_queue_free(brvx_event_queue* queue) {
    if (!queue) return;
    std::unique_ptr<brvx_event_queue> owned(queue);
    // No post reaches the queue once its window is gone; until then the fork handlers hold its
    // lock across a fork, as for every queue a post may reach.
    brvx::platform::DestroyWindow(owned->window);
    UnregisterQueue(queue);
}

const void* brvx_event_queue_window(const brvx_event_queue* queue) {
    if (!queue) RecordError(EINVAL);
    return queue ? queue->window : nullptr;
}

int brvx_event_queue_fd(const brvx_event_queue* queue) {
    if (!queue) RecordError(EINVAL);
    return queue ? queue->wakeFd : -1;
}

int brvx_event_queue_read(brvx_event_queue* queue, brvx_event* events, std::uint32_t max,
                          int timeout_ms) {
    if (!queue || !events || max == 0 || timeout_ms < -1) {
        RecordError(EINVAL);
        return -1;
    }
    if (queue->wakeFd < 0) {  // a forked child that could not have a descriptor of its own
        RecordError(EMFILE);
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        if (std::uint32_t n = queue->take(events, max)) return static_cast<int>(n);
        int wait = -1;
        if (timeout_ms >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return 0;
            wait = static_cast<int>(left.count());
        }
        pollfd readable{queue->wakeFd, POLLIN, 0};
        if (poll(&readable, 1, wait) < 0 && errno != EINTR) {
            RecordErrno();
            return -1;
        }
    }
}

std::uint64_t brvx_event_queue_lost(const brvx_event_queue* queue) {
    if (!queue) {
        RecordError(EINVAL);
        return 0;
    }
    std::lock_guard lock(queue->mutex);
    return queue->lost;
}

const void* brvx_callback_window_new(brvx_event_callback callback, void* context) {
    if (!callback) {
        RecordError(EINVAL);
        return nullptr;
    }
    return brvx::platform::linux_impl::NewCallbackWindow(callback, context);
}

int brvx_callback_window_free(const void* handle) {
    if (brvx::platform::linux_impl::FreeCallbackWindow(handle)) return 1;
    brvx::platform::SetLastError(BRVX_EVENT_ERROR_INVALID_HANDLE);
    return 0;
}

std::uint32_t brvx_platform_last_error(void) {
    return brvx::platform::LastError();
}

}  // namespace extern "C"
