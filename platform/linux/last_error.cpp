/*
 * Keeps one error code per thread, zero until set, so threads never overwrite each other's.
 */
#include "brevonix/platform/last_error.h"

namespace brvx::platform {
namespace {
thread_local std::uint32_t threadLastError = 0;
}

std::uint32_t LastError() {
    return threadLastError;
}
void SetLastError(std::uint32_t code) {
    threadLastError = code;
}

}  // namespace brvx::platform
