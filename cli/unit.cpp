/*
 * Opens a unit for as long as a Unit object lives and turns failed library calls into a
 * CommandError holding a message and an exit code. The code's class picks the exit status, and
 * that depends on where the code was read.
 */
#include "unit.h"

#include "error_text.h"
#include "library.h"
#include "open_outcome.h"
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
    // Judged by what this open left (the slot's code, or the library-wide one), and released.
    OpenOutcome outcome = OpenUnit(device, window, message);
    // Throwing here means ~Unit never runs, so BrvxClose is called only for a unit that opened.
    if (!outcome.opened) ThrowCallError(device, "BrvxCreate", outcome.code, outcome.source);
}

Unit::~Unit() {
    BrvxClose(device_);
}

std::uint16_t ParseUnit(const std::string& text) {
    return static_cast<std::uint16_t>(ParseNumber(text, kHighestUnit, "unit number"));
}

}  // namespace brvx::cli
