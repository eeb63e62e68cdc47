// A joinable thread with the platform's thread identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "brevonix/platform/export.h"

namespace brvx::platform {

class BRVX_PLATFORM_API Thread {
  public:
    // Null when the thread could not be started (reason in LastError()).
    static std::unique_ptr<Thread> start(std::function<void()> body);

    ~Thread();  // joins a thread that was not joined yet
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    std::uint32_t id() const { return id_.load(); }
    // Waits for the thread to end; from the thread itself, does nothing.
    void join();
    // In a forked child, which has none of its parent's other threads: lets go of the thread
    // without waiting for it.
    void forgetAfterFork();

  private:
    Thread() = default;
    std::thread thread_;
    std::atomic<std::uint32_t> id_{0};
};

// The calling thread's identifier.
BRVX_PLATFORM_API std::uint32_t CurrentThreadId();

}  // namespace brvx::platform
