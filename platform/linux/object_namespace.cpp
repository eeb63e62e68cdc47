#include "brevonix/platform/object_namespace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "errno_error.h"

namespace brvx::platform {
namespace {

using linux_impl::recordErrno;
using linux_impl::recordError;

std::string defaultNamespace() {
    if (const char* chosen = std::getenv("BREVONIX_NAMESPACE"); chosen && *chosen) return chosen;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/brevonix";
    return "/tmp/brevonix-" + std::to_string(getuid());
}

// The directory must be ours and closed to everybody else, like an agent's socket directory.
bool isTrustworthy(const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) {
        recordError(ENOTDIR);
        return false;
    }
    if (info.st_uid != getuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        recordError(EPERM);
        return false;
    }
    return true;
}

bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> objectNamespace() {
    std::string dir = defaultNamespace();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        recordErrno();
        return std::nullopt;
    }
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) {
        recordErrno();
        return std::nullopt;
    }
    if (!isTrustworthy(info)) return std::nullopt;
    return dir;
}

std::optional<std::string> deviceFilePath(std::string_view devicePath) {
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    if (!devicePath.starts_with(kDevicePrefix)) {
        recordError(ENOENT);
        return std::nullopt;
    }
    std::string_view name = devicePath.substr(kDevicePrefix.size());
    if (!isPlainName(name) || name.find('\\') != std::string_view::npos) {
        recordError(ENOENT);
        return std::nullopt;
    }
    auto dir = objectNamespace();
    if (!dir) return std::nullopt;
    return *dir + "/" + std::string(name);
}

std::optional<std::string> namedObjectPath(std::string_view name) {
    if (name.empty()) {
        recordError(EINVAL);
        return std::nullopt;
    }
    // Letters and digits stay; everything else becomes %XX, so distinct names stay distinct and no
    // name can climb out of the namespace.
    std::string flat = "object.";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_';
        if (plain) {
            flat += static_cast<char>(c);
        } else {
            flat += '%';
            flat += kHex[c >> 4];
            flat += kHex[c & 15];
        }
    }
    auto dir = objectNamespace();
    if (!dir) return std::nullopt;
    return *dir + "/" + flat;
}

}  // namespace brvx::platform
