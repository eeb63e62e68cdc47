// Watches the namespace directory on a thread of its own and posts WM_DEVICECHANGE to every
// window whenever a device file comes or goes. The window table runs one while there are windows.
#pragma once

#include <thread>

namespace brvx::platform::linux_impl {

class DeviceWatcher {
  public:
    DeviceWatcher();
    ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

    // In a forked child, whose copy of the watcher has no thread.
    void forgetThreadAfterFork();

  private:
    void run();

    int wake_ = -1;
    int inotify_ = -1;
    std::thread thread_;
};

}  // namespace brvx::platform::linux_impl
