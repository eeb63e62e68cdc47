/*
 * Reads version records from a named section of an ELF file and answers lookups by key. Loading
 * maps the file, walks the section headers to the wanted name, and hands that section's text to
 * the parser, which checks a magic first line and turns later lines into translations or string
 * entries. A malformed line rejects the whole text. The result keeps its own copies, so the
 * mapping can go before the first lookup.
 */
#include "brevonix/platform/version_resource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "brevonix/platform/last_error.h"

namespace brvx::platform {
namespace {

constexpr std::string_view kMagicLine = "BRVXVERS 1";
constexpr std::string_view kTranslationKey = "\\VarFileInfo\\Translation";

// Reads integers of the image's byte order from offsets already checked against its size.
std::uint64_t ReadLittle(const unsigned char* at, unsigned bytes) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= std::uint64_t(at[i]) << (8 * i);
    return value;
}

// Subtracts instead of adding, so a huge offset or length from the file cannot wrap around: offset
// 90 with length 20 in 100 bytes compares 20 with 10 and fails.
bool Fits(std::uint64_t offset, std::uint64_t length, std::size_t size) {
    return offset <= size && length <= size - offset;
}

// The [offset, size) of the named section in an ELF image (32 or 64-bit, little-endian).
std::optional<std::pair<std::size_t, std::size_t>> FindSection(const unsigned char* image,
                                                               std::size_t size,
                                                               std::string_view wanted) {
    // The 32-bit ELF header is 52 bytes, so the fixed offsets read below stay inside it; the
    // 64-bit one needs 64, checked once the class byte is known.
    if (size < 52 ||
        std::memcmp(image,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        image[5] != 1)
        return std::nullopt;
    bool wide = image[4] == 2;
    if (!wide && image[4] != 1) return std::nullopt;
    if (wide && size < 64) return std::nullopt;
    std::uint64_t tableOffset = wide ? ReadLittle(image + 0x28, 8) : ReadLittle(image + 0x20, 4);
    std::uint64_t entrySize = ReadLittle(image + (wide ? 0x3A : 0x2E), 2);
    std::uint64_t count = ReadLittle(image + (wide ? 0x3C : 0x30), 2);
    std::uint64_t namesIndex = ReadLittle(image + (wide ? 0x3E : 0x32), 2);
    std::uint64_t needed = wide ? 64 : 40;
    // Entries may be larger than the fields read here, as the file's own entry size is the stride;
    // a smaller one would let reads run past the last entry.
    if (entrySize < needed || count == 0 || namesIndex >= count) return std::nullopt;
    // The division bounds the table's length by the image and Fits then bounds its place, so
    // sectionAt needs no checks for an index below count.
    if (count > size / entrySize || !Fits(tableOffset, count * entrySize, size))
        return std::nullopt;

    struct Section {
        std::uint64_t name, type, offset, size;
    };
    auto sectionAt = [&](std::uint64_t index) {
        const unsigned char* entry = image + tableOffset + index * entrySize;
        if (wide)
            return Section{ReadLittle(entry, 4), ReadLittle(entry + 4, 4),
                           ReadLittle(entry + 0x18, 8), ReadLittle(entry + 0x20, 8)};
        return Section{ReadLittle(entry, 4), ReadLittle(entry + 4, 4), ReadLittle(entry + 0x10, 4),
                       ReadLittle(entry + 0x14, 4)};
    };
    // A section of this type takes no bytes in the file, so its offset and size must not be used
    // to read the image.
    constexpr std::uint64_t kNoBits = 8;
    Section names = sectionAt(namesIndex);
    if (names.type == kNoBits || !Fits(names.offset, names.size, size)) return std::nullopt;
    const char* nameTable = reinterpret_cast<const char*>(image + names.offset);
    for (std::uint64_t index = 0; index < count; ++index) {
        Section section = sectionAt(index);
        if (section.name >= names.size) continue;
        std::size_t room = static_cast<std::size_t>(names.size - section.name);
        const char* name = nameTable + section.name;
        std::size_t length = strnlen(name, room);
        // A length equal to room means no terminator came before the table's end, and such a name
        // never matches.
        if (length == room || std::string_view(name, length) != wanted) continue;
        // The first section with the name decides; a later one of the same name is not tried.
        if (section.type == kNoBits || !Fits(section.offset, section.size, size))
            return std::nullopt;
        return std::make_pair(static_cast<std::size_t>(section.offset),
                              static_cast<std::size_t>(section.size));
    }
    return std::nullopt;
}

std::optional<std::uint16_t> ParseHex16(std::string_view text) {
    // Four digits fill 16 bits exactly, so the value cannot overflow: "04b0" runs through 0, 4, 75
    // and 1200.
    if (text.size() != 4) return std::nullopt;
    std::uint16_t value = 0;
    for (char c : text) {
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
        if (digit < 0) return std::nullopt;
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

std::string LowerHex(std::uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::unique_ptr<VersionInfo> VersionInfo::parse(std::string_view body) {
    // The compiler stores the section as a zero-terminated string.
    if (auto end = body.find('\0'); end != std::string_view::npos) body = body.substr(0, end);
    std::unique_ptr<VersionInfo> info(new VersionInfo());
    std::size_t lineNumber = 0;
    while (!body.empty()) {
        std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (lineNumber++ == 0) {
            if (line != kMagicLine) return nullptr;
            continue;
        }
        if (line.empty()) continue;
        // Fixed columns: kind at 0, language at 2 to 5, code page at 7 to 10, so the shortest line
        // has 11 characters, as in "T 0409 04b0".
        if (line.size() < 11 || line[1] != ' ' || line[6] != ' ') return nullptr;
        auto language = ParseHex16(line.substr(2, 4));
        auto codePage = ParseHex16(line.substr(7, 4));
        if (!language || !codePage) return nullptr;
        if (line[0] == 'T' && line.size() == 11) {
            info->translations_.push_back({*language, *codePage});
        } else if (line[0] == 'S' && line.size() > 12 && line[11] == ' ') {
            // The first '=' splits the pair, so a value may be empty or hold more of them: "S 0409
            // 04B0 Name=1=2" is stored under \StringFileInfo\040904b0\Name as "1=2".
            std::string_view pair = line.substr(12);
            std::size_t equals = pair.find('=');
            if (equals == 0 || equals == std::string_view::npos) return nullptr;
            info->strings_.push_back({"\\StringFileInfo\\" + LowerHex(*language) +
                                          LowerHex(*codePage) + "\\" +
                                          std::string(pair.substr(0, equals)),
                                      std::string(pair.substr(equals + 1))});
        } else {
            return nullptr;
        }
    }
    // An empty body never enters the loop, so no magic line was seen.
    if (lineNumber == 0) return nullptr;
    return info;
}

std::unique_ptr<VersionInfo> VersionInfo::fromImage(const unsigned char* image, std::size_t size) {
    auto section = FindSection(image, size, kSectionName);
    if (!section) return nullptr;
    return parse(
        std::string_view(reinterpret_cast<const char*>(image) + section->first, section->second));
}

std::unique_ptr<VersionInfo> VersionInfo::load(const std::string& path) {
    // Mapped, not read: only the pages the lookup touches (headers, section table, the section)
    // are brought in, so a large program costs the library's load nothing extra.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ENOENT);
        return nullptr;
    }
    struct stat info {};
    // mmap() refuses a length of zero, so an empty file is turned away here along with one over
    // the limit.
    bool sized = fstat(fd, &info) == 0 && info.st_size > 0 &&
                 static_cast<std::uint64_t>(info.st_size) <= kFileSizeLimit;
    void* image =
        sized ? mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
              : MAP_FAILED;
    ::close(fd);
    if (!sized) {
        SetLastError(EFBIG);
        return nullptr;
    }
    if (image == MAP_FAILED) {
        SetLastError(EIO);
        return nullptr;
    }
    auto size = static_cast<std::size_t>(info.st_size);
    auto version = fromImage(static_cast<const unsigned char*>(image), size);
    munmap(image, size);
    if (!version) SetLastError(ENODATA);
    return version;
}

// Hands out pointers into this object's own storage, so they hold no longer than it does. Of
// duplicate string keys the first in the file wins. A string's length counts its terminator, and
// the translation key yields the first translation alone. On false the outputs are untouched.
bool VersionInfo::queryValue(std::string_view key, const void** value, std::size_t* length) const {
    if (EqualsIgnoringCase(key, kTranslationKey)) {
        if (translations_.empty()) return false;
        *value = &translations_.front();
        *length = sizeof(VersionTranslation);
        return true;
    }
    for (const Entry& entry : strings_) {
        if (!EqualsIgnoringCase(key, entry.key)) continue;
        *value = entry.value.c_str();
        *length = entry.value.size() + 1;
        return true;
    }
    return false;
}

}  // namespace brvx::platform
