#include "brevonix/platform/event.h"

#include <chrono>

namespace brvx::platform {

void AutoResetEvent::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    changed_.notify_one();
}

bool AutoResetEvent::wait(std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    auto isSignalled = [this] { return signalled_; };
    if (timeoutMs == kInfinite) {
        changed_.wait(lock, isSignalled);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSignalled)) {
        return false;
    }
    signalled_ = false;
    return true;
}

}  // namespace brvx::platform
