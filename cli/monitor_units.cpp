#include "monitor_units.h"

namespace brvx::cli {
namespace {

constexpr std::uint32_t kTriggerMessage = BRVX_TRIGGER_MESSAGE;
constexpr std::uint32_t kQueueCapacity = 4096;

}  // namespace

std::string WatchdogText(std::uint8_t status) {
    if (status & BRVX_WDT_TIMED_OUT) return "timed out";
    if (status & BRVX_WDT_RUNNING) return "running";
    return "off";
}

MonitoredUnit::MonitoredUnit(std::uint16_t device, std::optional<FilterSetting> filter)
    : queue_(brvx_event_queue_new(kQueueCapacity)) {
    if (!queue_) throw CommandError(kExitUnitError, "cannot set up the event queue");
    unit_ = std::make_unique<Unit>(device, brvx_event_queue_window(queue_.get()), kTriggerMessage);
    view_.device = device;
    unit_->check("BrvxGetDirections", [&] { return BrvxGetDirections(device, &view_.directions); });
    directions_ = DirectionClaim(view_.directions);
    try {
        if (filter) filter_.emplace(device, *filter);
        for (unsigned port = 0; port < kPortCount; ++port) {
            unit_->check("BrvxInPort",
                         [&] { return BrvxInPort(device, port, &view_.ports[port]); });
            originalLatches_[port] = view_.ports[port];
            latchKnown_[port] = !(view_.directions >> port & 1);
            if (latchKnown_[port]) continue;
            watchInput(port);
        }
    } catch (...) {
        noteFailure();
        restore();  // the trigger conditions set so far
        throw;
    }
    std::uint8_t status = 0;
    if (BrvxGetWdtStatus(device, &status)) view_.watchdog = status;
}

namespace {
bool leftOpen = false;
}  // namespace

MonitoredUnit::~MonitoredUnit() {
    restore();
    if (!view_.gone) return;
    // Closing a unit whose driver no longer answers waits for the call its event thread has in
    // flight and then for the close itself, a time-out each. The process ends next instead, and
    // the system closes the unit's connection as it would for a program killed.
    static_cast<void>(unit_.release());
    static_cast<void>(queue_.release());  // the event thread may still write into it
    leftOpen = true;
}

bool MonitoredUnit::LeftOpen() {
    return leftOpen;
}

void MonitoredUnit::noteFailure() {
    std::int32_t code = FailureCode(view_.device);
    if (code == BRVX_SYSTEM_ERROR || code == BRVX_INVALID_DEVICE) view_.gone = true;
}

// The latches written, put back while their ports are outputs, and only where they still hold
// what the monitor wrote. An input made an output here had its latch read back first, so it is
// put back too.
void MonitoredUnit::putBackLatches(std::uint32_t directions) {
    std::uint16_t device = view_.device;
    for (unsigned port = 0; port < kPortCount; ++port) {
        if (!written_[port] || !latchKnown_[port] || (directions >> port & 1)) continue;
        written_[port] = false;
        std::uint8_t now = 0;
        if (call([&] { return BrvxInPort(device, port, &now); }) && now == lastWritten_[port])
            call([&] { return BrvxOutPort(device, port, originalLatches_[port]); });
    }
}

void MonitoredUnit::restore() {
    std::uint16_t device = view_.device;
    BrvxTrgCond none{BRVX_TRG_NON, 0, 0};
    for (unsigned port = 0; port < kPortCount; ++port)
        if (triggerSet_[port]) call([&] { return BrvxSetTrgCond(device, port, &none); });
    // Latches of the ports that are outputs now first, then the directions, then the latches of
    // the ports that are outputs again.
    std::uint32_t now = 0;
    if (!call([&] { return BrvxGetDirections(device, &now); })) return;
    putBackLatches(now);
    std::uint32_t wanted = directions_.restored(now);
    if (wanted != now && call([&] { return BrvxSetDirections(device, wanted); })) now = wanted;
    view_.directions = now;
    putBackLatches(now);
    if (filter_) call([&] { return filter_->putBack(); });
}

int MonitoredUnit::queueFd() const {
    return brvx_event_queue_fd(queue_.get());
}

void MonitoredUnit::watchInput(unsigned port) {
    BrvxTrgCond alt{BRVX_TRG_ALT, 0xFF, 0x00};
    triggerSet_[port] = true;
    unit_->check("BrvxSetTrgCond", [&] { return BrvxSetTrgCond(view_.device, port, &alt); });
}

void MonitoredUnit::noteByte(unsigned port, std::uint8_t value, bool hit, std::uint64_t timeNs,
                             std::vector<Change>& changes) {
    std::uint8_t was = view_.ports[port];
    if (hit) {
        ++view_.hits[port];
        view_.lastHitNs[port] = timeNs;
    }
    // A change is told once: an event for a value the poll has read already is only counted.
    if (was == value) return;
    view_.ports[port] = value;
    changes.push_back({view_.device,
                       PortName(port) + " " + Hex(value) + " (was " + Hex(was) + ")" +
                           (hit ? ", hit " + std::to_string(view_.hits[port]) : ""),
                       timeNs});
}

void MonitoredUnit::takeEvents(std::vector<Change>& changes) {
    brvx_event events[64];
    int n;
    while ((n = brvx_event_queue_read(queue_.get(), events, 64, 0)) > 0) {
        for (int i = 0; i < n; ++i) {
            const brvx_event& e = events[i];
            if (e.message == BRVX_EVENT_DEVICE_CHANGE) {
                if (e.wparam == BRVX_EVENT_DEVICE_REMOVAL && e.lparam == view_.device)
                    view_.gone = true;
                continue;
            }
            // Only the ports the monitor watches: a hit flagged on another is not its own.
            if (e.message != kTriggerMessage || e.wparam >= kPortCount || !triggerSet_[e.wparam])
                continue;
            noteByte(static_cast<unsigned>(e.wparam), static_cast<std::uint8_t>(e.lparam), true,
                     e.timestamp_ns, changes);
        }
        if (n < 64) break;
    }
    std::uint64_t lost = brvx_event_queue_lost(queue_.get());
    if (lost != view_.lost)
        changes.push_back(
            {view_.device, "lost " + std::to_string(lost - view_.lost) + " events", MonotonicNs()});
    view_.lost = lost;
}

void MonitoredUnit::poll(std::vector<Change>& changes) {
    std::uint16_t device = view_.device;
    std::uint32_t directions = 0;
    if (!call([&] { return BrvxGetDirections(device, &directions); })) return;
    view_.directions = directions;
    std::uint64_t now = MonotonicNs();
    for (unsigned port = 0; port < kPortCount; ++port) {
        std::uint8_t value = 0;
        if (call([&] { return BrvxInPort(device, port, &value); }))
            noteByte(port, value, false, now, changes);
        if (view_.gone) return;
    }
    std::uint8_t status = 0;
    std::optional<std::uint8_t> watchdog;
    if (call([&] { return BrvxGetWdtStatus(device, &status); })) watchdog = status;
    if (watchdog && watchdog != view_.watchdog)
        changes.push_back({device, "watchdog " + WatchdogText(*watchdog), now});
    view_.watchdog = watchdog;
}

void MonitoredUnit::setOpeners(const std::vector<UnitOpener>* openers) {
    view_.openersKnown = openers != nullptr;
    view_.openers = openers ? *openers : std::vector<UnitOpener>{};
}

std::string MonitoredUnit::failed(const char* call) const {
    return std::string(call) + " failed: error " + std::to_string(FailureCode(view_.device));
}

std::string MonitoredUnit::togglePin(unsigned port, unsigned bit) {
    auto value = static_cast<std::uint8_t>(view_.ports[port] ^ (1u << bit));
    std::string pin = PortName(port) + std::to_string(bit);
    if (view_.directions >> port & 1)
        return pin + " is an input: press d to make " + PortName(port) + " an output";
    std::string said = writePort(port, value);
    return said.empty() ? pin + " set to " + std::to_string(value >> bit & 1) : said;
}

std::string MonitoredUnit::writePort(unsigned port, std::uint8_t value) {
    if (view_.directions >> port & 1)
        return PortName(port) + " is an input: press d to make it an output";
    if (!call([&] { return BrvxOutPort(view_.device, port, value); })) return failed("BrvxOutPort");
    written_[port] = true;
    lastWritten_[port] = value;
    std::vector<Change> ignored;
    noteByte(port, value, false, MonotonicNs(), ignored);
    return "";
}

std::string MonitoredUnit::flipDirection(unsigned port) {
    std::uint16_t device = view_.device;
    std::uint32_t directions = view_.directions ^ (1u << port);
    bool input = directions >> port & 1;
    // An input of the unit's made an output here and written gets its latch back before it is
    // an input again, as it would drive the written value when next made an output.
    if (input && written_[port] && latchKnown_[port] && (directions_.found() >> port & 1) &&
        call([&] { return BrvxOutPort(device, port, originalLatches_[port]); }))
        written_[port] = false;
    if (!call([&] { return BrvxSetDirections(device, directions); }))
        return failed("BrvxSetDirections");
    view_.directions = directions;
    directions_.left(directions);
    if (input && !triggerSet_[port]) {
        BrvxTrgCond alt{BRVX_TRG_ALT, 0xFF, 0x00};
        if (!call([&] { return BrvxSetTrgCond(device, port, &alt); }))
            return failed("BrvxSetTrgCond");
        triggerSet_[port] = true;
    }
    std::uint8_t value = 0;
    if (call([&] { return BrvxInPort(device, port, &value); })) {
        view_.ports[port] = value;
        // Now an output, the port reads back its latch: the one to put back at the end.
        if (!input && !latchKnown_[port]) {
            originalLatches_[port] = value;
            latchKnown_[port] = true;
        }
    }
    return PortName(port) + " is now an " + (input ? "input" : "output");
}

}  // namespace brvx::cli
