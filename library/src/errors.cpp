/*
 * Keeps the last error code per slot, with one global code for other device numbers. Writing and
 * reading choose the place by the same test, so a code is found under the number it was recorded
 * for.
 */
#include "errors.h"

#include "brevonix.h"
#include "slots.h"

namespace brvx::lib {

void RecordError(std::uint32_t device, std::int32_t code) {
    std::uint16_t number = DeviceNumberOf(device);
    std::lock_guard lock(TheLibraryState().libraryLock);
    if (IsSlotNumber(number))
        SlotOf(number).lastError.store(code, std::memory_order_relaxed);
    else
        TheLibraryState().globalLastError.store(code, std::memory_order_relaxed);
}

void RecordGlobalError(std::int32_t code) {
    std::lock_guard lock(TheLibraryState().libraryLock);
    TheLibraryState().globalLastError.store(code, std::memory_order_relaxed);
}

}  // namespace brvx::lib

extern "C" BRVX_API int32_t BrvxGetLastError(uint32_t device) {
    using namespace brvx::lib;
    // 0x10003 reads slot 3, 0xFFFF the global code. Reading neither clears nor records anything.
    std::uint16_t number = DeviceNumberOf(device);
    std::lock_guard lock(TheLibraryState().libraryLock);
    return IsSlotNumber(number) ? SlotOf(number).lastError.load(std::memory_order_relaxed)
                                : TheLibraryState().globalLastError.load(std::memory_order_relaxed);
}
