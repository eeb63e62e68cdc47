// Arbitrary bytes as an ELF image and as a resource body: reads fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "brevonix/platform/version_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using brvx::platform::VersionInfo;
    const void* value = nullptr;
    std::size_t length = 0;
    auto query = [&](const std::unique_ptr<VersionInfo>& info) {
        if (!info) return;
        info->queryValue("\\VarFileInfo\\Translation", &value, &length);
        info->queryValue("\\StringFileInfo\\040904b0\\FileVersion", &value, &length);
    };
    query(VersionInfo::fromImage(data, size));
    query(VersionInfo::parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
