// The C side of events: event queues with a descriptor, and callback windows whose C function runs
// on a thread of the window's own, both on top of the platform's callback windows.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "brevonix/platform/fork.h"
#include "brevonix/platform/last_error.h"
#include "brevonix/platform/window.h"
#include "brevonix_events.h"
#include "errno_error.h"

namespace {

using brvx::platform::Message;
using brvx::platform::WindowHandle;
using brvx::platform::linux_impl::recordErrno;
using brvx::platform::linux_impl::recordError;

// How many records a callback window holds for a callback that has not caught up yet.
constexpr std::uint32_t kCallbackBacklog = 1024;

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
        {
            std::lock_guard lock(mutex);
            brvx_event event = recordOf(message, nextSequence++);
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
    WindowHandle window = nullptr;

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

namespace {

// A callback window: its records wait in a queue of their own, and a thread of the window's hands
// them to the callback. Posting never waits for the callback, and the callback runs under no lock
// that a poster needs, so it may close units, stop the library's services or free windows.
struct CallbackWindow {
    CallbackWindow(brvx_event_callback function, void* data)
        : queue(kCallbackBacklog), callback(function), context(data) {}

    void start() {
        finished.store(false);
        dispatcher = std::thread([this] { dispatch(); });
    }

    // In a forked child: the callback runs only once every fork handler has put the child in
    // order (the library's own handler among them, which forgets the parent's event threads).
    void startAfterFork() {
        finished.store(false);
        dispatcher = std::thread([this] {
            brvx::platform::waitForForkHandlers();
            dispatch();
        });
    }

    void dispatch() {
        brvx_event event;
        while (queue.waitForRecord(event)) callback(&event, context);
        finished.store(true);
    }

    brvx_event_queue queue;
    brvx_event_callback callback;
    void* context;
    std::thread dispatcher;
    std::atomic<bool> finished{false};
};

// The process's event queues and callback windows, one of the platform's process-wide tables: the
// fork handlers must reach every queue, and a callback window's handle must lead to its thread.
// Never destroyed, so that threads still running at exit find it whole.
struct EventWindows {
    std::mutex mutex;
    std::set<brvx_event_queue*> queues;
    std::map<WindowHandle, std::unique_ptr<CallbackWindow>> callbacks;
    // Windows freed from within their own callback: their threads end on their own and are joined
    // by a later create or free, or when the platform library is unloaded.
    std::vector<std::unique_ptr<CallbackWindow>> freedFromCallback;
    // In a forked child: windows freed from callbacks of the parent, whose threads it lacks.
    std::vector<std::unique_ptr<CallbackWindow>> inheritedAndForgotten;
};

EventWindows& eventWindows() {
    static auto* table = new EventWindows;
    return *table;
}

void registerQueue(brvx_event_queue* queue) {
    std::lock_guard lock(eventWindows().mutex);
    eventWindows().queues.insert(queue);
}

void unregisterQueue(brvx_event_queue* queue) {
    std::lock_guard lock(eventWindows().mutex);
    eventWindows().queues.erase(queue);
}

// Joins the threads of windows freed from their callbacks that have ended by now.
void joinFinishedCallbackThreads() {
    std::vector<std::unique_ptr<CallbackWindow>> ended;
    {
        std::lock_guard lock(eventWindows().mutex);
        auto& freed = eventWindows().freedFromCallback;
        auto firstEnded = std::partition(freed.begin(), freed.end(),
                                         [](const auto& window) { return !window->finished; });
        std::move(firstEnded, freed.end(), std::back_inserter(ended));
        freed.erase(firstEnded, freed.end());
    }
    for (auto& window : ended) window->dispatcher.join();
}

// The queue's window takes posts straight into its ring: the ring's lock is held only for a copy.
bool attachWindow(brvx_event_queue& queue) {
    queue.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (queue.wakeFd < 0) {
        recordErrno();
        return false;
    }
    brvx_event_queue* target = &queue;
    queue.window = brvx::platform::createCallbackWindow(
        [target](const Message& message) { target->post(message); });
    return queue.window != nullptr;
}

void prepareFork() {
    eventWindows().mutex.lock();
    for (brvx_event_queue* queue : eventWindows().queues) queue->mutex.lock();
}

void afterForkInParent() {
    for (brvx_event_queue* queue : eventWindows().queues) queue->mutex.unlock();
    eventWindows().mutex.unlock();
}

// The child has none of the callback threads: each live callback window gets a new one, and the
// threads of windows freed from their callbacks are forgotten. Every queue gets a descriptor of
// the child's own; one whose descriptor could not be renewed has none, and its reads fail with 24
// rather than share the parent's.
void afterForkInChild() {
    EventWindows& table = eventWindows();
    for (brvx_event_queue* queue : table.queues) {
        if (!queue->renewAfterFork()) queue->stopping = true;  // a callback thread then stops too
        queue->mutex.unlock();
    }
    // Their state may be in use by a thread the child does not have: kept, never used again.
    for (auto& window : table.freedFromCallback) {
        ::new (&window->dispatcher) std::thread;
        table.inheritedAndForgotten.push_back(std::move(window));
    }
    table.freedFromCallback.clear();
    for (auto& [handle, window] : table.callbacks) {
        // Forked from within this window's callback: the forking thread is its thread here too.
        if (window->dispatcher.get_id() == std::this_thread::get_id()) continue;
        ::new (&window->dispatcher) std::thread;
        try {
            window->startAfterFork();
        } catch (const std::system_error&) {
            window->queue.stopping = true;  // no thread: its records wait, unread, until freed
        }
    }
    table.mutex.unlock();
}

[[maybe_unused]] const bool forkHandlersAdded = [] {
    brvx::platform::addForkHandlers({&prepareFork, &afterForkInParent, &afterForkInChild});
    return true;
}();

// Threads of windows freed from their callbacks run code of this library: unloading waits for
// them (their callbacks have returned or are about to).
struct JoinCallbackThreadsAtUnload {
    ~JoinCallbackThreadsAtUnload() {
        std::vector<std::unique_ptr<CallbackWindow>> freed;
        {
            std::lock_guard lock(eventWindows().mutex);
            freed.swap(eventWindows().freedFromCallback);
        }
        for (auto& window : freed) {
            // The process may end from within such a window's last callback.
            if (window->dispatcher.get_id() == std::this_thread::get_id())
                window->dispatcher.detach();
            else
                window->dispatcher.join();
        }
    }
} joinCallbackThreadsAtUnload;

}  // namespace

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
    registerQueue(queue.get());  // before any post can reach it, for the fork handlers
    if (!attachWindow(*queue)) {
        unregisterQueue(queue.get());
        return nullptr;
    }
    return queue.release();  // the caller owns it until brvx_event_queue_free
}

void brvx_event_queue_free(brvx_event_queue* queue) {
    if (!queue) return;
    std::unique_ptr<brvx_event_queue> owned(queue);
    // No post reaches the queue once its window is gone; until then the fork handlers hold its
    // lock across a fork, as for every queue a post may reach.
    brvx::platform::destroyWindow(owned->window);
    unregisterQueue(queue);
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
    if (queue->wakeFd < 0) {  // a forked child that could not have a descriptor of its own
        recordError(EMFILE);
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
    joinFinishedCallbackThreads();
    std::unique_ptr<CallbackWindow> window;
    try {
        window = std::make_unique<CallbackWindow>(callback, context);
    } catch (const std::bad_alloc&) {
        recordError(ENOMEM);
        return nullptr;
    }
    // In the fork handlers' table before any post can reach it.
    registerQueue(&window->queue);
    bool started = attachWindow(window->queue);
    if (started) {
        try {
            window->start();
        } catch (const std::system_error& error) {
            brvx::platform::destroyWindow(window->queue.window);
            recordError(error.code().value() ? error.code().value() : EAGAIN);
            started = false;
        }
    }
    if (!started) {
        unregisterQueue(&window->queue);
        return nullptr;
    }
    WindowHandle handle = window->queue.window;
    std::lock_guard lock(eventWindows().mutex);
    eventWindows().callbacks.emplace(handle, std::move(window));
    return handle;
}

int brvx_callback_window_free(const void* handle) {
    std::unique_ptr<CallbackWindow> window;
    {
        std::lock_guard lock(eventWindows().mutex);
        auto found = eventWindows().callbacks.find(handle);
        if (found == eventWindows().callbacks.end()) {
            brvx::platform::setLastError(BRVX_EVENT_ERROR_INVALID_HANDLE);
            return 0;
        }
        window = std::move(found->second);
        eventWindows().callbacks.erase(found);
    }
    brvx::platform::destroyWindow(handle);  // no post reaches the queue after this
    unregisterQueue(&window->queue);
    window->queue.stop();
    if (window->dispatcher.get_id() == std::this_thread::get_id()) {
        // Freed from its own callback: the thread ends when the callback returns.
        std::lock_guard lock(eventWindows().mutex);
        eventWindows().freedFromCallback.push_back(std::move(window));
        return 1;
    }
    window->dispatcher.join();
    joinFinishedCallbackThreads();
    return 1;
}

std::uint32_t brvx_platform_last_error(void) {
    return brvx::platform::lastError();
}

}  // namespace extern "C"
