#include "brevonix/platform/device_change.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "brevonix/platform/fork.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/protocol/names.h"
#include "window_count.h"

namespace brvx::platform {
namespace {

constexpr std::string_view kDeviceFilePrefix = protocol::kDeviceFileName;

// The device number a device file's name ends in, or -1.
LParam deviceNumberIn(std::string_view name) {
    std::string_view digits = name.substr(kDeviceFilePrefix.size());
    if (digits.empty() || digits.size() > 2) return -1;
    LParam number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

class Watcher {
  public:
    Watcher() {
        wake_ = eventfd(0, EFD_CLOEXEC);
        inotify_ = inotify_init1(IN_CLOEXEC);
        if (auto dir = objectNamespace(); dir && inotify_ >= 0)
            inotify_add_watch(inotify_, dir->c_str(),
                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
        thread_ = std::thread([this] { run(); });
    }
    ~Watcher() {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            (void)!write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (inotify_ >= 0) close(inotify_);
        close(wake_);
    }
    // In a forked child, whose copy of the watcher has no thread.
    void forgetThreadAfterFork() { ::new (&thread_) std::thread(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

  private:
    void run() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
            if (poll(fds, inotify_ >= 0 ? 2 : 1, -1) < 0) continue;
            if (fds[0].revents & POLLIN) return;
            ssize_t got = read(inotify_, buffer, sizeof buffer);
            for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= got;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
                offset += ssize_t(sizeof(inotify_event) + event->len);
                std::string_view name(event->len ? event->name : "");
                if (!name.starts_with(kDeviceFilePrefix)) continue;
                bool arrived = event->mask & (IN_CREATE | IN_MOVED_TO);
                broadcastMessage(WM_DEVICECHANGE,
                                 arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                                 deviceNumberIn(name));
            }
        }
    }

    int wake_ = -1;
    int inotify_ = -1;
    std::thread thread_;
};

std::mutex watcherMutex;
std::unique_ptr<Watcher> watcher;

void followWindowCount() {
    // The count is read again here, so that calls arriving out of order still end in the state
    // the window table is in now.
    bool wanted = linux_impl::currentWindowCount() > 0;
    if (wanted && !watcher) watcher = std::make_unique<Watcher>();
    if (!wanted && watcher) watcher.reset();
}

void prepareFork() {
    linux_impl::lockWatcherForFork();
    linux_impl::lockWindowsForFork();
}

void afterForkInParent() {
    linux_impl::unlockWindowsAfterFork();
    linux_impl::unlockWatcherAfterFork();
}

void afterForkInChild() {
    linux_impl::keepOwnWindowsInChild();
    linux_impl::unlockWindowsAfterFork();
    linux_impl::restartWatcherInChild();
    linux_impl::unlockWatcherAfterFork();
}

// Registered once, when the platform library is loaded.
[[maybe_unused]] const bool forkHandlersAdded = [] {
    addForkHandlers({&prepareFork, &afterForkInParent, &afterForkInChild});
    return true;
}();

}  // namespace

namespace linux_impl {

void windowCountChanged() {
    std::lock_guard lock(watcherMutex);
    followWindowCount();
}

void lockWatcherForFork() {
    watcherMutex.lock();
}

void unlockWatcherAfterFork() {
    watcherMutex.unlock();
}

void restartWatcherInChild() {
    if (watcher) watcher->forgetThreadAfterFork();
    watcher.reset();
    followWindowCount();
}

}  // namespace linux_impl

int raiseDeviceChange(WParam eventType) {
    return broadcastMessage(WM_DEVICECHANGE, eventType, 0);
}

bool deviceWatcherRunning() {
    std::lock_guard lock(watcherMutex);
    return watcher != nullptr;
}

}  // namespace brvx::platform
