// One simulated unit: registers, identification, buffer and echo store, watchdog, trigger
// conditions and input filter. Time-driven behaviour is evaluated lazily against the unit's
// clock whenever the unit is asked anything, so it is exact without a ticking thread.
// Trigger conditions and the hits they flag are kept per connection (trigger_state.h), so that
// no program's conditions change because of another's. docs/unit-model.md describes the behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brevonix.h"
#include "brevonix/protocol/blocks.h"
#include "brevonix/protocol/registers.h"
#include "sim_clock.h"
#include "trigger_state.h"

namespace brvx::sim {

// The unit's own status codes besides 0 (done).
enum UnitStatus : std::uint8_t {
    kStatusDone = 0,
    kStatusBadDirection = 0x07,  // writing a port that is an input
    kStatusOutOfRange = 0x10,    // buffer address or length beyond the buffer
    kStatusBadWidth = 0x11,      // buffer width code above BRVX_WIDTH_32
    kStatusMisaligned = 0x12,    // address or length not a multiple of the element size
    kStatusBadParameter = 0x13,  // port, mode or code out of range
    kStatusReadOnly = 0x14,      // unit type and switch value cannot be written
    kStatusBadLength = 0x15,     // a data phase the command does not take
    kStatusUnknownCommand = 0x20,
};

inline constexpr std::uint32_t kBufferSize = 1u << 20;
inline constexpr std::uint32_t kEchoLimit = 1u << 20;
inline constexpr std::uint8_t kUnitType = 0x01;
inline constexpr std::uint64_t kWatchdogBaseMicros = 126'000;
inline constexpr std::uint64_t kFilterBaseMicros = 1'260;

using protocol::kPortCount;
using UnitCommand = protocol::Command;

// The identification record the unit sends for OP_GET_DEV_INFO (numbers most significant first).
inline constexpr std::uint8_t kDevInfo[36] = {0x00, 0x18,              // cbCdb 24, big-endian
                                              0x00, 0x18,              // cbSdb 24
                                              0x00, 0x10, 0x00, 0x00,  // cbBuff 1 MiB
                                              'B',  'R',  'E',  'V',  'O', 'N', 'I', 'X', 'S', 'I',
                                              'M',  '-',  'D',  'I',  'O', '6', 'X', '8', ' ', ' ',
                                              ' ',  ' ',  ' ',  ' ',  '1', '.', '0', '0'};
static_assert(sizeof kDevInfo == sizeof(BrvxDevInfo));

struct UnitAnswer {
    std::uint8_t status = kStatusDone;
    std::uint8_t value = 0;
};

// Who asks the unit: a connection number (from 1), or kDirectCaller for a caller of the model
// that is not a connection (tests, in-process tools). The direct caller is always attached.
inline constexpr unsigned kDirectCaller = 0;

class UnitModel {
  public:
    UnitModel(unsigned switchValue, const SimClock& clock);

    // The largest data phase the unit takes or gives for this command; longer ones are refused.
    static std::uint32_t dataLimit(std::uint8_t opcode);

    // Carries out one command for `caller`. dataOut holds the data phase sent to the unit; dataIn
    // receives the data phase for the host and is sized to the command's length by the caller.
    UnitAnswer execute(const UnitCommand& command, const std::vector<std::uint8_t>& dataOut,
                       std::vector<std::uint8_t>& dataIn, unsigned caller = kDirectCaller);

    // A connection starts with no trigger condition and nothing flagged; its conditions and hits
    // are its own until it is detached.
    void attach(unsigned connection);
    void detach(unsigned connection);

    // Drives the input pins of a port, as the outside world would.
    void driveInput(unsigned port, std::uint8_t value);

    // Brings time-driven behaviour up to the unit's clock, as any question to the unit does.
    void catchUp() { advance(); }
    // When, on the unit's clock, the filter will next accept a change now pending on the pins;
    // nothing when no change is pending.
    std::optional<std::uint64_t> nextAcceptanceMicros() const;
    // Told, under the caller's serialisation of the model, of each connection whose trigger
    // status gains a flag, whatever made it gain one.
    void setNoticeListener(TriggerStates::GainListener listener) {
        triggers_.setGainListener(std::move(listener));
    }

    std::string describe();

    // Read-outs for tests and the control command line.
    std::uint8_t directions() const { return directions_; }
    std::uint8_t outputLatch(unsigned port) {
        advance();
        return latch_[port];
    }
    std::uint8_t triggerStatus(unsigned caller = kDirectCaller) {
        advance();
        return triggers_.status(caller);
    }
    // How many of the caller's hits overwrote a byte it had not fetched (from its start).
    std::uint32_t mergedHits(unsigned caller = kDirectCaller) const {
        return triggers_.merged(caller);
    }

  private:
    void advance();
    void acceptChanges(std::uint64_t now);
    std::uint64_t settleMicros() const;
    void acceptPort(unsigned port, std::uint8_t value);
    void expireWatchdog(std::uint64_t now);
    void restartWatchdog(std::uint64_t now);
    std::uint8_t readRegister(std::uint8_t address);
    std::uint8_t writeRegister(std::uint8_t address, std::uint8_t value);
    UnitAnswer executeDataCommand(const UnitCommand& command,
                                  const std::vector<std::uint8_t>& dataOut,
                                  std::vector<std::uint8_t>& dataIn);
    UnitAnswer executeWatchdogCommand(const UnitCommand& command);
    UnitAnswer executeTriggerCommand(const UnitCommand& command, unsigned caller);
    UnitAnswer setTriggerCondition(const UnitCommand& command, unsigned caller);
    std::uint8_t transferBuffer(const UnitCommand& command,
                                const std::vector<std::uint8_t>& dataOut,
                                std::vector<std::uint8_t>& dataIn);
    std::uint8_t watchdogStatus();
    bool isInput(unsigned port) const { return (directions_ >> port) & 1; }

    const SimClock& clock_;
    std::uint8_t switchValue_;
    std::array<std::uint8_t, 256> registers_{};
    std::uint8_t directions_ = 0;
    std::array<std::uint8_t, kPortCount> latch_{};
    std::array<std::uint8_t, kPortCount> pins_{};
    std::array<std::uint64_t, kPortCount> pinsSince_{};
    std::array<std::uint8_t, kPortCount> accepted_{};
    std::array<std::uint8_t, kPortCount> timeOver_{};
    TriggerStates triggers_;
    std::uint8_t filterInterval_ = 0, filterCount_ = 0;
    std::uint8_t pendingInterval_ = 0, pendingCount_ = 0;
    std::uint8_t pendingCycle_ = 0, watchdogCycle_ = 0;
    std::uint64_t watchdogDeadline_ = 0;
    bool watchdogExpired_ = false;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> echo_;
};

}  // namespace brvx::sim
