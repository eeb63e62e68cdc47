#include "event_windows.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "brevonix/platform/fork.h"
#include "errno_error.h"

namespace brvx::platform::linux_impl {
namespace {

// How many records a callback window holds for a callback that has not caught up yet.
constexpr std::uint32_t kCallbackBacklog = 1024;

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
            WaitForForkHandlers();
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

// The table. Never destroyed, so that threads still running at exit find it whole.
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

EventWindows& TheEventWindows() {
    static auto* table = new EventWindows;
    return *table;
}

// Joins the threads of windows freed from their callbacks that have ended by now.
void JoinFinishedCallbackThreads() {
    std::vector<std::unique_ptr<CallbackWindow>> ended;
    {
        std::lock_guard lock(TheEventWindows().mutex);
        auto& freed = TheEventWindows().freedFromCallback;
        auto firstEnded = std::partition(freed.begin(), freed.end(),
                                         [](const auto& window) { return !window->finished; });
        std::move(firstEnded, freed.end(), std::back_inserter(ended));
        freed.erase(firstEnded, freed.end());
    }
    for (auto& window : ended) window->dispatcher.join();
}

void LockQueuesForFork() {
    TheEventWindows().mutex.lock();
    for (brvx_event_queue* queue : TheEventWindows().queues) queue->mutex.lock();
}

void UnlockQueuesInParent() {
    for (brvx_event_queue* queue : TheEventWindows().queues) queue->mutex.unlock();
    TheEventWindows().mutex.unlock();
}

// The child has none of the callback threads: each live callback window gets a new one, and the
// threads of windows freed from their callbacks are forgotten. Every queue gets a descriptor of
// the child's own; one whose descriptor could not be renewed has none, and its reads fail with 24
// rather than share the parent's.
void RenewQueuesInChild() {
    EventWindows& table = TheEventWindows();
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
    AddForkHandlers({&LockQueuesForFork, &UnlockQueuesInParent, &RenewQueuesInChild});
    return true;
}();

// Threads of windows freed from their callbacks run code of this library: unloading waits for
// them (their callbacks have returned or are about to).
struct JoinCallbackThreadsAtUnload {
    ~JoinCallbackThreadsAtUnload() {
        std::vector<std::unique_ptr<CallbackWindow>> freed;
        {
            std::lock_guard lock(TheEventWindows().mutex);
            freed.swap(TheEventWindows().freedFromCallback);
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

void RegisterQueue(brvx_event_queue* queue) {
    std::lock_guard lock(TheEventWindows().mutex);
    TheEventWindows().queues.insert(queue);
}

void UnregisterQueue(brvx_event_queue* queue) {
    std::lock_guard lock(TheEventWindows().mutex);
    TheEventWindows().queues.erase(queue);
}

// The ring's lock is held only for a copy.
bool AttachWindow(brvx_event_queue& queue) {
    queue.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (queue.wakeFd < 0) {
        RecordErrno();
        return false;
    }
    brvx_event_queue* target = &queue;
    queue.window =
        CreateCallbackWindow([target](const Message& message) { target->post(message); },
                             [target](std::uint64_t count) { target->countLost(count); });
    return queue.window != nullptr;
}

WindowHandle NewCallbackWindow(brvx_event_callback callback, void* context) {
    JoinFinishedCallbackThreads();
    std::unique_ptr<CallbackWindow> window;
    try {
        window = std::make_unique<CallbackWindow>(callback, context);
    } catch (const std::bad_alloc&) {
        RecordError(ENOMEM);
        return nullptr;
    }
    // In the fork handlers' table before any post can reach it.
    RegisterQueue(&window->queue);
    bool started = AttachWindow(window->queue);
    if (started) {
        try {
            window->start();
        } catch (const std::system_error& error) {
            DestroyWindow(window->queue.window);
            RecordError(error.code().value() ? error.code().value() : EAGAIN);
            started = false;
        }
    }
    if (!started) {
        UnregisterQueue(&window->queue);
        return nullptr;
    }
    WindowHandle handle = window->queue.window;
    std::lock_guard lock(TheEventWindows().mutex);
    TheEventWindows().callbacks.emplace(handle, std::move(window));
    return handle;
}

bool FreeCallbackWindow(WindowHandle handle) {
    std::unique_ptr<CallbackWindow> window;
    {
        std::lock_guard lock(TheEventWindows().mutex);
        auto found = TheEventWindows().callbacks.find(handle);
        if (found == TheEventWindows().callbacks.end()) {
            return false;
        }
        window = std::move(found->second);
        TheEventWindows().callbacks.erase(found);
    }
    DestroyWindow(handle);  // no post reaches the queue after this
    UnregisterQueue(&window->queue);
    window->queue.stop();
    if (window->dispatcher.get_id() == std::this_thread::get_id()) {
        // Freed from its own callback: the thread ends when the callback returns.
        std::lock_guard lock(TheEventWindows().mutex);
        TheEventWindows().freedFromCallback.push_back(std::move(window));
        return true;
    }
    window->dispatcher.join();
    JoinFinishedCallbackThreads();
    return true;
}

}  // namespace brvx::platform::linux_impl
