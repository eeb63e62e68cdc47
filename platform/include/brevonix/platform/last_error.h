// The calling thread's platform error number: what the last failing platform call left behind.
// On Linux it carries errno values, plus the few platform codes named below.
#pragma once

#include <cstdint>

#include "brevonix/platform/export.h"

namespace brvx::platform {

// The running system lacks a facility this software needs.
inline constexpr std::uint32_t kErrorAppWrongOs = 1151;

BRVX_PLATFORM_API std::uint32_t LastError();
BRVX_PLATFORM_API void SetLastError(std::uint32_t code);

}  // namespace brvx::platform
