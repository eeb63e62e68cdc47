#include "acceptance_timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "brevonix/platform/clock.h"

namespace brvx::sim {

AcceptanceTimer::AcceptanceTimer()
    : timerFd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AcceptanceTimer::~AcceptanceTimer() {
    for (int fd : {timerFd_, wakeFd_})
        if (fd >= 0) ::close(fd);
}

void AcceptanceTimer::wake() {
    const std::uint64_t one = 1;
    // A full counter (nobody waited yet) still wakes the next wait.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void AcceptanceTimer::drainWakes() {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(wakeFd_, &count, sizeof count);
}

bool AcceptanceTimer::arm(std::uint64_t untilMicros) {
    // Arming again also clears an expiry that a wake-up left unread.
    itimerspec until{{0, 0},
                     {static_cast<time_t>(untilMicros / 1000000),
                      static_cast<long>(untilMicros % 1000000) * 1000}};
    return timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &until, nullptr) == 0;
}

void AcceptanceTimer::wait(std::optional<std::uint64_t> dueMicros) {
    pollfd waits[2] = {{wakeFd_, POLLIN, 0}, {timerFd_, POLLIN, 0}};
    nfds_t count = 1;
    int timeoutMs = -1;
    const std::uint64_t now = platform::MonotonicMicros();
    if (dueMicros && *dueMicros <= now + kActiveWaitMicros) {
        count = 0;  // due within the active stretch: no sleep at all
    } else if (dueMicros) {
        std::uint64_t sleepUntil = *dueMicros - kActiveWaitMicros;
        if (arm(sleepUntil))
            count = 2;
        else  // should the timer refuse, a time-out in whole milliseconds
            timeoutMs = static_cast<int>((sleepUntil - now) / 1000);
    }
    if (count > 0) {
        if (poll(waits, count, timeoutMs) < 0) return;  // a signal: the caller looks again
        if (waits[0].revents) {
            drainWakes();
            return;
        }
        std::uint64_t expiries = 0;
        if (waits[1].revents) {
            [[maybe_unused]] ssize_t got = ::read(timerFd_, &expiries, sizeof expiries);
        }
    }
    if (!dueMicros) return;
    // The last stretch on the clock, short enough not to hold up a wake for long.
    while (platform::MonotonicMicros() < *dueMicros) {
    }
}

}  // namespace brvx::sim
