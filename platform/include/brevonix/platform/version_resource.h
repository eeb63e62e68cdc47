// Version resources: a file's version information (translations and string tables by language
// and code page), kept in the ELF section ".brvx_version" of the file.
//
// The section holds lines of text:
//     BRVXVERS 1
//     T 0409 04B0                          a translation: language, code page (hexadecimal)
//     S 0409 04B0 FileVersion=1, 0, 0, 1   a string of the table for that pair
// The CMake function brevonix_version_resource() writes it at build time.
//
// Every offset and size read from a file is checked against the file: a corrupt or hostile file
// is a failed load, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brevonix/platform/export.h"

namespace brvx::platform {

struct VersionTranslation {
    std::uint16_t language;
    std::uint16_t codePage;
};

class BRVX_PLATFORM_API VersionInfo {
  public:
    static constexpr std::size_t kFileSizeLimit = 512u << 20;
    static constexpr const char* kSectionName = ".brvx_version";

    // Null when the file is missing, not an ELF file, has no resource or a malformed one.
    static std::unique_ptr<VersionInfo> load(const std::string& path);
    // The resource found in an ELF image in memory, or null.
    static std::unique_ptr<VersionInfo> fromImage(const unsigned char* image, std::size_t size);
    // A resource section's body, or null when it is malformed.
    static std::unique_ptr<VersionInfo> parse(std::string_view body);

    // "\VarFileInfo\Translation" gives the first translation (a VersionTranslation);
    // "\StringFileInfo\llllcccc\Name" a zero-terminated string. False when there is none.
    bool queryValue(std::string_view key, const void** value, std::size_t* length) const;

  private:
    struct Entry {
        std::string key;  // "\StringFileInfo\040904b0\FileVersion", lower-case hexadecimal
        std::string value;
    };
    VersionInfo() = default;
    std::vector<VersionTranslation> translations_;
    std::vector<Entry> strings_;
};

}  // namespace brvx::platform
