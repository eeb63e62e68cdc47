// Between the window table and the device-change watcher: the watcher follows the window count.
#pragma once

namespace brvx::platform::linux_impl {

int currentWindowCount();
// Called after windows were created or destroyed, outside the window table's lock.
void windowCountChanged();

}  // namespace brvx::platform::linux_impl
