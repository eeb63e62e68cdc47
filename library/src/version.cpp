/*
 * Reads the version strings of the library's own file and the driver's file and caches each as one
 * packed 32-bit number in the library state. A file's version block is loaded, its FileVersion
 * string is looked up under the block's own translation and then under a fixed list of others, and
 * the first two numbers in it are packed. A cached 0 means not read yet, so later requests try
 * again until a nonzero value is stored.
 */
#include "version.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "brevonix.h"
#include "brevonix/platform/module.h"
#include "errors.h"
#include "slots.h"

namespace brvx::lib {
namespace {

constexpr const char* kTranslationKey = "\\VarFileInfo\\Translation";
constexpr const char* kStringKeyFormat = "\\StringFileInfo\\%04x%04x\\%s";
constexpr const char* kFileVersionName = "FileVersion";

// Tried in this order when a file's own translation names no string table that has the string.
constexpr std::uint16_t kScanCodePages[] = {0x0000, 0x03A4, 0x03B5, 0x03B6, 0x04B0, 0x04E2,
                                            0x04E3, 0x04E4, 0x04E5, 0x04E6, 0x04E7, 0x04E8};
constexpr std::uint16_t kScanLanguages[] = {
    0x0401, 0x0402, 0x0403, 0x0404, 0x0405, 0x0406, 0x0407, 0x0408, 0x0409, 0x040A, 0x040B, 0x040C,
    0x040D, 0x040E, 0x040F, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418,
    0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0804, 0x0807, 0x0809,
    0x080A, 0x080C, 0x0810, 0x0813, 0x0814, 0x0816, 0x081A, 0x0C0C, 0x100C};
static_assert(std::size(kScanCodePages) == 12 && std::size(kScanLanguages) == 45);

// Builds a key such as \StringFileInfo\040904b0\FileVersion for language 0x0409 and code page
// 0x04B0. The text is left alone when the key is not found, so a caller can go on trying.
bool LookUpString(const platform::VersionInfo& block, std::uint16_t language,
                  std::uint16_t codePage, const char* name, char (&text)[kVersionTextSize]) {
    char key[64 + kVersionTextSize];
    std::snprintf(key, sizeof key, kStringKeyFormat, language, codePage, name);
    const void* value = nullptr;
    std::size_t length = 0;
    if (!block.queryValue(key, &value, &length)) return false;
    std::snprintf(text, sizeof text, "%s",
                  static_cast<const char*>(value));  // at most 263 characters
    return true;
}

// The standard unsigned conversion in base 10, as 32 bits: every following digit, saturating.
std::uint32_t ReadNumber(const char*& cursor) {
    std::uint64_t value = 0;
    bool overflow = false;
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        value = value * 10 + static_cast<std::uint64_t>(*cursor - '0');
        // Starting again from 0 keeps the 64-bit value from wrapping however many digits follow,
        // while the flag remembers the overflow: 4294967296 gives 0xFFFFFFFF.
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0;
        }
    }
    return overflow ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// Skips anything that is not a digit; at the end of the text it yields 0 and stays there.
std::uint32_t NextNumber(const char*& cursor) {
    while (*cursor != '\0' && !(*cursor >= '0' && *cursor <= '9')) ++cursor;
    return ReadNumber(cursor);
}

}  // namespace

std::uint32_t ParseVersionString(const char* text) {
    const char* cursor = text;
    // Each call moves the cursor, so the order matters: "2.15.3" gives major 2 and minor 15, and
    // the rest is ignored.
    std::uint32_t major = NextNumber(cursor);
    std::uint32_t minor = NextNumber(cursor);
    return BRVX_VERSION_PACK(major, minor);
}

// Sets the translation only on success. It points at data reached through the returned block, so
// keep the block for as long as the translation is used.
std::unique_ptr<platform::VersionInfo> LoadVersionBlock(
    const std::string& path, const platform::VersionTranslation** translation) {
    auto block = platform::VersionInfo::load(path);
    if (!block) return nullptr;
    const void* value = nullptr;
    std::size_t length = 0;
    // An entry too short for one translation counts as none; of several, the first is used.
    if (!block->queryValue(kTranslationKey, &value, &length) ||
        length < sizeof(platform::VersionTranslation))
        return nullptr;
    *translation = static_cast<const platform::VersionTranslation*>(value);
    return block;
}

int FindVersionString(const platform::VersionInfo& block,
                      const platform::VersionTranslation& translation, const char* name,
                      char (&text)[kVersionTextSize]) {
    if (LookUpString(block, translation.language, translation.codePage, name, text)) return 1;
    // At most 12 x 45 = 540 further lookups, with all languages tried under one code page before
    // the next; the first hit wins.
    for (std::uint16_t codePage : kScanCodePages)
        for (std::uint16_t language : kScanLanguages)
            if (LookUpString(block, language, codePage, name, text)) return 1;
    text[0] = '\0';
    return 0;
}

std::int32_t ReadFileVersion(const std::string& path, std::atomic<std::uint32_t>& value) {
    const platform::VersionTranslation* translation = nullptr;
    auto block = LoadVersionBlock(path, &translation);
    if (!block) return BRVX_SYSTEM_ERROR;
    char text[kVersionTextSize];
    if (!FindVersionString(*block, *translation, kFileVersionName, text))
        return BRVX_DEVICE_NOT_FOUND;
    // A text without digits parses to 0, which is stored and reported as an invalid argument.
    value.store(ParseVersionString(text));
    return value.load() != 0 ? BRVX_SUCCEEDED : BRVX_INVALID_ARGUMENT;
}

std::int32_t ReadLibraryVersion() {
    auto name = platform::ModuleFileName(TheLibraryState().moduleHandle);
    if (!name) return BRVX_SUCCEEDED;  // no name: the value stays 0 and no failure is reported
    return ReadFileVersion(*name, TheLibraryState().libraryVersion);
}

std::int32_t ReadDriverVersion() {
    auto directory = platform::SystemDirectory();
    if (!directory) return BRVX_SUCCEEDED;
    // The unit driver's file, in the drivers folder of the system directory.
    auto driverFile = std::filesystem::path(*directory) / "drivers" / "brevonix.sys";
    return ReadFileVersion(driverFile.string(), TheLibraryState().driverVersion);
}

void ReadVersions() {
    // The result codes are dropped here: a version that could not be read stays 0, and
    // BrvxGetVersion tries it again and reports the failure.
    if (TheLibraryState().driverVersion.load() == 0) ReadDriverVersion();
    if (TheLibraryState().libraryVersion.load() == 0) ReadLibraryVersion();
}

}  // namespace brvx::lib

using namespace brvx::lib;

// Either pointer may be null. Nothing is written through them on failure, and a failure on the
// library's file returns before the driver's is tried.
extern "C" BRVX_API int32_t BrvxGetVersion(uint32_t* libraryVersion, uint32_t* driverVersion) {
    LibraryState& state = TheLibraryState();
    if (state.libraryVersion.load() == 0) {
        if (std::int32_t code = ReadLibraryVersion(); code != BRVX_SUCCEEDED) {
            RecordGlobalError(code);
            return 0;
        }
    }
    if (state.driverVersion.load() == 0) {
        if (std::int32_t code = ReadDriverVersion(); code != BRVX_SUCCEEDED) {
            RecordGlobalError(code);
            return 0;
        }
    }
    if (libraryVersion) *libraryVersion = state.libraryVersion.load();
    if (driverVersion) *driverVersion = state.driverVersion.load();
    return 1;
}
