#include "brevonix/platform/window.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "brevonix/platform/device_change.h"
#include "brevonix/platform/fork.h"
#include "brevonix/platform/last_error.h"
#include "brevonix/platform/test_seams.h"
#include "device_watcher.h"

namespace brvx::platform {
namespace {

struct MessageQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Message> messages;

    void push(const Message& message) {
        {
            std::lock_guard lock(mutex);
            messages.push_back(message);
        }
        arrived.notify_one();
    }
    Message pop() {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [this] { return !messages.empty(); });
        Message message = messages.front();
        messages.pop_front();
        return message;
    }
};

struct WindowRecord {
    WindowProc procedure = nullptr;
    std::shared_ptr<MessageQueue> queue;         // ordinary windows
    std::function<void(const Message&)> onPost;  // callback windows
    LostHandler onLost;                          // callback windows that count lost messages
    // Held while the callback runs, so that no callback runs after DestroyWindow() returns.
    std::recursive_mutex callbackMutex;
    bool destroyed = false;
    void* userData = nullptr;
};

// The process's window table, one of the few process-wide objects of the platform layer. Handles
// are numbers that are never reused, so a stale handle can only ever miss.
struct WindowTable {
    std::mutex mutex;
    std::map<std::pair<std::string, ModuleHandle>, WindowProc> classes;
    std::map<std::uintptr_t, std::shared_ptr<WindowRecord>> windows;
    std::uintptr_t nextHandle = 0x10000;
    int failCreations = 0;

    // The device-change watcher runs while there are windows. It is started and stopped outside
    // `mutex`, since its thread posts through the table: `watcherMutex` orders those changes.
    std::mutex watcherMutex;
    std::unique_ptr<linux_impl::DeviceWatcher> watcher;

    // Device numbers whose removal was posted since their last arrival. Held while the change is
    // posted, so that the records of one device keep the order in which they were decided.
    std::mutex deviceChangeMutex;
    std::set<LParam> removalPosted;
};

// In a forked child: the windows of threads the child does not have. Kept and never used, nor
// destroyed at exit: their queues are also held by those threads' own storage, which nothing in
// the child can reach, so they stay reachable from here to the end.
std::vector<std::shared_ptr<WindowRecord>>& InheritedFromOtherThreads() {
    union Kept {
        Kept() : records() {}
        ~Kept() {}
        std::vector<std::shared_ptr<WindowRecord>> records;
    };
    static Kept kept;
    return kept.records;
}

// Never destroyed. exit() runs the destructors of static objects before the loader runs the
// library's unload, which stops the threads that still use the table (the service, event and
// watcher threads of a program that did not call brvx_done): a destroyed table would be used by
// them. Their windows are released by those threads themselves, so nothing is lost.
WindowTable& TheWindowTable() {
    union Kept {
        Kept() : table() {}
        ~Kept() {}
        WindowTable table;
    };
    static Kept kept;
    return kept.table;
}

// Called after windows were created or destroyed, outside the table's lock. The count is read
// again here, so that calls arriving out of order still end in the state the table is in now.
void FollowWindowCountLocked() {
    bool wanted;
    {
        std::lock_guard lock(TheWindowTable().mutex);
        wanted = !TheWindowTable().windows.empty();
    }
    if (wanted && !TheWindowTable().watcher)
        TheWindowTable().watcher = std::make_unique<linux_impl::DeviceWatcher>();
    if (!wanted && TheWindowTable().watcher) TheWindowTable().watcher.reset();
}

void FollowWindowCount() {
    std::lock_guard lock(TheWindowTable().watcherMutex);
    FollowWindowCountLocked();
}

// The table is never destroyed, but the watcher's thread runs in this library's code: it is
// stopped when the library is unloaded, after the device library's own unload has ended the
// threads of its windows.
__attribute__((destructor)) void StopWatcherAtUnload() {
    std::lock_guard lock(TheWindowTable().watcherMutex);
    TheWindowTable().watcher.reset();
}

std::shared_ptr<MessageQueue>& ThreadQueue() {
    thread_local std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
    return queue;
}

std::uintptr_t KeyOf(WindowHandle window) {
    return reinterpret_cast<std::uintptr_t>(window);
}

std::shared_ptr<WindowRecord> FindWindowEntry(WindowHandle window) {
    std::lock_guard lock(TheWindowTable().mutex);
    auto it = TheWindowTable().windows.find(KeyOf(window));
    if (it == TheWindowTable().windows.end()) {
        SetLastError(kErrorInvalidWindowHandle);
        return nullptr;
    }
    return it->second;
}

WindowHandle AddWindow(std::shared_ptr<WindowRecord> record) {
    std::uintptr_t handle;
    {
        std::lock_guard lock(TheWindowTable().mutex);
        if (TheWindowTable().failCreations > 0) {
            --TheWindowTable().failCreations;
            SetLastError(ENOMEM);
            return nullptr;
        }
        handle = TheWindowTable().nextHandle++;
        TheWindowTable().windows.emplace(handle, std::move(record));
    }
    FollowWindowCount();
    return reinterpret_cast<WindowHandle>(handle);
}

}  // namespace

bool RegisterWindowClass(const char* name, ModuleHandle module, WindowProc procedure) {
    std::lock_guard lock(TheWindowTable().mutex);
    if (!TheWindowTable()
             .classes.emplace(std::make_pair(std::string(name), module), procedure)
             .second) {
        SetLastError(kErrorClassAlreadyExists);
        return false;
    }
    return true;
}

bool WindowClassExists(const char* name, ModuleHandle module) {
    std::lock_guard lock(TheWindowTable().mutex);
    if (TheWindowTable().classes.count({std::string(name), module})) return true;
    SetLastError(kErrorClassDoesNotExist);
    return false;
}

WindowHandle CreateWindow(const char* className, ModuleHandle module) {
    auto record = std::make_shared<WindowRecord>();
    {
        std::lock_guard lock(TheWindowTable().mutex);
        auto it = TheWindowTable().classes.find({std::string(className), module});
        if (it == TheWindowTable().classes.end()) {
            SetLastError(kErrorClassDoesNotExist);
            return nullptr;
        }
        record->procedure = it->second;
    }
    record->queue = ThreadQueue();
    return AddWindow(std::move(record));
}

WindowHandle CreateCallbackWindow(std::function<void(const Message&)> onPost, LostHandler onLost) {
    auto record = std::make_shared<WindowRecord>();
    record->onPost = std::move(onPost);
    record->onLost = std::move(onLost);
    return AddWindow(std::move(record));
}

bool DestroyWindow(WindowHandle window) {
    std::shared_ptr<WindowRecord> record;
    {
        std::lock_guard lock(TheWindowTable().mutex);
        auto it = TheWindowTable().windows.find(KeyOf(window));
        if (it == TheWindowTable().windows.end()) {
            SetLastError(kErrorInvalidWindowHandle);
            return false;
        }
        record = std::move(it->second);
        TheWindowTable().windows.erase(it);
    }
    {
        std::lock_guard wait(record->callbackMutex);  // lets a running callback finish
        record->destroyed = true;
    }
    FollowWindowCount();
    return true;
}

bool IsWindow(WindowHandle window) {
    return FindWindowEntry(window) != nullptr;
}

bool SetWindowUserData(WindowHandle window, void* data) {
    auto record = FindWindowEntry(window);
    if (!record) return false;
    std::lock_guard lock(TheWindowTable().mutex);
    record->userData = data;
    return true;
}

void* WindowUserData(WindowHandle window) {
    auto record = FindWindowEntry(window);
    if (!record) return nullptr;
    std::lock_guard lock(TheWindowTable().mutex);
    return record->userData;
}

bool PostMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
    auto record = FindWindowEntry(window);
    if (!record) return false;
    Message posted{window, message, wParam, lParam};
    if (record->onPost) {
        std::lock_guard lock(record->callbackMutex);
        if (record->destroyed) {
            SetLastError(kErrorInvalidWindowHandle);
            return false;
        }
        record->onPost(posted);
    } else
        record->queue->push(posted);
    return true;
}

bool ReportLostMessages(WindowHandle window, std::uint64_t count) {
    auto record = FindWindowEntry(window);
    if (!record) return false;
    std::lock_guard lock(record->callbackMutex);  // none runs once DestroyWindow() returned
    if (record->onLost && !record->destroyed) record->onLost(count);
    return true;
}

int BroadcastMessage(std::uint32_t message, WParam wParam, LParam lParam) {
    std::vector<WindowHandle> windows;
    {
        std::lock_guard lock(TheWindowTable().mutex);
        for (const auto& entry : TheWindowTable().windows)
            windows.push_back(reinterpret_cast<WindowHandle>(entry.first));
    }
    int posted = 0;
    for (WindowHandle window : windows)
        if (PostMessage(window, message, wParam, lParam)) ++posted;
    return posted;
}

int PostDeviceChange(WParam kind, LParam device) {
    std::lock_guard lock(TheWindowTable().deviceChangeMutex);
    std::set<LParam>& removed = TheWindowTable().removalPosted;
    if (kind == DBT_DEVICEREMOVECOMPLETE && !removed.insert(device).second) return 0;
    if (kind == DBT_DEVICEARRIVAL) removed.erase(device);
    return BroadcastMessage(WM_DEVICECHANGE, kind, device);
}

int GetMessage(Message& message) {
    message = ThreadQueue()->pop();
    return message.message == WM_QUIT ? 0 : 1;
}

LResult DispatchMessage(const Message& message) {
    auto record = FindWindowEntry(message.window);
    if (!record || !record->procedure) return 0;
    return record->procedure(message.window, message.message, message.wParam, message.lParam);
}

LResult DefaultWindowProc(WindowHandle, std::uint32_t, WParam, LParam) {
    return 0;
}

LResult SendMessage(WindowHandle window, std::uint32_t message, WParam wParam, LParam lParam) {
    return DispatchMessage(Message{window, message, wParam, lParam});
}

void FailWindowCreationsForTesting(int count) {
    std::lock_guard lock(TheWindowTable().mutex);
    TheWindowTable().failCreations = count;
}

bool DeviceWatcherRunning() {
    std::lock_guard lock(TheWindowTable().watcherMutex);
    return TheWindowTable().watcher != nullptr;
}

namespace {

// Around fork(): the watcher's lock is taken before the table's, and the forking thread's own
// queue stays whole in the child.
void LockWindowsForFork() {
    TheWindowTable().watcherMutex.lock();
    TheWindowTable().mutex.lock();
    ThreadQueue()->mutex.lock();
}

void UnlockWindowsInParent() {
    ThreadQueue()->mutex.unlock();
    TheWindowTable().mutex.unlock();
    TheWindowTable().watcherMutex.unlock();
}

// The child has only the forking thread: windows whose messages another thread would have read
// are gone, and callback windows stay. A callback that ran in another thread at the fork will
// never finish in the child, so its lock starts afresh. Then the watcher follows the windows left.
void ResetWindowsInChild() {
    const auto& ownQueue = ThreadQueue();
    std::erase_if(TheWindowTable().windows, [&](const auto& entry) {
        const auto& record = entry.second;
        bool otherThreads = record->queue && record->queue != ownQueue;
        if (otherThreads) InheritedFromOtherThreads().push_back(record);
        return otherThreads;
    });
    for (auto& entry : TheWindowTable().windows)
        ::new (&entry.second->callbackMutex) std::recursive_mutex;
    ThreadQueue()->mutex.unlock();
    TheWindowTable().mutex.unlock();
    if (TheWindowTable().watcher) TheWindowTable().watcher->forgetThreadAfterFork();
    TheWindowTable().watcher.reset();
    FollowWindowCountLocked();
    TheWindowTable().watcherMutex.unlock();
}

// Registered once, when the platform library is loaded.
[[maybe_unused]] const bool forkHandlersAdded = [] {
    AddForkHandlers({&LockWindowsForFork, &UnlockWindowsInParent, &ResetWindowsInChild});
    return true;
}();

}  // namespace

}  // namespace brvx::platform
