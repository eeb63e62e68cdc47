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

MonitoredUnit::MonitoredUnit(std::uint16_t device) : queue_(brvx_event_queue_new(kQueueCapacity)) {
    if (!queue_) throw CommandError(kExitUnitError, "cannot set up the event queue");
    unit_ = std::make_unique<Unit>(device, brvx_event_queue_window(queue_.get()), kTriggerMessage);
    view_.device = device;
    unit_->check("BrvxGetDirections",
                 [&] { return BrvxGetDirections(device, &originalDirections_); });
    view_.directions = originalDirections_;
    try {
        for (unsigned port = 0; port < kPortCount; ++port) {
            unit_->check("BrvxInPort",
                         [&] { return BrvxInPort(device, port, &view_.ports[port]); });
            originalLatches_[port] = view_.ports[port];
            if (view_.directions >> port & 1) watchInput(port);
        }
    } catch (...) {
        restore();  // the trigger conditions set so far
        throw;
    }
    std::uint8_t status = 0;
    if (BrvxGetWdtStatus(device, &status)) view_.watchdog = status;
}

MonitoredUnit::~MonitoredUnit() {
    restore();
}

void MonitoredUnit::restore() {
    std::uint16_t device = view_.device;
    BrvxTrgCond none{BRVX_TRG_NON, 0, 0};
    for (unsigned port = 0; port < kPortCount; ++port)
        if (triggerSet_[port]) BrvxSetTrgCond(device, port, &none);
    if (view_.directions != originalDirections_) BrvxSetDirections(device, originalDirections_);
    // An output's latch can be put back; an input's could not be read, so it is left.
    for (unsigned port = 0; port < kPortCount; ++port)
        if (written_[port] && !(originalDirections_ >> port & 1))
            BrvxOutPort(device, port, originalLatches_[port]);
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
    if (was == value && !hit) return;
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
            if (e.message != kTriggerMessage || e.wparam >= kPortCount) continue;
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
    if (!BrvxGetDirections(device, &directions)) {
        view_.gone = true;
        return;
    }
    view_.directions = directions;
    std::uint64_t now = MonotonicNs();
    for (unsigned port = 0; port < kPortCount; ++port) {
        std::uint8_t value = 0;
        if (BrvxInPort(device, port, &value)) noteByte(port, value, false, now, changes);
    }
    std::uint8_t status = 0;
    std::optional<std::uint8_t> watchdog;
    if (BrvxGetWdtStatus(device, &status)) watchdog = status;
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
    if (!BrvxOutPort(view_.device, port, value)) return failed("BrvxOutPort");
    written_[port] = true;
    std::vector<Change> ignored;
    noteByte(port, value, false, MonotonicNs(), ignored);
    return "";
}

std::string MonitoredUnit::flipDirection(unsigned port) {
    std::uint32_t directions = view_.directions ^ (1u << port);
    if (!BrvxSetDirections(view_.device, directions)) return failed("BrvxSetDirections");
    view_.directions = directions;
    bool input = directions >> port & 1;
    if (input && !triggerSet_[port]) {
        BrvxTrgCond alt{BRVX_TRG_ALT, 0xFF, 0x00};
        if (!BrvxSetTrgCond(view_.device, port, &alt)) return failed("BrvxSetTrgCond");
        triggerSet_[port] = true;
    }
    std::uint8_t value = 0;
    if (BrvxInPort(view_.device, port, &value)) view_.ports[port] = value;
    return PortName(port) + " is now an " + (input ? "input" : "output");
}

}  // namespace brvx::cli
