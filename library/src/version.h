// The library's own and the unit driver's file versions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "brevonix/platform/version_resource.h"

namespace brvx::lib {

// The array references below carry this size in their type, so a buffer of another size does not
// compile.
inline constexpr std::size_t kVersionTextSize = 264;

void ReadVersions();
std::int32_t ReadLibraryVersion();
std::int32_t ReadDriverVersion();
// Returns a library error code; the value is written only once a version string has been found.
std::int32_t ReadFileVersion(const std::string& path, std::atomic<std::uint32_t>& value);
std::unique_ptr<platform::VersionInfo> LoadVersionBlock(
    const std::string& path, const platform::VersionTranslation** translation);
// Returns 1 with the text filled, or 0 with it empty.
int FindVersionString(const platform::VersionInfo& block,
                      const platform::VersionTranslation& translation, const char* name,
                      char (&text)[kVersionTextSize]);
std::uint32_t ParseVersionString(const char* text);

}  // namespace brvx::lib
