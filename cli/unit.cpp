#include "unit.h"

#include "error_text.h"
#include "library.h"
#include "values.h"

namespace brvx::cli {

std::int32_t FailureCode(std::uint16_t device) {
    return BrvxGetLastError(device);
}

void ThrowCallError(std::uint16_t device, const char* call, std::int32_t code, CodeSource source) {
    bool gone = ClassifyCode(code, source) == CodeClass::kUnitGone;
    throw CommandError(gone ? kExitUnitGone : kExitUnitError,
                       "unit " + std::to_string(device) + ": " + call + ": error " +
                           std::to_string(code) + " (" + ErrorCodeText(code) + ")");
}

Unit::Unit(std::uint16_t device, BrvxWindowHandle window, std::uint32_t message) : device_(device) {
    LoadLibrary();
    // A failed open records its reason globally, or, when an opening command failed, in the
    // unit's slot (the unit then stays open). Neither code is ever cleared, so the one that
    // changed is the reason.
    std::int32_t globalBefore = BrvxGetLastError(BRVX_ANY_DEVICE);
    std::int32_t slotBefore = BrvxGetLastError(device);
    std::uint16_t opened = device;
    if (!BrvxCreate(&opened, window, message)) {
        std::int32_t global = BrvxGetLastError(BRVX_ANY_DEVICE);
        std::int32_t slot = BrvxGetLastError(device);
        bool openingCommandFailed = slot != slotBefore || (global == globalBefore && slot != 0);
        if (openingCommandFailed) BrvxClose(device);
        if (openingCommandFailed) ThrowCallError(device, "BrvxCreate", slot, CodeSource::kUnitCall);
        ThrowCallError(device, "BrvxCreate", global, CodeSource::kOpening);
    }
    device_ = opened;
}

Unit::~Unit() {
    BrvxClose(device_);
}

std::uint16_t ParseUnit(const std::string& text) {
    return static_cast<std::uint16_t>(ParseNumber(text, kHighestUnit, "unit number"));
}

}  // namespace brvx::cli
