// The units a monitor shows: each opened with an event queue of its own, its input ports
// watched, its state kept up to date, and what the monitor changed on it put back at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "openers.h"
#include "unit.h"
#include "values.h"
#include "watch_session.h"

namespace brvx::cli {

// What the monitor knows of one unit.
struct UnitView {
    std::uint16_t device = 0;
    std::uint32_t directions = 0;  // bit n set: port n is an input
    std::uint8_t ports[kPortCount] = {};
    long hits[kPortCount] = {};
    std::uint64_t lastHitNs[kPortCount] = {};  // monotonic; 0: none yet
    std::optional<std::uint8_t> watchdog;      // status byte; empty when it could not be read
    std::vector<UnitOpener> openers;
    bool openersKnown = false;
    std::uint64_t lost = 0;
    bool gone = false;
};

// One change the monitor saw, for the line-per-change output.
struct Change {
    std::uint16_t device;
    std::string text;  // "PA 0x5A (was 0x00), hit" or "watchdog running"
    std::uint64_t timeNs;
};

// "off", "running" or "timed out", from the watchdog's status byte.
std::string WatchdogText(std::uint8_t status);

class MonitoredUnit {
  public:
    // Opens the unit and watches its input ports (ALT on every bit).
    explicit MonitoredUnit(std::uint16_t device);
    // Puts back the trigger conditions (to NON), the directions and the outputs it wrote.
    ~MonitoredUnit();
    MonitoredUnit(const MonitoredUnit&) = delete;
    MonitoredUnit& operator=(const MonitoredUnit&) = delete;

    const UnitView& view() const { return view_; }
    int queueFd() const;
    // Reads the waiting events into the view; appends what changed.
    void takeEvents(std::vector<Change>& changes);
    // Reads the ports and the watchdog; appends what changed. Marks the unit gone when it no
    // longer answers.
    void poll(std::vector<Change>& changes);
    void setOpeners(const std::vector<UnitOpener>* openers);

    // The keys' actions; each returns what to tell the user.
    std::string togglePin(unsigned port, unsigned bit);
    std::string writePort(unsigned port, std::uint8_t value);
    std::string flipDirection(unsigned port);

  private:
    void restore();
    void watchInput(unsigned port);
    void noteByte(unsigned port, std::uint8_t value, bool hit, std::uint64_t timeNs,
                  std::vector<Change>& changes);
    std::string failed(const char* call) const;

    std::unique_ptr<brvx_event_queue, QueueDeleter> queue_;
    std::unique_ptr<Unit> unit_;
    UnitView view_;
    std::uint32_t originalDirections_ = 0;
    std::uint8_t originalLatches_[kPortCount] = {};
    bool written_[kPortCount] = {};
    bool triggerSet_[kPortCount] = {};
};

}  // namespace brvx::cli
