#include "exchange.h"

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "errors.h"

namespace brvx::lib {
namespace {

// The exchange records into the slot directly, without libraryLock: brvx_done holds that lock
// while it waits for service threads whose probes run exchanges.
bool FailExchange(DeviceSlot& slot, std::int32_t code) {
    slot.lastError.store(code, std::memory_order_relaxed);
    return false;
}

}  // namespace

bool ExchangeCommand(DeviceSlot& slot, const Command& command, void* data, StatusBlock* status) {
    Command addressed = command;
    addressed.device = static_cast<std::uint8_t>(slot.deviceNumber);
    const protocol::Block block = protocol::encodeCommand(addressed, platform::tickCount());

    StatusBlock ownStatus;
    StatusBlock* reply = status ? status : &ownStatus;
    platform::DeviceFile& file = slot.deviceHandle;
    // A connection left out of step by an earlier exchange is replaced first; a failed transfer
    // below leaves the file marked, so that its leftovers are never read as this one's reply.
    if (!file.inStep() || !file.writeMessages(block.data(), block.size()))
        return FailExchange(slot, BRVX_SYSTEM_ERROR);
    if (std::uint32_t length = command.dataLength; length != 0) {
        bool moved =
            command.dataFromUnit() ? file.readData(data, length) : file.writeMessages(data, length);
        if (!moved) return FailExchange(slot, BRVX_SYSTEM_ERROR);
    }
    if (!file.readBlock(reply->bytes.data(), reply->bytes.size()))
        return FailExchange(slot, BRVX_SYSTEM_ERROR);
    if (reply->status() != 0) return FailExchange(slot, reply->status());
    return true;
}

bool RunCommand(std::uint16_t device, const Command& command, void* data, StatusBlock* status) {
    if (!isSlotNumber(device)) {
        RecordGlobalError(BRVX_INVALID_DEVICE);
        return false;
    }
    DeviceSlot& slot = slotOf(device);
    if (!slot.deviceHandle.isOpen()) {
        RecordError(device, BRVX_INVALID_DEVICE);
        return false;
    }
    platform::MutexHold hold(*slot.ioMutex);
    if (!hold.acquired()) {
        // A previous owner that died mid-exchange may have left our connection's unit half-way
        // through a command of its own.
        if (hold.ownerDied()) slot.deviceHandle.markOutOfStep();
        RecordError(device, BRVX_SYSTEM_ERROR);
        return false;
    }
    return ExchangeCommand(slot, command, data, status);
}

}  // namespace brvx::lib
