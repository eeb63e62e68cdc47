#include "brevonix/platform/event.h"

#include <chrono>
#include <new>

namespace brvx::platform {

void AutoResetEvent::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    changed_.notify_one();
}

void AutoResetEvent::resetAfterFork() {
    // The old objects are not destroyed: destroying a condition variable with a waiter that only
    // the parent has would wait for ever.
    ::new (&mutex_) std::mutex;
    ::new (&changed_) std::condition_variable;
    signalled_ = false;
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
