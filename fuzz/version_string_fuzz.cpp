// Arbitrary text as a "FileVersion" string: packing never reads past the terminator.
#include <cstddef>
#include <cstdint>
#include <string>

#include "version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::uint32_t packed = brvx::lib::ParseVersionString(text.c_str());
    // Each byte of the packed value holds major or minor divided down; the digit bytes stay
    // below 10.
    if (((packed >> 16) & 0xFF) > 9 || (packed & 0xFF) > 9) __builtin_trap();
    return 0;
}
