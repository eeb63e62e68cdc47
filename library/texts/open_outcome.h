// Opening one unit by its number, judged by what that open left rather than by codes left from
// earlier calls: the one rule the tools, the gateway and the MQTT bridge share.
#pragma once

#include <cstdint>

#include "brevonix.h"
#include "error_text.h"

namespace brvx {

struct OpenOutcome {
    bool opened = false;
    std::int32_t code = BRVX_SUCCEEDED;        // why the open failed
    CodeSource source = CodeSource::kOpening;  // where that code was read

    CodeClass codeClass() const { return ClassifyCode(code, source); }
};

// BrvxCreate of `device` (0 to 15). A failure before the unit's file opened is recorded in the
// library-wide code; a failure of an opening command in the unit's slot, which BrvxCreate then
// leaves open. Neither code is cleared by a success, so the code of this open is the slot's when
// it opened the slot, and the library-wide code, read at once, otherwise. Whether it opened the
// slot shows in the slot's code changing, or else in closing it: a close of a number that is not
// open sends nothing and records 4. A failed open is released that way (should that close fail
// on a unit still there, the next open says busy), but for a number that was open in this process
// already (code 3, busy, from the opening: the caller's to close). The caller keeps every other
// call on `device` out of the way meanwhile (one thread per unit).
OpenOutcome OpenUnit(std::uint16_t device, BrvxWindowHandle window, std::uint32_t message);

}  // namespace brvx
