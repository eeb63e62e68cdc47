#include "exchange.h"

#include <optional>

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "errors.h"

namespace brvx::lib {
namespace {

// The exchange records into the slot directly while it holds the unit's ioMutex, without
// libraryLock: the code is one whole 32-bit store (DeviceSlot::lastError), which that lock would
// order with nothing.
bool FailExchange(DeviceSlot& slot, std::int32_t code) {
    slot.lastError.store(code, std::memory_order_relaxed);
    return false;
}

// A failed transfer records 1, as a failed probe does. When the unit has gone (pulled, or
// replaced by another unit under the same name), the device is also dropped as the device-change
// handling would drop it, so that later calls fail with the removal code until the program
// closes and opens the device again.
bool FailTransfer(DeviceSlot& slot) {
    if (slot.deviceHandle.unitGone()) slot.deviceHandle.close();
    return FailExchange(slot, BRVX_SYSTEM_ERROR);
}

// Before anything was sent: a unit found gone gets the removal code at once.
bool FailToBegin(DeviceSlot& slot) {
    if (!slot.deviceHandle.unitGone()) return FailExchange(slot, BRVX_SYSTEM_ERROR);
    slot.deviceHandle.close();
    return FailExchange(slot, BRVX_INVALID_DEVICE);
}

// Every way out of an exchange but its completion (a failed transfer, an exception, a thread
// cancelled in a blocking call) may leave a reply in flight, which must never be read as the
// next exchange's: the connection is then replaced before the next one.
class ExchangeInProgress {
  public:
    explicit ExchangeInProgress(platform::DeviceFile& file) : file_(file) {}
    ~ExchangeInProgress() {
        if (!completed_) file_.markOutOfStep();
    }
    ExchangeInProgress(const ExchangeInProgress&) = delete;
    ExchangeInProgress& operator=(const ExchangeInProgress&) = delete;
    void complete() { completed_ = true; }

  private:
    platform::DeviceFile& file_;
    bool completed_ = false;
};

// One command on the connection as it stands: the command block, the optional data phase and
// the status block. False with the failure recorded when a transfer fails.
bool TransferCommand(DeviceSlot& slot, const Command& command, void* data, StatusBlock& reply) {
    Command addressed = command;
    addressed.device = static_cast<std::uint8_t>(slot.deviceNumber);
    const protocol::Block block = protocol::EncodeCommand(addressed, platform::TickCount());
    platform::DeviceFile& file = slot.deviceHandle;
    ExchangeInProgress exchange(file);
    if (!file.writeBlock(block.data(), block.size())) return FailTransfer(slot);
    if (std::uint32_t length = command.dataLength; length != 0) {
        bool moved =
            command.dataFromUnit() ? file.readData(data, length) : file.writeMessages(data, length);
        if (!moved) return FailTransfer(slot);
    }
    if (!file.readBlock(reply.bytes.data(), reply.bytes.size())) return FailTransfer(slot);
    exchange.complete();
    return true;
}

Command TriggerCommand(unsigned port, const BrvxTrgCond& condition) {
    Command command = MakeCommand(OP_SET_TRG_COND);
    command.param(kParamPort) = static_cast<std::uint8_t>(port);
    command.param(kParamTriggerMode) = condition.mode;
    command.param(kParamTriggerMask) = condition.mask;
    command.param(kParamTriggerData) = condition.data;
    return command;
}

// Trigger conditions belong to the connection they were set on. On a connection that has not had
// them yet (a replaced one) they are sent again before anything else, and the replacement counts
// as a possible loss: hits pending on the old connection went with it. False with the failure
// recorded; the next exchange tries again.
bool RestoreConditions(DeviceSlot& slot) {
    std::uint32_t connection = slot.deviceHandle.connectionNumber();
    if (slot.conditionsConnection == connection) return true;
    bool restored = false;
    for (unsigned port = 0; port < kPortCount; ++port) {
        const BrvxTrgCond& condition = slot.triggerConditions[port];
        if (condition.mode == BRVX_TRG_NON) continue;
        StatusBlock reply;
        if (!TransferCommand(slot, TriggerCommand(port, condition), nullptr, reply)) return false;
        if (reply.status() != 0) return FailExchange(slot, reply.status());
        restored = true;
    }
    if (restored) slot.possibleLosses.fetch_add(1, std::memory_order_release);
    slot.conditionsConnection = connection;
    return true;
}

// A condition the unit accepted is remembered for the connections that may replace this one.
void RememberCondition(DeviceSlot& slot, const Command& command) {
    std::uint8_t port = command.param(kParamPort);
    if (command.opcode != OP_SET_TRG_COND || port >= kPortCount) return;
    slot.triggerConditions[port] = {command.param(kParamTriggerMode),
                                    command.param(kParamTriggerMask),
                                    command.param(kParamTriggerData)};
}

// A unit that numbers its replies says in each reply to a trigger query how many of this
// connection's hits were overwritten before they were fetched (a running count, so that a reply
// another thread took or one that never came hides nothing); what it grew by is lost to the
// program. A new connection counts from 0. A unit that does not number says nothing, and nothing
// is added.
void NoteMergedHits(DeviceSlot& slot, const Command& command, const StatusBlock& reply) {
    bool triggerQuery = command.opcode == OP_GET_TRG_STATUS || command.opcode == OP_GET_PORT_EVENT;
    if (!triggerQuery || !reply.numbered()) return;
    std::uint32_t connection = slot.deviceHandle.connectionNumber();
    if (slot.mergedConnection != connection) {
        slot.mergedConnection = connection;
        slot.mergedSeen = 0;
    }
    std::uint32_t merged = reply.mergedCount();
    std::uint32_t grown = protocol::MergedCountSince(slot.mergedSeen, merged);
    slot.mergedSeen = merged;
    if (grown != 0) slot.possibleLosses.fetch_add(grown, std::memory_order_release);
}

}  // namespace

bool ExchangeCommand(DeviceSlot& slot, const Command& command, void* data, StatusBlock* status) {
    StatusBlock ownStatus;
    StatusBlock* reply = status ? status : &ownStatus;
    // A connection left out of step by an earlier exchange is replaced first.
    if (!slot.deviceHandle.reconnectIfOutOfStep()) return FailToBegin(slot);
    if (!RestoreConditions(slot)) return false;
    if (!TransferCommand(slot, command, data, *reply)) return false;
    if (reply->status() != 0) return FailExchange(slot, reply->status());
    RememberCondition(slot, command);
    NoteMergedHits(slot, command, *reply);
    return true;
}

namespace {

// The mutex's wait result, or nothing when the waiter was told to stop meanwhile.
std::optional<platform::WaitResult> WaitForUnit(platform::NamedMutex& mutex,
                                                const MutexWait& wait) {
    for (;;) {
        platform::WaitResult result = mutex.wait(wait.limitMs);
        if (result != platform::WaitResult::TimedOut || wait.stop == nullptr) return result;
        if (wait.stop->load(std::memory_order_acquire)) return std::nullopt;
    }
}

}  // namespace

bool RunCommand(std::uint16_t device, const Command& command, void* data, StatusBlock* status,
                const MutexWait& wait) {
    if (!IsSlotNumber(device)) {
        RecordGlobalError(BRVX_INVALID_DEVICE);
        return false;
    }
    DeviceSlot& slot = SlotOf(device);
    if (!slot.deviceHandle.isOpen()) {
        RecordError(device, BRVX_INVALID_DEVICE);
        return false;
    }
    auto result = WaitForUnit(*slot.ioMutex, wait);
    if (!result) return false;
    if (*result != platform::WaitResult::Acquired) {
        // A previous owner that died mid-exchange may have left our connection's unit half-way
        // through a command of its own.
        if (*result == platform::WaitResult::Abandoned) slot.deviceHandle.markOutOfStep();
        RecordError(device, BRVX_SYSTEM_ERROR);
        return false;
    }
    MutexRelease release(*slot.ioMutex);
    return ExchangeCommand(slot, command, data, status);
}

std::uint32_t BoundedMutexWaitMs() {
    std::uint32_t limit = platform::TransferTimeoutMs();
    return limit != 0 ? limit : platform::NamedMutex::kInfinite;
}

}  // namespace brvx::lib
