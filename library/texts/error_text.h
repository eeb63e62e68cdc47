// The English text of a library error code, as the console and the tools show it, and what a
// code means to a program that must decide whether to reopen, retry or report.
#pragma once

#include <cstdint>

namespace brvx {

// "Succeeded", "System error occured", ... for the library's codes 0 to 8; "Unknown error" for
// any other code (a unit's own status byte).
const char* ErrorCodeText(std::int32_t code);

enum class CodeClass {
    kSucceeded,    // 0
    kUnitGone,     // 1 (an exchange failed: the unit no longer answers, and was dropped),
                   // 2 (no such unit), 4 (not open, or pulled out): open it again later
    kBusy,         // 3: another program has the unit open
    kBadArgument,  // 5 to 8: the call's arguments do not suit the call or the unit's state
    kUnitError,    // 9 to 255 and anything else: the unit's own status byte
};

CodeClass ClassifyCode(std::int32_t code);

// "succeeded", "unit gone", "busy", "bad argument", "unit error"
const char* CodeClassName(CodeClass codeClass);

}  // namespace brvx
