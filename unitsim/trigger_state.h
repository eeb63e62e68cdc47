// The trigger of one simulated unit, kept per connection: each connection (each open device file,
// and the model's direct caller) has its own conditions, and the hits they flagged that it has
// not fetched yet. Every accepted input change is evaluated against every connection's conditions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "brevonix/protocol/registers.h"

namespace brvx::sim {

struct TriggerCondition {
    std::uint8_t mode = 0, mask = 0, data = 0;
};

// Whether a change of a port's accepted value from `before` to `after` is a hit of `condition`.
bool IsHit(const TriggerCondition& condition, std::uint8_t before, std::uint8_t after);

// What one connection has of the trigger: its conditions, its hits not fetched yet (bit n of
// status flags port n, data[n] the byte latched for it), and how many hits overwrote a byte that
// was latched and not fetched (counted from the connection's start, wrapping as it may).
struct ConnectionTrigger {
    std::array<TriggerCondition, protocol::kPortCount> conditions{};
    std::uint8_t status = 0;
    std::array<std::uint8_t, protocol::kPortCount> data{};
    std::uint32_t merged = 0;
};

class TriggerStates {
  public:
    // Called (under the caller's own serialisation) for each connection whose trigger status
    // gains a flag, with that connection's number.
    using GainListener = std::function<void(unsigned caller)>;
    void setGainListener(GainListener listener) { onGain_ = std::move(listener); }

    // A connection starts with no condition and nothing flagged.
    void attach(unsigned caller) { connections_[caller] = {}; }
    void detach(unsigned caller) { connections_.erase(caller); }

    // Sets the caller's condition for a port and clears that port's flag on the caller only.
    void setCondition(unsigned caller, unsigned port, const TriggerCondition& condition);
    // Flags the port, with the new value latched, on every connection whose condition it meets;
    // a connection whose flag was already up counts the byte it overwrote as merged.
    void evaluate(unsigned port, std::uint8_t before, std::uint8_t after);
    std::uint8_t status(unsigned caller) const;
    std::uint32_t merged(unsigned caller) const;
    // The caller's data byte for a port; fetching it clears the port's flag for the caller only.
    std::uint8_t fetch(unsigned caller, unsigned port);

    // The port's conditions as `show` lists them: "#N MODE mask 0xMM data 0xDD" for each
    // connection with a mode other than NON ("direct" for the direct caller), or a new
    // connection's "NON mask 0x00 data 0x00" when there is none.
    std::string describeConditions(unsigned port, unsigned directCaller) const;
    // " #N 0xSS" for each connection but the direct caller, or " (none open)".
    std::string describeStatus(unsigned directCaller) const;

  private:
    std::map<unsigned, ConnectionTrigger> connections_;  // by caller
    GainListener onGain_;
};

}  // namespace brvx::sim
