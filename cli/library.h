// Loading the device library (see library.cpp).
#pragma once

#include <cstdint>

namespace brvx::cli {

// Loads the library unless it is loaded; throws a CommandError with kExitCannotStart and the
// reason when it is missing or refuses to start.
void LoadLibrary();
// Throws the CommandError for a namespace directory the platform refused with this error.
[[noreturn]] void ThrowNamespaceRefused(std::uint32_t error);

}  // namespace brvx::cli
