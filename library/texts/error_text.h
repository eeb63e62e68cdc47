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
    kUnitGone,     // the unit is not there, no longer answers or is no longer open: open it
                   // again later
    kBusy,         // the unit is open already
    kBadArgument,  // the call's arguments do not suit the call or the unit's state
    kUnitError,    // the unit's own status byte
};

// Where a code was read. A unit's own status byte is kept in the same place as the library's
// codes, so 2 and 3 mean "no such unit" and "open already" only for the code BrvxCreate leaves
// globally; from a call on an open unit (an opening command's included) they are the unit's own.
enum class CodeSource {
    kOpening,   // BrvxGetLastError(BRVX_ANY_DEVICE) after BrvxCreate failed
    kUnitCall,  // BrvxGetLastError(device) after a call on the unit failed
};

// 0 succeeded; 1 (a transfer failed and the unit was dropped, or another system call failed) and
// 4 (not open, or pulled out) the unit has gone; 5 to 8 a bad argument; at opening 2 the unit has
// gone and 3 busy; anything else the unit's own error.
CodeClass ClassifyCode(std::int32_t code, CodeSource source);

// "succeeded", "unit gone", "busy", "bad argument", "unit error"
const char* CodeClassName(CodeClass codeClass);

}  // namespace brvx
