// Shared by the Linux implementation files: errno becomes the thread's platform error.
#pragma once

#include <cerrno>
#include <cstdint>

#include "brevonix/platform/last_error.h"

namespace brvx::platform::linux_impl {

inline void RecordErrno() {
    SetLastError(static_cast<std::uint32_t>(errno));
}
inline void RecordError(int code) {
    SetLastError(static_cast<std::uint32_t>(code));
}

}  // namespace brvx::platform::linux_impl
