// Block transfers: the identification record, the unit's buffer and its echo store.
#include <utility>

#include "brevonix.h"
#include "commands.h"

using namespace brvx::lib;

namespace {

// Swaps in place from both ends inwards; an odd count leaves the middle byte, and a count of 0 or
// 1 changes nothing.
void ReverseBytes(std::uint8_t* bytes, unsigned count) {
    for (unsigned i = 0; i < count / 2; ++i) std::swap(bytes[i], bytes[count - 1 - i]);
}

// Width, alignment and pointer tests shared by both buffer directions, in their order.
bool CheckBufferArguments(std::uint32_t device, std::uint32_t address, std::uint32_t length,
                          const void* buffer, std::uint32_t width) {
    // The width is bounded before it serves as a shift count in the mask below; a huge value would
    // make that shift undefined.
    if (buffer == nullptr || width > BRVX_WIDTH_32)
        return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    // The width is the base-2 logarithm of the element size in bytes: 0 gives mask 0 and accepts
    // everything, 1 gives 1, 2 gives 3. With width 2, address 6 leaves 6 & 3 = 2 and is refused.
    std::uint32_t mask = (1u << width) - 1;
    // A length of 0 passes, and no upper limit is tested here.
    if ((address & mask) != 0 || (length & mask) != 0)
        return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    return true;
}

bool TransferBuffer(std::uint32_t device, std::uint8_t opcode, std::uint32_t address,
                    std::uint32_t length, void* buffer, std::uint32_t width, std::uint8_t flags) {
    // The address goes out most significant byte first, so 0x00012345 fills four consecutive
    // parameters with 00, 01, 23 and 45. The length is not among the parameters: it goes with the
    // data phase.
    return SendCommand(device, opcode,
                       {{kParamWidth, LowByte(width)},
                        {kParamAddress, static_cast<std::uint8_t>(address >> 24)},
                        {kParamAddress + 1, static_cast<std::uint8_t>(address >> 16)},
                        {kParamAddress + 2, static_cast<std::uint8_t>(address >> 8)},
                        {kParamAddress + 3, static_cast<std::uint8_t>(address)}},
                       nullptr, {length, flags, buffer});
}

}  // namespace

extern "C" BRVX_API int32_t BrvxGetDevInfo(uint32_t device, BrvxDevInfo* info) {
    if (info == nullptr) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    if (!SendCommand(device, OP_GET_DEV_INFO, {}, nullptr,
                     {sizeof(BrvxDevInfo), kFlagDataFromUnit, info}))
        return 0;
    // The unit sends its byte counts most significant byte first.
    auto* bytes = reinterpret_cast<std::uint8_t*>(info);
    // Done only after a successful transfer. Reversal turns a received 12 34 into 34 12, which a
    // little-endian host reads as 0x1234. The fields at 0 and 2 take two bytes each and the one at
    // 4 takes four.
    ReverseBytes(bytes + 0, 2);
    ReverseBytes(bytes + 2, 2);
    ReverseBytes(bytes + 4, 4);
    return 1;
}

extern "C" BRVX_API int32_t brvx_read_buff(uint32_t device, uint32_t address, uint32_t length,
                                           void* buffer, uint32_t width) {
    if (!CheckBufferArguments(device, address, length, buffer, width)) return 0;
    return TransferBuffer(device, OP_READ_BUFF, address, length, buffer, width, kFlagDataFromUnit);
}

extern "C" BRVX_API int32_t brvx_write_buff(uint32_t device, uint32_t address, uint32_t length,
                                            const void* buffer, uint32_t width) {
    if (!CheckBufferArguments(device, address, length, buffer, width)) return 0;
    // A phase to the unit is only ever read from.
    return TransferBuffer(device, OP_WRITE_BUFF, address, length, const_cast<void*>(buffer), width,
                          0);
}

extern "C" BRVX_API int32_t brvx_read_echo(uint32_t device, uint32_t length, void* buffer) {
    if (buffer == nullptr) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    return SendCommand(device, OP_READ_ECHO, {}, nullptr, {length, kFlagDataFromUnit, buffer});
}

extern "C" BRVX_API int32_t brvx_write_echo(uint32_t device, uint32_t length, const void* buffer) {
    if (buffer == nullptr) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    return SendCommand(device, OP_WRITE_ECHO, {}, nullptr, {length, 0, const_cast<void*>(buffer)});
}
