#include "error_text.h"

namespace brvx {

const char* ErrorCodeText(std::int32_t code) {
    switch (code) {
        case 0:
            return "Succeeded";
        case 1:
            return "System error occured";
        case 2:
            return "Device not found";
        case 3:
            return "Device is in use";
        case 4:
            return "Invalid device number";
        case 5:
            return "Invalid argument";
        case 6:
            return "Invalid port number";
        case 7:
            return "Bad direction";
        case 8:
            return "Data not accord";
        default:
            return "Unknown error";
    }
}

}  // namespace brvx
