// One-byte register reads and writes: ports, directions, unit type, switch value.
#include <cstring>

#include "brevonix.h"
#include "commands.h"

using namespace brvx::lib;

namespace {

// The register byte lands in the lowest-addressed byte of a value zeroed first, so a failed read
// leaves 0 and a good one the byte itself.
bool ReadWidened(std::uint32_t device, std::uint8_t address, std::uint32_t* value) {
    // Checked before the zeroing below, which writes through the pointer before brvx_peekb can
    // make its own null check.
    if (value == nullptr) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    *value = 0;
    // On a little-endian machine a register byte of 0x5A gives 0x0000005A; without the zeroing the
    // other three bytes would keep the caller's old contents.
    return brvx_peekb(device, address, reinterpret_cast<std::uint8_t*>(value));
}

}  // namespace

extern "C" BRVX_API int32_t brvx_peekb(uint32_t device, uint32_t address, uint8_t* value) {
    if (value == nullptr) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    return QueryByte(device, OP_PEEKB, {{kParamRegister, LowByte(address)}}, value);
}

// Sends register and value in one command without reading first, so the caller must supply the
// whole byte, including bits meant to stay as they are.
extern "C" BRVX_API int32_t brvx_pokeb(uint32_t device, uint32_t address, uint32_t value) {
    return SendCommand(device, OP_POKEB,
                       {{kParamRegister, LowByte(address)}, {kParamRegisterValue, LowByte(value)}});
}

extern "C" BRVX_API int32_t BrvxGetUnitType(uint32_t device, uint32_t* value) {
    return ReadWidened(device, brvx::protocol::kRegisterUnitType, value);
}

extern "C" BRVX_API int32_t BrvxGetSwitchValue(uint32_t device, uint32_t* value) {
    return ReadWidened(device, brvx::protocol::kRegisterSwitchValue, value);
}

extern "C" BRVX_API int32_t BrvxGetDirections(uint32_t device, uint32_t* value) {
    return ReadWidened(device, brvx::protocol::kRegisterDirections, value);
}

extern "C" BRVX_API int32_t BrvxSetDirections(uint32_t device, uint32_t directions) {
    return brvx_pokeb(device, brvx::protocol::kRegisterDirections, directions);
}

extern "C" BRVX_API int32_t BrvxInPort(uint32_t device, uint32_t port, uint8_t* value) {
    // Tested before the port, so a call wrong in both ways records BRVX_INVALID_ARGUMENT.
    if (value == nullptr) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    if (port >= kPortCount) return RejectArgument(device, BRVX_INVALID_PORT);
    // The port number serves directly as the register address.
    return brvx_peekb(device, port, value);
}

extern "C" BRVX_API int32_t BrvxOutPort(uint32_t device, uint32_t port, uint32_t value) {
    // brvx_pokeb has no range check of its own, so without this one a port of kPortCount or more
    // would be written as some other register.
    if (port >= kPortCount) return RejectArgument(device, BRVX_INVALID_PORT);
    return brvx_pokeb(device, port, value);
}
