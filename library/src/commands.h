// The one way the exports talk to a unit: build a zeroed block, set its parameter bytes, run it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "errors.h"
#include "exchange.h"

namespace brvx::lib {

// A parameter byte: its offset in the command block (15 to 23) and its value.
using Parameter = std::pair<unsigned, std::uint8_t>;

struct DataPhase {
    std::uint32_t length = 0;
    std::uint8_t flags = 0;  // kFlagDataFromUnit for a phase from the unit
    void* data = nullptr;
};

// Runs one command. False with the code recorded when it fails.
bool SendCommand(std::uint32_t device, std::uint8_t opcode,
                 std::initializer_list<Parameter> parameters = {}, StatusBlock* status = nullptr,
                 DataPhase phase = {}, const MutexWait& wait = {});

// Runs a one-byte query and stores its answer in *value on success only.
bool QueryByte(std::uint32_t device, std::uint8_t opcode,
               std::initializer_list<Parameter> parameters, std::uint8_t* value,
               const MutexWait& wait = {});

// Records an argument error where the device number points and fails the call.
inline bool RejectArgument(std::uint32_t device, std::int32_t code) {
    RecordError(device, code);
    return false;
}

inline std::uint8_t LowByte(std::uint32_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace brvx::lib
