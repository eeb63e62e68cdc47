// What makes a unit notify its openers: the trigger's gains signal the connection's notice
// descriptor, and a timer makes the filter accept a change when its time comes due rather than
// when somebody next asks the unit.
#include <chrono>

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
    if (model.nextAcceptanceMicros()) timerWake_.notify_one();
}

// Sleeps until the earliest pending acceptance and brings the model up to it; with nothing
// pending, until woken (an input change, a command, the stop).
void ServedUnit::runTimer() {
    std::unique_lock lock(mutex);
    while (!stopping_) {
        model.catchUp();
        auto due = model.nextAcceptanceMicros();
        if (!due) {
            timerWake_.wait(lock);
            continue;
        }
        // catchUp() accepted everything due by now, so the time is still ahead.
        std::uint64_t now = clock_.nowMicros();
        std::uint64_t wait = *due > now ? *due - now : 1;
        timerWake_.wait_for(lock, std::chrono::microseconds(wait));
    }
}

}  // namespace brvx::sim
