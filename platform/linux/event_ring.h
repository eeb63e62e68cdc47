// An event queue's ring of records and the eventfd that is readable exactly while the ring holds
// any: what the C event API's queues and callback windows are made of.
#pragma once

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "brevonix/platform/window.h"
#include "brevonix_events.h"

namespace brvx::platform::linux_impl {

// The record of a posted message, stamped now on the monotonic clock.
brvx_event RecordOf(const Message& message, std::uint64_t sequence);

}  // namespace brvx::platform::linux_impl

// A ring of records, and an eventfd that is readable exactly while the ring is not empty.
struct brvx_event_queue {
    explicit brvx_event_queue(std::uint32_t size)
        : ring(std::make_unique<brvx_event[]>(size)), capacity(size) {}
    ~brvx_event_queue() {
        if (wakeFd >= 0) close(wakeFd);
    }
    brvx_event_queue(const brvx_event_queue&) = delete;
    brvx_event_queue& operator=(const brvx_event_queue&) = delete;

    void post(const brvx::platform::Message& message) {
        {
            std::lock_guard lock(mutex);
            brvx_event event = brvx::platform::linux_impl::RecordOf(message, nextSequence++);
            if (count == capacity) {
                ++lost;
                return;
            }
            ring[(head + count) % capacity] = event;
            if (count++ != 0) return;
            signalReadable();
        }
        arrived.notify_one();
    }

    // Messages lost before they reached the queue: counted as lost records, and their sequence
    // numbers left out, as for records that found the queue full.
    void countLost(std::uint64_t n) {
        std::lock_guard lock(mutex);
        lost += n;
        nextSequence += n;
    }

    std::uint32_t take(brvx_event* events, std::uint32_t max) {
        std::lock_guard lock(mutex);
        return takeLocked(events, max);
    }

    // For a callback window's thread: the next record, or false once the window is being freed.
    bool waitForRecord(brvx_event& event) {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [this] { return stopping || count > 0; });
        return !stopping && takeLocked(&event, 1) == 1;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        arrived.notify_all();
    }

    // In a forked child, with `mutex` held by the forking thread: the descriptor number stays, but
    // it now names an eventfd of the child's own, readable exactly when the child's ring is not
    // empty; the parent's descriptor is left as it was. False when no descriptor could be made.
    bool renewAfterFork() {
        ::new (&arrived) std::condition_variable;
        int own = eventfd(count > 0 ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
        bool renewed = own >= 0 && dup3(own, wakeFd, O_CLOEXEC) >= 0;
        if (own >= 0) close(own);
        if (!renewed) {
            close(wakeFd);
            wakeFd = -1;
        }
        return renewed;
    }

    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::unique_ptr<brvx_event[]> ring;
    std::uint32_t capacity;
    std::uint32_t head = 0;
    std::uint32_t count = 0;
    std::uint64_t nextSequence = 1;
    std::uint64_t lost = 0;
    bool stopping = false;
    int wakeFd = -1;
    brvx::platform::WindowHandle window = nullptr;

  private:
    void signalReadable() {
        std::uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof one);
    }

    std::uint32_t takeLocked(brvx_event* events, std::uint32_t max) {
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
};
