// The wake-ups of a unit's acceptance timer: a timer descriptor armed for the next acceptance on
// the monotonic clock, and a wake descriptor for what changes it (an input change, a command, the
// stop). The thread sleeps in the kernel until shortly before the acceptance is due and waits out
// the last stretch on the clock, since a sleeping thread wakes tens of microseconds late.
#pragma once

#include <cstdint>
#include <optional>

namespace brvx::sim {

class AcceptanceTimer {
  public:
    // How long before its due time the waiting thread is woken to wait out the rest on the clock.
    static constexpr std::uint64_t kActiveWaitMicros = 200;

    AcceptanceTimer();
    ~AcceptanceTimer();
    AcceptanceTimer(const AcceptanceTimer&) = delete;
    AcceptanceTimer& operator=(const AcceptanceTimer&) = delete;

    // False when the descriptors could not be had.
    bool valid() const { return timerFd_ >= 0 && wakeFd_ >= 0; }
    // Ends the current or the next wait early. Safe from any thread.
    void wake();
    // Returns once the monotonic clock has reached dueMicros (never before), or when woken. With
    // no time given, only when woken.
    void wait(std::optional<std::uint64_t> dueMicros);

  private:
    void drainWakes();
    // Sets the timer descriptor to expire at untilMicros on the monotonic clock.
    bool arm(std::uint64_t untilMicros);

    int timerFd_ = -1;
    int wakeFd_ = -1;
};

}  // namespace brvx::sim
