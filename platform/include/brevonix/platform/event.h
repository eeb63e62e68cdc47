// An event that resets itself when a waiter takes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "brevonix/platform/export.h"

namespace brvx::platform {

class BRVX_PLATFORM_API AutoResetEvent {
  public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

    void set();
    // True when the event was signalled (and is now reset), false on time-out.
    bool wait(std::uint32_t timeoutMs);
    // In a forked child: starts afresh, unsignalled. A parent's thread may have been waiting at
    // the fork, and the child must neither wait for it nor tear down state it left behind.
    void resetAfterFork();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
};

}  // namespace brvx::platform
