#include "unit.h"

#include "error_text.h"

namespace brvx::cli {

std::int32_t FailureCode(std::uint16_t device) {
    return BrvxGetLastError(device);
}

void ThrowCallError(std::uint16_t device, const char* call, std::int32_t code) {
    bool gone = code == BRVX_DEVICE_NOT_FOUND || code == BRVX_INVALID_DEVICE;
    throw CommandError(gone ? kExitUnitGone : kExitUnitError,
                       "unit " + std::to_string(device) + ": " + call + ": error " +
                           std::to_string(code) + " (" + ErrorCodeText(code) + ")");
}

Unit::Unit(std::uint16_t device, BrvxWindowHandle window, std::uint32_t message) : device_(device) {
    std::uint16_t opened = device;
    if (!BrvxCreate(&opened, window, message))
        ThrowCallError(device, "BrvxCreate", BrvxGetLastError(BRVX_ANY_DEVICE));
    device_ = opened;
}

Unit::~Unit() {
    BrvxClose(device_);
}

std::uint16_t ParseUnit(const std::string& text) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (...) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value > 15 || text[0] == '-')
        throw CommandError(kExitUsage, "'" + text + "' is not a unit number 0 to 15");
    return static_cast<std::uint16_t>(value);
}

}  // namespace brvx::cli
