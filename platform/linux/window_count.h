// Between the window table and the device-change watcher: the watcher follows the window count.
#pragma once

namespace brvx::platform::linux_impl {

int currentWindowCount();
// Called after windows were created or destroyed, outside the window table's lock.
void windowCountChanged();

// Around fork(): the watcher's lock is taken before the window table's. In the child, the window
// table is cleaned first, then the watcher follows the windows that are left.
void lockWatcherForFork();
void unlockWatcherAfterFork();
void restartWatcherInChild();
void lockWindowsForFork();
void unlockWindowsAfterFork();
void keepOwnWindowsInChild();

}  // namespace brvx::platform::linux_impl
