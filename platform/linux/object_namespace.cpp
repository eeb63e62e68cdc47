/*
 * Turns object and device names into paths inside one namespace directory, which is chosen from
 * the environment, made if missing and checked again on each request. The path builders check the
 * name first and then go through ObjectNamespace, which on refusal leaves an error code and a text
 * for the calling thread. File modes, existing files and socket peers are judged separately, from
 * a fresh look at the directory, and the same station test decides in all three whether its group
 * counts.
 */
#include "brevonix/platform/object_namespace.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "errno_error.h"
#include "namespace_policy.h"

namespace brvx::platform {
namespace {

using linux_impl::RecordError;

// The reason for this thread's latest refusal. ObjectNamespace clears it before making or checking
// the directory, so it is empty after a success.
thread_local std::string tRefusal;

struct NamespaceChoice {
    std::string dir;
    bool named = false;  // by BREVONIX_NAMESPACE: a station directory may be meant
};

// A variable that is set but empty counts as unset. With neither set, user 1000 gets
// /tmp/brevonix-1000.
NamespaceChoice ChosenNamespace() {
    if (const char* chosen = std::getenv("BREVONIX_NAMESPACE"); chosen && *chosen)
        return {chosen, true};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return {std::string(runtime) + "/brevonix", false};
    return {"/tmp/brevonix-" + std::to_string(getuid()), false};
}

// The constant false lets a check record its reason and fail in one return statement.
bool Refuse(int code, std::string why) {
    RecordError(code);
    tRefusal = std::move(why);
    return false;
}

bool IsMemberOf(gid_t group) {
    // The effective group is compared by itself because getgroups need not list it.
    if (getgid() == group || getegid() == group) return true;
    gid_t groups[256];
    int count = getgroups(256, groups);
    // A failed getgroups gives -1, which max turns into an empty range, so the answer is then no.
    return std::find(groups, groups + std::max(count, 0), group) != groups + std::max(count, 0);
}

// A station namespace: a setgid directory of a group this process belongs to, not writable by
// others.
bool IsStation(const struct stat& info) {
    return S_ISDIR(info.st_mode) && (info.st_mode & S_ISGID) != 0 &&
           (info.st_mode & S_IWOTH) == 0 && IsMemberOf(info.st_gid);
}

// The directory must be ours and closed to everybody else, like an agent's socket directory, or,
// where it was named explicitly, a station namespace of one of our groups. At the default path a
// group or setgid directory is refused even when it is ours: another user may have made it first.
bool IsTrustworthy(const NamespaceChoice& choice, const struct stat& info) {
    const std::string& dir = choice.dir;
    if (!S_ISDIR(info.st_mode)) return Refuse(ENOTDIR, dir + " is not a directory");
    bool ours = info.st_uid == getuid();
    // Only the write bits count: 0755 is closed, 0770 is not.
    bool closed = (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (choice.named) {
        if ((ours && closed) || IsStation(info)) return true;
        if (info.st_mode & S_IWOTH) return Refuse(EPERM, dir + " is writable by others");
        return Refuse(EPERM, dir +
                                 " is neither yours and closed to others nor a station "
                                 "directory of a group you belong to (setgid, mode 2770)");
    }
    if (!ours)
        return Refuse(EPERM, dir + " belongs to user " + std::to_string(info.st_uid) +
                                 ", not to you: another user made it; remove it, or name a "
                                 "directory of yours in BREVONIX_NAMESPACE");
    // This needs its own test, because a directory of ours with mode 2700 would pass the closed
    // test below.
    if (info.st_mode & S_ISGID)
        return Refuse(EPERM, dir +
                                 " is a setgid (station) directory: a station namespace is used "
                                 "only when named in BREVONIX_NAMESPACE");
    if (!closed)
        return Refuse(EPERM, dir + " is writable by group or others; make it 0700 or remove it");
    return true;
}

std::optional<struct stat> DirectoryOf(const std::string& dir) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the directory's place is seen as a link
    // and never passes as a station.
    if (lstat(dir.c_str(), &info) != 0) return std::nullopt;
    return info;
}

bool IsPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

namespace linux_impl {

mode_t ObjectFileMode(const std::string& namespaceDir) {
    auto dir = DirectoryOf(namespaceDir);
    // A station directory of mode 2770 gives 0660; a private directory, or one that cannot be
    // read, gives the narrower 0600.
    return dir && IsStation(*dir) ? 0660 : 0600;
}

bool TrustsObjectFile(const std::string& namespaceDir, const struct stat& file) {
    if (!S_ISREG(file.st_mode) && !S_ISSOCK(file.st_mode)) return false;
    // Our own file with no group or other bits, such as 0600, passes in either kind of namespace.
    // One with mode 0660 must pass the station test below.
    if (file.st_uid == getuid() && (file.st_mode & 077) == 0) return true;
    auto dir = DirectoryOf(namespaceDir);
    // Files made in a setgid directory take its group, so a different group means the file was not
    // simply created here by a member.
    return dir && IsStation(*dir) && file.st_gid == dir->st_gid && (file.st_mode & 007) == 0;
}

bool AdmitsPeer(const std::string& namespaceDir, int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    if (credentials.uid == getuid()) return true;
    auto dir = DirectoryOf(namespaceDir);
    if (!dir || !IsStation(*dir)) return false;
    // The peer's main group comes with its credentials and may be absent from the supplementary
    // list read below.
    if (credentials.gid == dir->st_gid) return true;
    gid_t groups[256];
    socklen_t groupsSize = sizeof groups;
    // groupsSize goes in as the buffer's size and comes back as the bytes filled, so 8 bytes mean
    // two groups. A list too long for the buffer fails the call, and the peer is refused.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &groupsSize) != 0) return false;
    std::size_t count = groupsSize / sizeof(gid_t);
    return std::find(groups, groups + count, dir->st_gid) != groups + count;
}

}  // namespace linux_impl

std::optional<std::string> ObjectNamespace() {
    NamespaceChoice choice = ChosenNamespace();
    const std::string& dir = choice.dir;
    tRefusal.clear();
    // A directory that exists already is no error here, since the checks below apply whoever made
    // it. Only the last path component is created, so a missing parent ends in a refusal.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // Copied at once, because building the message may change errno.
        int code = errno;
        Refuse(code, dir + " cannot be made: " + std::strerror(code));
        return std::nullopt;
    }
    struct stat info {};
    // With lstat a symbolic link at this path is not a directory, and IsTrustworthy refuses it
    // with ENOTDIR.
    if (lstat(dir.c_str(), &info) != 0) {
        int code = errno;
        Refuse(code, dir + " cannot be read: " + std::strerror(code));
        return std::nullopt;
    }
    if (!IsTrustworthy(choice, info)) return std::nullopt;
    return dir;
}

std::string NamespaceRefusal() {
    return tRefusal;
}

// Null has two meanings: the namespace was refused, with the reason in NamespaceRefusal, or it is
// a private one and that text is empty.
std::optional<unsigned> StationGroup() {
    auto dir = ObjectNamespace();
    if (!dir) return std::nullopt;
    auto info = DirectoryOf(*dir);
    if (!info || !IsStation(*info)) return std::nullopt;
    return static_cast<unsigned>(info->st_gid);
}

std::optional<std::string> DeviceFilePath(std::string_view devicePath) {
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    if (!devicePath.starts_with(kDevicePrefix)) {
        RecordError(ENOENT);
        return std::nullopt;
    }
    std::string_view name = devicePath.substr(kDevicePrefix.size());
    if (!IsPlainName(name) || name.find('\\') != std::string_view::npos) {
        RecordError(ENOENT);
        return std::nullopt;
    }
    auto dir = ObjectNamespace();
    if (!dir) return std::nullopt;
    return *dir + "/" + std::string(name);
}

std::optional<std::string> NamedObjectPath(std::string_view name) {
    if (name.empty()) {
        RecordError(EINVAL);
        return std::nullopt;
    }
    // Letters and digits stay; everything else becomes %XX, so distinct names stay distinct and no
    // name can climb out of the namespace.
    std::string flat = "object.";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15 and not negative ones.
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_';
        if (plain) {
            flat += static_cast<char>(c);
        } else {
            // The percent sign is itself escaped: a.b becomes a%2Eb, while a name already spelled
            // a%2Eb becomes a%252Eb.
            flat += '%';
            flat += kHex[c >> 4];
            flat += kHex[c & 15];
        }
    }
    auto dir = ObjectNamespace();
    if (!dir) return std::nullopt;
    return *dir + "/" + flat;
}

}  // namespace brvx::platform
