// The C side of events: event queues with a descriptor, and callback windows with a C function,
// both on top of the platform's callback windows.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "brevonix/platform/last_error.h"
#include "brevonix/platform/window.h"
#include "brevonix_events.h"
#include "errno_error.h"

namespace {

using brvx::platform::Message;
using brvx::platform::linux_impl::recordErrno;
using brvx::platform::linux_impl::recordError;

std::uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

brvx_event recordOf(const Message& message, std::uint64_t sequence) {
    brvx_event event{};
    event.message = message.message;
    event.wparam = message.wParam;
    event.lparam = message.lParam;
    event.sequence = sequence;
    event.timestamp_ns = monotonicNs();
    return event;
}

}  // namespace

// A ring of records, and an eventfd that is readable exactly while the ring is not empty.
struct brvx_event_queue {
    explicit brvx_event_queue(std::uint32_t size)
        : ring(std::make_unique<brvx_event[]>(size)), capacity(size) {}
    ~brvx_event_queue() {
        if (wakeFd >= 0) close(wakeFd);
    }
    brvx_event_queue(const brvx_event_queue&) = delete;
    brvx_event_queue& operator=(const brvx_event_queue&) = delete;

    void post(const Message& message) {
        std::lock_guard lock(mutex);
        brvx_event event = recordOf(message, nextSequence++);
        if (count == capacity) {
            ++lost;
            return;
        }
        ring[(head + count) % capacity] = event;
        if (count++ == 0) {
            std::uint64_t one = 1;
            (void)!write(wakeFd, &one, sizeof one);
        }
    }

    std::uint32_t take(brvx_event* events, std::uint32_t max) {
        std::lock_guard lock(mutex);
        std::uint32_t n = std::min(max, count);
        for (std::uint32_t i = 0; i < n; ++i) events[i] = ring[(head + i) % capacity];
        head = (head + n) % capacity;
        count -= n;
        if (n > 0 && count == 0) {
            std::uint64_t drained;
            (void)!read(wakeFd, &drained, sizeof drained);
        }
        return n;
    }

    mutable std::mutex mutex;
    std::unique_ptr<brvx_event[]> ring;
    std::uint32_t capacity;
    std::uint32_t head = 0;
    std::uint32_t count = 0;
    std::uint64_t nextSequence = 1;
    std::uint64_t lost = 0;
    int wakeFd = -1;
    brvx::platform::WindowHandle window = nullptr;
};

extern "C" {

brvx_event_queue* brvx_event_queue_new(std::uint32_t capacity) {
    if (capacity == 0 || capacity > BRVX_EVENT_QUEUE_MAX_CAPACITY) {
        recordError(EINVAL);
        return nullptr;
    }
    std::unique_ptr<brvx_event_queue> queue;
    try {
        queue = std::make_unique<brvx_event_queue>(capacity);
    } catch (const std::bad_alloc&) {
        recordError(ENOMEM);
        return nullptr;
    }
    queue->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (queue->wakeFd < 0) {
        recordErrno();
        return nullptr;
    }
    brvx_event_queue* target = queue.get();
    queue->window = brvx::platform::createCallbackWindow(
        [target](const Message& message) { target->post(message); });
    if (!queue->window) return nullptr;
    return queue.release();  // the caller owns it until brvx_event_queue_free
}

void brvx_event_queue_free(brvx_event_queue* queue) {
    if (!queue) return;
    std::unique_ptr<brvx_event_queue> owned(queue);
    // No post reaches the queue once its window is gone.
    brvx::platform::destroyWindow(owned->window);
}

const void* brvx_event_queue_window(const brvx_event_queue* queue) {
    if (!queue) recordError(EINVAL);
    return queue ? queue->window : nullptr;
}

int brvx_event_queue_fd(const brvx_event_queue* queue) {
    if (!queue) recordError(EINVAL);
    return queue ? queue->wakeFd : -1;
}

int brvx_event_queue_read(brvx_event_queue* queue, brvx_event* events, std::uint32_t max,
                          int timeout_ms) {
    if (!queue || !events || max == 0 || timeout_ms < -1) {
        recordError(EINVAL);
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
            recordErrno();
            return -1;
        }
    }
}

std::uint64_t brvx_event_queue_lost(const brvx_event_queue* queue) {
    if (!queue) {
        recordError(EINVAL);
        return 0;
    }
    std::lock_guard lock(queue->mutex);
    return queue->lost;
}

const void* brvx_callback_window_new(brvx_event_callback callback, void* context) {
    if (!callback) {
        recordError(EINVAL);
        return nullptr;
    }
    // Called under the window's own lock, so the counter needs no other.
    return brvx::platform::createCallbackWindow(
        [callback, context, sequence = std::uint64_t{0}](const Message& message) mutable {
            brvx_event event = recordOf(message, ++sequence);
            callback(&event, context);
        });
}

int brvx_callback_window_free(const void* window) {
    return brvx::platform::destroyWindow(window) ? 1 : 0;
}

std::uint32_t brvx_platform_last_error(void) {
    return brvx::platform::lastError();
}

}  // extern "C"
