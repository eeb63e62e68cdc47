#include "unit_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "brevonix/protocol/opcodes.h"

namespace brvx::sim {

std::uint64_t SteadyClock::nowMicros() const {
    return platform::MonotonicMicros();
}

namespace {

using enum protocol::Opcode;

}  // namespace

UnitModel::UnitModel(unsigned switchValue, const SimClock& clock)
    : clock_(clock), switchValue_(static_cast<std::uint8_t>(switchValue)) {
    pinsSince_.fill(clock.nowMicros());
    triggers_.attach(kDirectCaller);
}

void UnitModel::attach(unsigned connection) {
    advance();  // hits that are due now happened before the connection
    triggers_.attach(connection);
}

void UnitModel::detach(unsigned connection) {
    if (connection != kDirectCaller) triggers_.detach(connection);
}

// Every opcode is named, with no default, so that a new one fails the build until it has a limit.
std::uint32_t UnitModel::dataLimit(std::uint8_t opcode) {
    switch (static_cast<protocol::Opcode>(opcode)) {
        case OP_GET_DEV_INFO:
            return sizeof kDevInfo;
        case OP_READ_BUFF:
        case OP_WRITE_BUFF:
            return kBufferSize;
        case OP_READ_ECHO:
        case OP_WRITE_ECHO:
            return kEchoLimit;
        case OP_PROBE:
        case OP_PEEKB:
        case OP_POKEB:
        case OP_OPEN:
        case OP_CLOSE:
        case OP_SET_WDT:
        case OP_SET_WDT_END:
        case OP_RESET_WDT:
        case OP_SET_DEFAULT_OUTPUT:
        case OP_OPEN_BEGIN:
        case OP_GET_WDT_STATUS:
        case OP_SET_FILTER_INTERVAL:
        case OP_SET_FILTER_COUNT:
        case OP_SET_FILTER_END:
        case OP_SET_TRG_COND:
        case OP_GET_TRG_STATUS:
        case OP_GET_PORT_EVENT:
            return 0;
    }
    return 0;  // a byte that names no command: it is answered "unknown command" without data
}

void UnitModel::advance() {
    std::uint64_t now = clock_.nowMicros();
    expireWatchdog(now);
    acceptChanges(now);
}

void UnitModel::expireWatchdog(std::uint64_t now) {
    if (watchdogCycle_ == 0 || watchdogExpired_ || now < watchdogDeadline_) return;
    watchdogExpired_ = true;
    for (unsigned port = 0; port < kPortCount; ++port)
        if (!isInput(port)) latch_[port] = timeOver_[port];
}

// With the filter off (interval code 0) an input port follows its pins at once. With it on, a
// change on the pins is accepted once it has been seen on `count` samples in a row (at least one)
// at the filter interval; a change that does not last that long is filtered out.
std::uint64_t UnitModel::settleMicros() const {
    if (filterInterval_ == 0) return 0;
    std::uint64_t interval = kFilterBaseMicros << (filterInterval_ - 1);
    return interval * std::max<std::uint64_t>(filterCount_, 1);
}

void UnitModel::acceptChanges(std::uint64_t now) {
    std::uint64_t settle = settleMicros();
    for (unsigned port = 0; port < kPortCount; ++port) {
        if (!isInput(port) || pins_[port] == accepted_[port]) continue;
        if (now >= pinsSince_[port] + settle) acceptPort(port, pins_[port]);
    }
}

std::optional<std::uint64_t> UnitModel::nextAcceptanceMicros() const {
    std::optional<std::uint64_t> next;
    for (unsigned port = 0; port < kPortCount; ++port) {
        if (!isInput(port) || pins_[port] == accepted_[port]) continue;
        std::uint64_t due = pinsSince_[port] + settleMicros();
        if (!next || due < *next) next = due;
    }
    return next;
}

// An accepted change is evaluated against every attached connection's condition for the port.
void UnitModel::acceptPort(unsigned port, std::uint8_t value) {
    std::uint8_t before = accepted_[port];
    accepted_[port] = value;
    triggers_.evaluate(port, before, value);
}

void UnitModel::driveInput(unsigned port, std::uint8_t value) {
    advance();
    if (port >= kPortCount || pins_[port] == value) return;
    std::uint64_t now = clock_.nowMicros();
    pins_[port] = value;
    pinsSince_[port] = now;
    acceptChanges(now);  // at once when the filter is off
}

std::uint8_t UnitModel::readRegister(std::uint8_t address) {
    if (address < kPortCount) return isInput(address) ? accepted_[address] : latch_[address];
    switch (address) {
        case protocol::kRegisterDirections:
            return directions_;
        case protocol::kRegisterUnitType:
            return kUnitType;
        case protocol::kRegisterSwitchValue:
            return switchValue_;
        default:
            return registers_[address];
    }
}

std::uint8_t UnitModel::writeRegister(std::uint8_t address, std::uint8_t value) {
    if (address < kPortCount) {
        if (isInput(address)) return kStatusBadDirection;
        latch_[address] = value;
        return kStatusDone;
    }
    switch (address) {
        case protocol::kRegisterDirections: {
            std::uint64_t now = clock_.nowMicros();
            for (unsigned port = 0; port < kPortCount; ++port) {
                bool becomesInput = (value >> port) & 1;
                if (becomesInput && !isInput(port)) pinsSince_[port] = now;
            }
            directions_ = value;
            return kStatusDone;
        }
        case protocol::kRegisterUnitType:
        case protocol::kRegisterSwitchValue:
            return kStatusReadOnly;
        default:
            registers_[address] = value;
            return kStatusDone;
    }
}

std::uint8_t UnitModel::watchdogStatus() {
    std::uint8_t status = 0;
    if (watchdogCycle_ != 0 && !watchdogExpired_) status |= BRVX_WDT_RUNNING;
    if (watchdogExpired_) status |= BRVX_WDT_TIMED_OUT;
    return status;
}

// A running watchdog expires one cycle from now: 126 ms doubled for each cycle step above 1.
void UnitModel::restartWatchdog(std::uint64_t now) {
    watchdogDeadline_ = now + (kWatchdogBaseMicros << (watchdogCycle_ - 1));
}

std::string UnitModel::describe() {
    advance();
    std::string text;
    char line[160];
    auto add = [&](const char* format, auto... values) {
        std::snprintf(line, sizeof line, format, values...);
        text += line;
    };
    add("  switch %u, type 0x%02X, directions 0x%02X (bit set = input)\n", switchValue_, kUnitType,
        directions_);
    text += "  port  dir  latch  pins  accepted  time-over  trigger conditions by connection\n";
    for (unsigned port = 0; port < kPortCount; ++port) {
        add("  P%c    %-3s  0x%02X   0x%02X  0x%02X      0x%02X       %s\n", 'A' + port,
            isInput(port) ? "in" : "out", latch_[port], pins_[port], accepted_[port],
            timeOver_[port], triggers_.describeConditions(port, kDirectCaller).c_str());
    }
    add("  watchdog: cycle %u, status 0x%02X%s\n", watchdogCycle_, watchdogStatus(),
        watchdogExpired_ ? " (timed out: outputs drive their time-over values)" : "");
    add("  filter: interval %u, count %u%s\n", filterInterval_, filterCount_,
        filterInterval_ == 0 ? " (off: inputs follow their pins at once)" : "");
    text += "  trigger status by connection:" + triggers_.describeStatus(kDirectCaller) + "\n";
    return text;
}

}  // namespace brvx::sim
