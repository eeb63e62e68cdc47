// The English text of a library error code, as the console and the command-line tool show it.
#pragma once

#include <cstdint>

namespace brvx {

// "Succeeded", "System error occured", ... for the library's codes 0 to 8; "Unknown error" for
// any other code (a unit's own status byte).
const char* ErrorCodeText(std::int32_t code);

}  // namespace brvx
