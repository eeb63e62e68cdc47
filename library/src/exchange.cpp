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

}  // namespace

bool ExchangeCommand(DeviceSlot& slot, const Command& command, void* data, StatusBlock* status) {
    Command addressed = command;
    addressed.device = static_cast<std::uint8_t>(slot.deviceNumber);
    const protocol::Block block = protocol::EncodeCommand(addressed, platform::TickCount());

    StatusBlock ownStatus;
    StatusBlock* reply = status ? status : &ownStatus;
    platform::DeviceFile& file = slot.deviceHandle;
    // A connection left out of step by an earlier exchange is replaced first.
    if (!file.reconnectIfOutOfStep()) return FailToBegin(slot);
    ExchangeInProgress exchange(file);
    if (!file.writeMessages(block.data(), block.size())) return FailTransfer(slot);
    if (std::uint32_t length = command.dataLength; length != 0) {
        bool moved =
            command.dataFromUnit() ? file.readData(data, length) : file.writeMessages(data, length);
        if (!moved) return FailTransfer(slot);
    }
    if (!file.readBlock(reply->bytes.data(), reply->bytes.size())) return FailTransfer(slot);
    exchange.complete();
    if (reply->status() != 0) return FailExchange(slot, reply->status());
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

class MutexRelease {
  public:
    explicit MutexRelease(platform::NamedMutex& mutex) : mutex_(mutex) {}
    ~MutexRelease() { mutex_.release(); }
    MutexRelease(const MutexRelease&) = delete;
    MutexRelease& operator=(const MutexRelease&) = delete;

  private:
    platform::NamedMutex& mutex_;
};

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
