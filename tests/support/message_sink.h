// Collects the messages posted to a callback window, for tests. Device-change notices, which every
// top-level window receives, are left out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "brevonix/platform/window.h"

namespace brvx::test {

// Gathers what a callback window receives so that a test thread can wait for it. The window's
// callback appends to messages_ under mutex_ and then signals arrived_, on which waitFor() sleeps.
class MessageSink {
  public:
    MessageSink()
        : window_(platform::CreateCallbackWindow([this](const platform::Message& message) {
              if (message.message == platform::WM_DEVICECHANGE) return;
              {
                  // The lock ends with this inner block, so a woken waiter does not find mutex_
                  // still held by the notifier.
                  std::lock_guard lock(mutex_);
                  messages_.push_back(message);
              }
              arrived_.notify_all();
          })) {}
    ~MessageSink() { platform::DestroyWindow(window_); }
    MessageSink(const MessageSink&) = delete;
    MessageSink& operator=(const MessageSink&) = delete;

    platform::WindowHandle window() const { return window_; }
    std::vector<platform::Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    // The count runs from construction, since nothing removes messages: after two have arrived,
    // waitFor(2) returns at once, and waiting for one more takes waitFor(3).
    bool waitFor(std::size_t n, int timeoutMs = 30000) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return messages_.size() >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<platform::Message> messages_;
    // Declared last so that the mutex, condition variable and vector already exist when the
    // constructor creates the window whose callback uses them.
    platform::WindowHandle window_;
};

}  // namespace brvx::test
