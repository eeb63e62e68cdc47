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
#include "unit_claims.h"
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
    bool gone = false;  // pulled out or no longer answers: no further call is made on it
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
    // Opens the unit, sets its input filter when one is given, and watches its input ports (ALT
    // on every bit).
    MonitoredUnit(std::uint16_t device, std::optional<FilterSetting> filter);
    // Puts back the trigger conditions (to NON), the direction bits it flipped, the outputs it
    // wrote and the filter it set, each only where it still holds what the monitor left, unless
    // the unit has gone. A unit gone is left open (see LeftOpen).
    ~MonitoredUnit();
    // Whether a unit that had gone was left open: closing it waits on its driver, so the
    // process is to end at once, without its usual tear-down, when the monitor is done.
    static bool LeftOpen();
    MonitoredUnit(const MonitoredUnit&) = delete;
    MonitoredUnit& operator=(const MonitoredUnit&) = delete;

    const UnitView& view() const { return view_; }
    int queueFd() const;
    // Reads the waiting events into the view; appends what changed.
    void takeEvents(std::vector<Change>& changes);
    // Reads the ports and the watchdog; appends what changed. Marks the unit gone when it no
    // longer answers (at most one time-out of the library's is spent on that).
    void poll(std::vector<Change>& changes);
    void setOpeners(const std::vector<UnitOpener>* openers);

    // The keys' actions; each returns what to tell the user.
    std::string togglePin(unsigned port, unsigned bit);
    std::string writePort(unsigned port, std::uint8_t value);
    std::string flipDirection(unsigned port);

  private:
    // Makes a library call (returning 1 or 0) unless the unit has gone; a failure whose code
    // says the unit no longer answers or was pulled out marks it gone.
    template <typename Call>
    bool call(Call libraryCall) {
        if (view_.gone) return false;
        if (libraryCall()) return true;
        noteFailure();
        return false;
    }
    void noteFailure();
    void restore();
    void putBackLatches(std::uint32_t directions);
    void watchInput(unsigned port);
    void noteByte(unsigned port, std::uint8_t value, bool hit, std::uint64_t timeNs,
                  std::vector<Change>& changes);
    std::string failed(const char* call) const;

    std::unique_ptr<brvx_event_queue, QueueDeleter> queue_;
    std::unique_ptr<Unit> unit_;
    UnitView view_;
    DirectionClaim directions_{0};
    std::optional<FilterClaim> filter_;
    std::uint8_t originalLatches_[kPortCount] = {};
    std::uint8_t lastWritten_[kPortCount] = {};
    // The latch to put back is known: the port was an output, or an input whose latch was read
    // back once it was made an output here.
    bool latchKnown_[kPortCount] = {};
    bool written_[kPortCount] = {};
    bool triggerSet_[kPortCount] = {};
};

}  // namespace brvx::cli
