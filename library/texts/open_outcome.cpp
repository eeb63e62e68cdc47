#include "open_outcome.h"

namespace brvx {

OpenOutcome OpenUnit(std::uint16_t device, BrvxWindowHandle window, std::uint32_t message) {
    const std::int32_t globalBefore = BrvxGetLastError(BRVX_ANY_DEVICE);
    const std::int32_t slotBefore = BrvxGetLastError(device);
    std::uint16_t number = device;
    if (BrvxCreate(&number, window, message)) return OpenOutcome{true};
    const std::int32_t global = BrvxGetLastError(BRVX_ANY_DEVICE);
    const std::int32_t slot = BrvxGetLastError(device);

    OpenOutcome outcome;
    // The number was open in this process already: nothing of it is this open's to release.
    if (slot == slotBefore && global == BRVX_DEVICE_IN_USE) {
        outcome.code = global;
        return outcome;
    }
    // A close that fails with anything but 4 found the number open (and leaves it open).
    const bool closed = BrvxClose(device) != 0;
    const bool slotOpened =
        slot != slotBefore || closed || BrvxGetLastError(device) != BRVX_INVALID_DEVICE;
    // An opened slot whose code did not change failed at its event thread (the library-wide
    // code), or at an opening command that left the code that was there already.
    if (slotOpened && (slot != slotBefore || global == globalBefore)) {
        outcome.code = slot;
        outcome.source = CodeSource::kUnitCall;
    } else {
        outcome.code = global;
    }
    return outcome;
}

}  // namespace brvx
