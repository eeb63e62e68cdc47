#include "brevonix/platform/thread.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "errno_error.h"

namespace brvx::platform {

std::uint32_t CurrentThreadId() {
    return static_cast<std::uint32_t>(gettid());
}

std::unique_ptr<Thread> Thread::start(std::function<void()> body) {
    std::unique_ptr<Thread> thread(new Thread());
    Thread* self = thread.get();
    try {
        self->thread_ = std::thread([self, body = std::move(body)]() mutable {
            self->id_.store(CurrentThreadId());
            self->id_.notify_all();
            body();
        });
    } catch (const std::system_error& error) {
        linux_impl::RecordError(error.code().value() ? error.code().value() : EAGAIN);
        return nullptr;
    }
    self->id_.wait(0);  // so that id() is valid as soon as start() returns
    return thread;
}

Thread::~Thread() {
    join();
}

void Thread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Thread::forgetAfterFork() {
    // Not detached: the parent may be joining the same thread, and the child's copy of its state
    // is not ours to change. A fresh empty handle takes the old one's place.
    ::new (&thread_) std::thread();
}

}  // namespace brvx::platform
