// What makes a unit notify its openers: the trigger's gains signal the connection's notice
// descriptor, and a timer makes the filter accept a change when its time comes due rather than
// when somebody next asks the unit.
#include "brevonix/platform/clock.h"
#include "served_unit.h"

namespace brvx::sim {

ServedUnit::ServedUnit(unsigned device, const SimClock& clock)
    : number(device), model(device, clock), clock_(clock) {
    // The model calls this under mutex, which also guards the descriptors.
    model.setNoticeListener([this](unsigned connection) { notices.signal(connection); });
}

void ServedUnit::driveInput(unsigned port, std::uint8_t value) {
    model.driveInput(port, value);
    wakeTimerIfPending();
}

// Only a change the filter holds back gives the timer something to wait for: an exchange that
// leaves none pending costs no wake-up.
void ServedUnit::wakeTimerIfPending() {
    if (model.nextAcceptanceMicros()) acceptance_.wake();
}

// Sleeps until the earliest pending acceptance and brings the model up to it; with nothing
// pending, until woken (an input change, a command, the stop). The wait itself is made without
// the lock, so exchanges go on meanwhile; a wake that comes before it ends it at once.
void ServedUnit::runTimer() {
    std::unique_lock lock(mutex);
    while (!stopping_) {
        model.catchUp();
        std::optional<std::uint64_t> dueMicros;
        if (auto due = model.nextAcceptanceMicros()) {
            // catchUp() accepted everything due by now, so the time is still ahead. The unit's
            // clock is read first: the monotonic time of the acceptance is then never early.
            std::uint64_t now = clock_.nowMicros();
            dueMicros = platform::MonotonicMicros() + (*due > now ? *due - now : 1);
        }
        lock.unlock();
        acceptance_.wait(dueMicros);
        lock.lock();
    }
}

}  // namespace brvx::sim
