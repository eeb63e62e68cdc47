/*
 * Turns changes in a directory into posted device messages. The constructor sets up an eventfd and
 * an inotify watch, then starts a thread that sleeps in poll on both; each matching file name
 * becomes one PostDeviceChange call. The destructor writes the eventfd to end that thread.
 */
#include "device_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "brevonix/platform/device_change.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/protocol/names.h"

namespace brvx::platform {
namespace {

constexpr std::string_view kDeviceFilePrefix = protocol::kDeviceFileName;

// The device number a device file's name ends in, or -1.
LParam DeviceNumberIn(std::string_view name) {
    std::string_view digits = name.substr(kDeviceFilePrefix.size());
    // "07" gives 0 * 10 + 7 = 7, while "123" and "1x" give -1.
    if (digits.empty() || digits.size() > 2) return -1;
    LParam number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

}  // namespace

namespace linux_impl {

DeviceWatcher::DeviceWatcher() {
    wake_ = eventfd(0, EFD_CLOEXEC);
    inotify_ = inotify_init1(IN_CLOEXEC);
    if (auto dir = ObjectNamespace(); dir && inotify_ >= 0)
        inotify_add_watch(inotify_, dir->c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    thread_ = std::thread([this] { run(); });
}

DeviceWatcher::~DeviceWatcher() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        // Joined before the closes, so run() never polls a closed descriptor.
        thread_.join();
    }
    if (inotify_ >= 0) close(inotify_);
    close(wake_);
}

// Builds an empty thread over the old one without destroying it, since destroying a joinable
// std::thread calls std::terminate; the destructor then has nothing to join.
void DeviceWatcher::forgetThreadAfterFork() {
    ::new (&thread_) std::thread();
}

void DeviceWatcher::run() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        if (poll(fds, inotify_ >= 0 ? 2 : 1, -1) < 0) continue;
        if (fds[0].revents & POLLIN) return;
        ssize_t got = read(inotify_, buffer, sizeof buffer);
        // One read may return several events of varying length; a failed one leaves got at -1 and
        // the loop is skipped.
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= got;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event) + event->len);
            std::string_view name(event->len ? event->name : "");
            if (!name.starts_with(kDeviceFilePrefix)) continue;
            bool arrived = event->mask & (IN_CREATE | IN_MOVED_TO);
            PostDeviceChange(arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                             DeviceNumberIn(name));
        }
    }
}

}  // namespace linux_impl

}  // namespace brvx::platform
