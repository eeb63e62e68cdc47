/*
 * Maps library error codes to English text and to the class a caller acts on, by plain switches
 * without state. The texts are string literals, so callers never free them and may keep the
 * pointers. Classifying needs the code's source as well, since the same number can mean different
 * things.
 */
#include "error_text.h"

#include "brevonix.h"

namespace brvx {

const char* ErrorCodeText(std::int32_t code) {
    switch (code) {
        case BRVX_SUCCEEDED:
            return "Succeeded";
        case BRVX_SYSTEM_ERROR:
            return "System error occured";
        case BRVX_DEVICE_NOT_FOUND:
            return "Device not found";
        case BRVX_DEVICE_IN_USE:
            return "Device is in use";
        case BRVX_INVALID_DEVICE:
            return "Invalid device number";
        case BRVX_INVALID_ARGUMENT:
            return "Invalid argument";
        case BRVX_INVALID_PORT:
            return "Invalid port number";
        case BRVX_BAD_DIRECTION:
            return "Bad direction";
        case BRVX_DATA_NOT_ACCORD:
            return "Data not accord";
        default:
            return "Unknown error";
    }
}

CodeClass ClassifyCode(std::int32_t code, CodeSource source) {
    bool opening = source == CodeSource::kOpening;
    switch (code) {
        case BRVX_SUCCEEDED:
            return CodeClass::kSucceeded;
        case BRVX_SYSTEM_ERROR:
        case BRVX_INVALID_DEVICE:
            return CodeClass::kUnitGone;
        case BRVX_DEVICE_NOT_FOUND:
            return opening ? CodeClass::kUnitGone : CodeClass::kUnitError;
        // Code 3 from an opening gives kBusy; the same 3 from a call on a unit is that unit's own
        // status byte and gives kUnitError.
        case BRVX_DEVICE_IN_USE:
            return opening ? CodeClass::kBusy : CodeClass::kUnitError;
        case BRVX_INVALID_ARGUMENT:
        case BRVX_INVALID_PORT:
        case BRVX_BAD_DIRECTION:
        case BRVX_DATA_NOT_ACCORD:
            return CodeClass::kBadArgument;
        default:
            return CodeClass::kUnitError;
    }
}

const char* CodeClassName(CodeClass codeClass) {
    switch (codeClass) {
        case CodeClass::kSucceeded:
            return "succeeded";
        case CodeClass::kUnitGone:
            return "unit gone";
        case CodeClass::kBusy:
            return "busy";
        case CodeClass::kBadArgument:
            return "bad argument";
        case CodeClass::kUnitError:
            break;
    }
    // Reached for kUnitError and for a value outside the enumeration; without a default case, a
    // compiler can warn when a new class is not handled.
    return "unit error";
}

}  // namespace brvx
