#include "unit_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "brevonix/platform/clock.h"
#include "brevonix/protocol/opcodes.h"

namespace brvx::sim {

std::uint64_t SteadyClock::nowMicros() const {
    return platform::monotonicMicros();
}

namespace {

using enum protocol::Opcode;
enum : std::uint8_t { kModeNon = 0, kModeAlt = 1, kModeAnd = 2, kModeOr = 3 };
enum : std::uint8_t { kWdtRunning = 0x01, kWdtExpired = 0x02 };

constexpr std::uint8_t kDevInfo[36] = {0x00, 0x18,              // cbCdb 24, big-endian
                                       0x00, 0x18,              // cbSdb 24
                                       0x00, 0x10, 0x00, 0x00,  // cbBuff 1 MiB
                                       'B',  'R',  'E',  'V',  'O', 'N', 'I', 'X', 'S', 'I',
                                       'M',  '-',  'D',  'I',  'O', '6', 'X', '8', ' ', ' ',
                                       ' ',  ' ',  ' ',  ' ',  '1', '.', '0', '0'};

bool conditionMet(const TriggerCondition& condition, std::uint8_t value) {
    switch (condition.mode) {
        case kModeAnd:
            return (value & condition.mask) == (condition.data & condition.mask);
        case kModeOr:
            return (~(value ^ condition.data) & condition.mask) != 0;
        default:
            return false;
    }
}

bool isHit(const TriggerCondition& condition, std::uint8_t before, std::uint8_t after) {
    if (condition.mode == kModeAlt) return ((before ^ after) & condition.mask) != 0;
    if (condition.mode == kModeAnd || condition.mode == kModeOr)
        return conditionMet(condition, after) && !conditionMet(condition, before);
    return false;
}

// Whether a data phase in the direction the flags give belongs to this command.
bool carriesDataThisWay(std::uint8_t opcode, std::uint8_t flags) {
    bool fromUnit = (flags & protocol::kFlagDataFromUnit) != 0;
    switch (opcode) {
        case OP_GET_DEV_INFO:
        case OP_READ_BUFF:
        case OP_READ_ECHO:
            return fromUnit;
        case OP_WRITE_BUFF:
        case OP_WRITE_ECHO:
            return !fromUnit;
        default:
            return false;
    }
}

}  // namespace

UnitModel::UnitModel(unsigned switchValue, const SimClock& clock)
    : clock_(clock), switchValue_(static_cast<std::uint8_t>(switchValue)) {
    pinsSince_.fill(clock.nowMicros());
    latches_[kDirectCaller] = {};
}

void UnitModel::attach(unsigned connection) {
    advance();  // hits that are due now happened before the connection
    latches_[connection] = {};
}

void UnitModel::detach(unsigned connection) {
    if (connection != kDirectCaller) latches_.erase(connection);
}

std::uint32_t UnitModel::dataLimit(std::uint8_t opcode) {
    switch (opcode) {
        case OP_GET_DEV_INFO:
            return sizeof kDevInfo;
        case OP_READ_BUFF:
        case OP_WRITE_BUFF:
            return kBufferSize;
        case OP_READ_ECHO:
        case OP_WRITE_ECHO:
            return kEchoLimit;
        default:
            return 0;
    }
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
void UnitModel::acceptChanges(std::uint64_t now) {
    std::uint64_t settle = 0;
    if (filterInterval_ != 0) {
        std::uint64_t interval = kFilterBaseMicros << (filterInterval_ - 1);
        settle = interval * std::max<std::uint64_t>(filterCount_, 1);
    }
    for (unsigned port = 0; port < kPortCount; ++port) {
        if (!isInput(port) || pins_[port] == accepted_[port]) continue;
        if (now >= pinsSince_[port] + settle) acceptPort(port, pins_[port]);
    }
}

// An accepted change is evaluated against the port's condition; a hit flags the port and latches
// the value on every attached connection.
void UnitModel::acceptPort(unsigned port, std::uint8_t value) {
    std::uint8_t before = accepted_[port];
    accepted_[port] = value;
    if (!isHit(triggers_[port], before, value)) return;
    for (auto& [caller, latch] : latches_) {
        latch.status |= static_cast<std::uint8_t>(1u << port);
        latch.data[port] = value;
    }
}

// The caller's data byte for a port; fetching it clears the port's flag for that caller only.
std::uint8_t UnitModel::fetchEvent(unsigned caller, unsigned port) {
    auto it = latches_.find(caller);
    if (it == latches_.end()) return 0;
    it->second.status &= static_cast<std::uint8_t>(~(1u << port));
    return it->second.data[port];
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

std::uint8_t UnitModel::transferBuffer(const UnitCommand& command,
                                       const std::vector<std::uint8_t>& dataOut,
                                       std::vector<std::uint8_t>& dataIn) {
    std::uint8_t width = command.param(15);
    std::uint32_t address = std::uint32_t(command.param(16)) << 24 |
                            std::uint32_t(command.param(17)) << 16 |
                            std::uint32_t(command.param(18)) << 8 | command.param(19);
    std::uint32_t length = command.dataLength;
    if (width > 2) return kStatusBadWidth;
    std::uint32_t mask = (1u << width) - 1;
    if ((address & mask) || (length & mask)) return kStatusMisaligned;
    if (address > kBufferSize || length > kBufferSize - address) return kStatusOutOfRange;
    if (buffer_.empty()) buffer_.assign(kBufferSize, 0);
    if (command.opcode == OP_READ_BUFF)
        std::copy_n(buffer_.begin() + address, length, dataIn.begin());
    else
        std::copy_n(dataOut.begin(), length, buffer_.begin() + address);
    return kStatusDone;
}

std::uint8_t UnitModel::watchdogStatus() {
    std::uint8_t status = 0;
    if (watchdogCycle_ != 0 && !watchdogExpired_) status |= kWdtRunning;
    if (watchdogExpired_) status |= kWdtExpired;
    return status;
}

// A running watchdog expires one cycle from now: 126 ms doubled for each cycle step above 1.
void UnitModel::restartWatchdog(std::uint64_t now) {
    watchdogDeadline_ = now + (kWatchdogBaseMicros << (watchdogCycle_ - 1));
}

UnitAnswer UnitModel::execute(const UnitCommand& command, const std::vector<std::uint8_t>& dataOut,
                              std::vector<std::uint8_t>& dataIn, unsigned caller) {
    advance();
    std::uint64_t now = clock_.nowMicros();
    UnitAnswer answer;
    if (command.dataLength != 0 && !carriesDataThisWay(command.opcode, command.flags))
        return {kStatusBadLength, 0};
    // The server sizes the phases from the block; never trust that more than the vectors.
    if (dataOut.size() < (command.dataFromUnit() ? 0 : command.dataLength) ||
        dataIn.size() < (command.dataFromUnit() ? command.dataLength : 0))
        return {kStatusBadLength, 0};
    switch (command.opcode) {
        case OP_PROBE:
        case OP_OPEN_BEGIN:
        case OP_OPEN:
        case OP_CLOSE:
            break;
        case OP_GET_DEV_INFO:
            std::copy_n(kDevInfo, std::min<std::size_t>(dataIn.size(), sizeof kDevInfo),
                        dataIn.begin());
            break;
        case OP_PEEKB:
            answer.value = readRegister(command.param(15));
            break;
        case OP_POKEB:
            answer.status = writeRegister(command.param(15), command.param(16));
            break;
        case OP_READ_BUFF:
        case OP_WRITE_BUFF:
            answer.status = transferBuffer(command, dataOut, dataIn);
            break;
        case OP_WRITE_ECHO:
            echo_ = dataOut;
            break;
        case OP_READ_ECHO:
            std::copy_n(echo_.begin(), std::min(echo_.size(), dataIn.size()), dataIn.begin());
            break;
        case OP_SET_WDT:
            if (command.param(15) > 5) return {kStatusBadParameter, 0};
            pendingCycle_ = command.param(15);
            break;
        case OP_SET_WDT_END:
            watchdogCycle_ = pendingCycle_;
            watchdogExpired_ = false;
            if (watchdogCycle_ != 0) restartWatchdog(now);
            break;
        case OP_RESET_WDT:
            if (watchdogCycle_ != 0 && !watchdogExpired_) restartWatchdog(now);
            break;
        case OP_SET_DEFAULT_OUTPUT: {
            std::uint8_t port = command.param(15);
            if (port >= kPortCount) return {kStatusBadParameter, 0};
            timeOver_[port] = command.param(static_cast<unsigned>(16 + port));
            break;
        }
        case OP_GET_WDT_STATUS:
            answer.value = watchdogStatus();
            break;
        case OP_SET_FILTER_INTERVAL:
            if (command.param(15) > 5) return {kStatusBadParameter, 0};
            pendingInterval_ = command.param(15);
            break;
        case OP_SET_FILTER_COUNT:
            pendingCount_ = command.param(15);
            break;
        case OP_SET_FILTER_END:
            filterInterval_ = pendingInterval_;
            filterCount_ = pendingCount_;
            acceptChanges(now);  // turning the filter off accepts a pending change at once
            break;
        case OP_SET_TRG_COND: {
            std::uint8_t port = command.param(15);
            TriggerCondition condition{command.param(16), command.param(17), command.param(18)};
            if (port >= kPortCount || condition.mode > kModeOr) return {kStatusBadParameter, 0};
            triggers_[port] = condition;
            for (auto& [connection, latch] : latches_)
                latch.status &= static_cast<std::uint8_t>(~(1u << port));
            break;
        }
        case OP_GET_TRG_STATUS:
            answer.value = triggerStatus(caller);
            break;
        case OP_GET_PORT_EVENT: {
            std::uint8_t port = command.param(15);
            if (port >= kPortCount) return {kStatusBadParameter, 0};
            answer.value = fetchEvent(caller, port);
            break;
        }
        default:
            answer.status = kStatusUnknownCommand;
    }
    return answer;
}

std::string UnitModel::describe() {
    advance();
    static const char* kModes[] = {"NON", "ALT", "AND", "OR"};
    std::string text;
    char line[160];
    auto add = [&](const char* format, auto... values) {
        std::snprintf(line, sizeof line, format, values...);
        text += line;
    };
    add("  switch %u, type 0x%02X, directions 0x%02X (bit set = input)\n", switchValue_, kUnitType,
        directions_);
    add("  port  dir  latch  pins  accepted  time-over  trigger\n");
    for (unsigned port = 0; port < kPortCount; ++port) {
        const auto& trigger = triggers_[port];
        add("  P%c    %-3s  0x%02X   0x%02X  0x%02X      0x%02X       %s mask 0x%02X data "
            "0x%02X\n",
            'A' + port, isInput(port) ? "in" : "out", latch_[port], pins_[port], accepted_[port],
            timeOver_[port], kModes[trigger.mode & 3], trigger.mask, trigger.data);
    }
    add("  watchdog: cycle %u, status 0x%02X%s\n", watchdogCycle_, watchdogStatus(),
        watchdogExpired_ ? " (timed out: outputs drive their time-over values)" : "");
    add("  filter: interval %u, count %u%s\n", filterInterval_, filterCount_,
        filterInterval_ == 0 ? " (off: inputs follow their pins at once)" : "");
    text += "  trigger status by connection:";
    for (const auto& [caller, latch] : latches_)
        if (caller != kDirectCaller) add(" #%u 0x%02X", caller, latch.status);
    text += latches_.size() > 1 ? "\n" : " (none open)\n";
    return text;
}

}  // namespace brvx::sim
