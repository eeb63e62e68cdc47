// What a unit does with each command: checked phases first, then one step per group of
// commands (session, data, watchdog, trigger and filter). Each step names its opcodes one by one.
#include <algorithm>

#include "brevonix.h"
#include "brevonix/protocol/opcodes.h"
#include "unit_model.h"

namespace brvx::sim {
namespace {

using enum protocol::Opcode;
using namespace protocol::parameters;

// The groups the commands fall into, each carried out by a step of its own.
enum class CommandGroup { kSession, kData, kWatchdog, kTrigger, kUnknown };

// Every opcode is named here, with no default: an opcode added to the protocol without a group
// fails the build (-Wswitch under -Werror). A byte that names no opcode is an unknown command.
CommandGroup GroupOf(std::uint8_t opcode) {
    switch (static_cast<protocol::Opcode>(opcode)) {
        case OP_PROBE:
        case OP_OPEN_BEGIN:
        case OP_OPEN:
        case OP_CLOSE:
            return CommandGroup::kSession;
        case OP_GET_DEV_INFO:
        case OP_PEEKB:
        case OP_POKEB:
        case OP_READ_BUFF:
        case OP_WRITE_BUFF:
        case OP_WRITE_ECHO:
        case OP_READ_ECHO:
            return CommandGroup::kData;
        case OP_SET_WDT:
        case OP_SET_WDT_END:
        case OP_RESET_WDT:
        case OP_SET_DEFAULT_OUTPUT:
        case OP_GET_WDT_STATUS:
            return CommandGroup::kWatchdog;
        case OP_SET_FILTER_INTERVAL:
        case OP_SET_FILTER_COUNT:
        case OP_SET_FILTER_END:
        case OP_SET_TRG_COND:
        case OP_GET_TRG_STATUS:
        case OP_GET_PORT_EVENT:
            return CommandGroup::kTrigger;
    }
    return CommandGroup::kUnknown;
}

// Whether a data phase in the direction the flags give belongs to this command.
bool CarriesDataThisWay(std::uint8_t opcode, std::uint8_t flags) {
    bool fromUnit = (flags & protocol::kFlagDataFromUnit) != 0;
    switch (opcode) {
        case OP_GET_DEV_INFO:
        case OP_READ_BUFF:
        case OP_READ_ECHO:
            return fromUnit;
        case OP_WRITE_BUFF:
        case OP_WRITE_ECHO:
            return !fromUnit;
        default:  // every other command, known or not, takes no data phase
            return false;
    }
}

constexpr UnitAnswer kUnknownCommand{kStatusUnknownCommand, 0};

}  // namespace

UnitAnswer UnitModel::execute(const UnitCommand& command, const std::vector<std::uint8_t>& dataOut,
                              std::vector<std::uint8_t>& dataIn, unsigned caller) {
    advance();
    if (command.dataLength != 0 && !CarriesDataThisWay(command.opcode, command.flags))
        return {kStatusBadLength, 0};
    // The server sizes the phases from the block; never trust that more than the vectors.
    if (dataOut.size() < (command.dataFromUnit() ? 0 : command.dataLength) ||
        dataIn.size() < (command.dataFromUnit() ? command.dataLength : 0))
        return {kStatusBadLength, 0};
    switch (GroupOf(command.opcode)) {
        case CommandGroup::kSession:
            return {};
        case CommandGroup::kData:
            return executeDataCommand(command, dataOut, dataIn);
        case CommandGroup::kWatchdog:
            return executeWatchdogCommand(command);
        case CommandGroup::kTrigger:
            return executeTriggerCommand(command, caller);
        case CommandGroup::kUnknown:
            break;
    }
    return kUnknownCommand;
}

UnitAnswer UnitModel::executeDataCommand(const UnitCommand& command,
                                         const std::vector<std::uint8_t>& dataOut,
                                         std::vector<std::uint8_t>& dataIn) {
    UnitAnswer answer;
    switch (command.opcode) {
        case OP_GET_DEV_INFO:
            std::copy_n(kDevInfo, std::min<std::size_t>(dataIn.size(), sizeof kDevInfo),
                        dataIn.begin());
            break;
        case OP_PEEKB:
            answer.value = readRegister(command.param(kParamRegister));
            break;
        case OP_POKEB:
            answer.status =
                writeRegister(command.param(kParamRegister), command.param(kParamRegisterValue));
            break;
        case OP_WRITE_ECHO:
            echo_ = dataOut;
            break;
        case OP_READ_ECHO:
            std::copy_n(echo_.begin(), std::min(echo_.size(), dataIn.size()), dataIn.begin());
            break;
        case OP_READ_BUFF:
        case OP_WRITE_BUFF:
            answer.status = transferBuffer(command, dataOut, dataIn);
            break;
        default:  // not a data command: execute() never sends one here
            return kUnknownCommand;
    }
    return answer;
}

UnitAnswer UnitModel::executeWatchdogCommand(const UnitCommand& command) {
    std::uint64_t now = clock_.nowMicros();
    switch (command.opcode) {
        case OP_SET_WDT:
            if (command.param(kParamCycle) > BRVX_MAX_WDT_CYCLE) return {kStatusBadParameter, 0};
            pendingCycle_ = command.param(kParamCycle);
            return {};
        case OP_SET_WDT_END:
            watchdogCycle_ = pendingCycle_;
            watchdogExpired_ = false;
            if (watchdogCycle_ != 0) restartWatchdog(now);
            return {};
        case OP_RESET_WDT:
            if (watchdogCycle_ != 0 && !watchdogExpired_) restartWatchdog(now);
            return {};
        case OP_SET_DEFAULT_OUTPUT: {
            std::uint8_t port = command.param(kParamPort);
            if (port >= kPortCount) return {kStatusBadParameter, 0};
            timeOver_[port] = command.param(kParamFirstTimeOver + port);
            return {};
        }
        case OP_GET_WDT_STATUS:
            return {kStatusDone, watchdogStatus()};
        default:  // not a watchdog command: execute() never sends one here
            return kUnknownCommand;
    }
}

UnitAnswer UnitModel::executeTriggerCommand(const UnitCommand& command, unsigned caller) {
    switch (command.opcode) {
        case OP_SET_FILTER_INTERVAL:
            if (command.param(kParamInterval) > BRVX_MAX_FILTER_INTERVAL)
                return {kStatusBadParameter, 0};
            pendingInterval_ = command.param(kParamInterval);
            return {};
        case OP_SET_FILTER_COUNT:
            pendingCount_ = command.param(kParamCount);
            return {};
        case OP_SET_FILTER_END:
            filterInterval_ = pendingInterval_;
            filterCount_ = pendingCount_;
            acceptChanges(clock_.nowMicros());  // turning the filter off accepts a change at once
            return {};
        case OP_SET_TRG_COND:
            return setTriggerCondition(command, caller);
        case OP_GET_TRG_STATUS:
            return {kStatusDone, triggerStatus(caller)};
        case OP_GET_PORT_EVENT: {
            std::uint8_t port = command.param(kParamPort);
            if (port >= kPortCount) return {kStatusBadParameter, 0};
            return {kStatusDone, triggers_.fetch(caller, port)};
        }
        default:  // not a trigger or filter command: execute() never sends one here
            return kUnknownCommand;
    }
}

// The caller's own condition: setting it clears the port's flag on the caller's connection only.
UnitAnswer UnitModel::setTriggerCondition(const UnitCommand& command, unsigned caller) {
    std::uint8_t port = command.param(kParamPort);
    TriggerCondition condition{command.param(kParamTriggerMode), command.param(kParamTriggerMask),
                               command.param(kParamTriggerData)};
    if (port >= kPortCount || condition.mode > BRVX_TRG_OR) return {kStatusBadParameter, 0};
    triggers_.setCondition(caller, port, condition);
    return {};
}

std::uint8_t UnitModel::transferBuffer(const UnitCommand& command,
                                       const std::vector<std::uint8_t>& dataOut,
                                       std::vector<std::uint8_t>& dataIn) {
    std::uint8_t width = command.param(kParamWidth);
    std::uint32_t address = std::uint32_t(command.param(kParamAddress)) << 24 |
                            std::uint32_t(command.param(kParamAddress + 1)) << 16 |
                            std::uint32_t(command.param(kParamAddress + 2)) << 8 |
                            command.param(kParamAddress + 3);
    std::uint32_t length = command.dataLength;
    if (width > BRVX_WIDTH_32) return kStatusBadWidth;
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

}  // namespace brvx::sim
