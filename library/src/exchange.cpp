#include "exchange.h"

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "errors.h"

namespace brvx::lib {
namespace {

void storeLittleEndian(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void storeBigEndian(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

// The exchange records into the slot directly, without libraryLock: brvx_done holds that lock
// while it waits for service threads whose probes run exchanges.
int FailExchange(DeviceSlot& slot, std::int32_t code) {
    slot.lastError.store(code, std::memory_order_relaxed);
    return 0;
}

}  // namespace

int ExchangeCommand(DeviceSlot& slot, CommandBlock* command, void* data, StatusBlock* status) {
    std::memcpy(command->signature, "BRVC", 4);
    storeLittleEndian(command->tag, platform::tickCount());
    std::uint32_t length;
    std::memcpy(&length, command->dataLength, 4);
    storeBigEndian(command->dataLength, length);
    command->deviceNumber = static_cast<std::uint8_t>(slot.deviceNumber);

    StatusBlock ownStatus;
    StatusBlock* reply = status ? status : &ownStatus;
    platform::DeviceFile& file = slot.deviceHandle;
    // A connection left out of step by an earlier exchange is replaced first; a failed transfer
    // below leaves the file marked, so that its leftovers are never read as this one's reply.
    if (!file.inStep() || !file.writeMessages(command, sizeof(CommandBlock)))
        return FailExchange(slot, BRVX_SYSTEM_ERROR);
    if (length != 0) {
        bool fromUnit = (command->flags & kFlagDataFromUnit) != 0;
        bool moved = fromUnit ? file.readData(data, length) : file.writeMessages(data, length);
        if (!moved) return FailExchange(slot, BRVX_SYSTEM_ERROR);
    }
    if (!file.readBlock(reply, sizeof(StatusBlock))) return FailExchange(slot, BRVX_SYSTEM_ERROR);
    if (reply->status() != 0) return FailExchange(slot, reply->status());
    return 1;
}

int RunCommand(std::uint16_t device, CommandBlock* command, void* data, StatusBlock* status) {
    if (!isSlotNumber(device)) {
        RecordGlobalError(BRVX_INVALID_DEVICE);
        return 0;
    }
    DeviceSlot& slot = slotOf(device);
    if (!slot.deviceHandle.isOpen()) {
        RecordError(device, BRVX_INVALID_DEVICE);
        return 0;
    }
    platform::MutexHold hold(*slot.ioMutex);
    if (!hold.acquired()) {
        // A previous owner that died mid-exchange may have left our connection's unit half-way
        // through a command of its own.
        if (hold.ownerDied()) slot.deviceHandle.markOutOfStep();
        RecordError(device, BRVX_SYSTEM_ERROR);
        return 0;
    }
    return ExchangeCommand(slot, command, data, status);
}

}  // namespace brvx::lib
