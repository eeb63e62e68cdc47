// The command exchange: a command block, an optional data phase and a status block, run under
// the device's I/O mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "brevonix/protocol/blocks.h"
#include "brevonix/protocol/opcodes.h"
#include "brevonix/protocol/registers.h"
#include "slots.h"

namespace brvx::lib {

using enum protocol::Opcode;
using protocol::Command;
using protocol::kFlagDataFromUnit;
using protocol::kPortCount;
using namespace protocol::parameters;
using protocol::StatusBlock;

// A zeroed command carrying opcode, ready for its parameter bytes.
inline Command MakeCommand(std::uint8_t opcode) {
    Command command;
    command.opcode = opcode;
    return command;
}

// How a command waits for its unit's mutex: without a limit (the default), up to limitMs, or, for
// a thread that may be told to stop, in slices of limitMs until it takes the mutex or stop is set.
// A wait given up because of stop records nothing.
struct MutexWait {
    std::uint32_t limitMs = platform::NamedMutex::kInfinite;
    const std::atomic<bool>* stop = nullptr;
};

// Releases a unit's mutex that the caller took.
class MutexRelease {
  public:
    explicit MutexRelease(platform::NamedMutex& mutex) : mutex_(mutex) {}
    ~MutexRelease() { mutex_.release(); }
    MutexRelease(const MutexRelease&) = delete;
    MutexRelease& operator=(const MutexRelease&) = delete;

  private:
    platform::NamedMutex& mutex_;
};

// Checks the device, takes its I/O mutex and runs the exchange. False with the code recorded when
// it fails. data may be null when the command's length is 0; status may be null.
bool RunCommand(std::uint16_t device, const Command& command, void* data, StatusBlock* status,
                const MutexWait& wait = {});

// The longest wait for a unit's mutex on the way out (closing, stopping, unloading): the transfer
// limit, so that another process stopped while it holds the unit cannot hold this one up for
// longer than a silent unit could.
std::uint32_t BoundedMutexWaitMs();

// The exchange itself, for a slot whose ioMutex the caller holds.
bool ExchangeCommand(DeviceSlot& slot, const Command& command, void* data, StatusBlock* status);

}  // namespace brvx::lib
