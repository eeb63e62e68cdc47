#include "dump_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unit.h"

namespace brvx::cli {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

// "a/b" into "a" and "b"; "b" into "" and "b"; "/b" into "/" and "b".
void Split(const std::string& path, std::string& folder, std::string& name) {
    auto slash = path.rfind('/');
    folder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel's protected_symlinks rule: a link in a sticky folder that others may write is
// followed only by its owner, or when the folder's owner owns it too.
bool MayFollow(const struct stat& link, const struct stat& folder) {
    bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

}  // namespace

DumpFile::DumpFile(std::string path, SignalDescriptor& signals)
    : path_(std::move(path)), signals_(signals) {}

DumpFile::~DumpFile() {
    out_.reset();
    if (!temporary_.empty()) ::unlinkat(dirFd_, temporary_.c_str(), 0);
    if (dirFd_ >= 0) ::close(dirFd_);
}

void DumpFile::fail(int error) const {
    throw CommandError(kExitUnitError, "cannot write '" + path_ + "': " + std::strerror(error));
}

bool DumpFile::resolve() {
    std::string folder, name;
    Split(path_, folder, name);
    bool followed = false;
    for (int links = 0;; ++links) {
        if (name.empty() || name == "." || name == "..") fail(EISDIR);
        dirFd_ = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0) fail(errno);
        struct stat link {
        }, parent{};
        if (::fstatat(dirFd_, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(link.st_mode))
            break;
        if (links == kMostLinks) fail(ELOOP);
        if (::fstat(dirFd_, &parent) != 0) fail(errno);
        if (!MayFollow(link, parent))
            throw CommandError(kExitUnitError,
                               "cannot write '" + path_ + "': '" + name +
                                   "' is a symbolic link of another user's (uid " +
                                   std::to_string(link.st_uid) +
                                   ") in a sticky folder that others may write: not followed");
        char target[PATH_MAX];
        ssize_t length = ::readlinkat(dirFd_, name.c_str(), target, sizeof target);
        if (length <= 0 || length == sizeof target) fail(length < 0 ? errno : ENAMETOOLONG);
        std::string to(target, static_cast<std::size_t>(length)), toFolder;
        Split(to, toFolder, name);
        if (to[0] == '/' || folder.empty())
            folder = toFolder;
        else if (!toFolder.empty())
            folder += (folder == "/" ? "" : "/") + toFolder;
        ::close(dirFd_);
        dirFd_ = -1;
        followed = true;
    }
    name_ = name;
    return followed;
}

void DumpFile::open() {
    bool followed = resolve();
    struct stat info {};
    if (::fstatat(dirFd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail(errno);
        // A link the kernel alone can follow (/dev/stdout to "pipe:[...]") leads to what it
        // opens; any other missing name is a new file.
        if (followed) {
            try {
                out_ = OpenSpecialFile(AT_FDCWD, path_, true, signals_);
                struct stat opened {};
                if (::fstat(out_->fd(), &opened) == 0 && !S_ISREG(opened.st_mode)) return;
            } catch (const OutputFailed&) {
            }
            out_.reset();
        }
        createTemporary(nullptr);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        try {
            out_ = OpenSpecialFile(dirFd_, name_, false, signals_);
        } catch (const OutputFailed& failed) {
            fail(failed.error);
        }
        return;
    }
    // An existing file is replaced only by a caller who could write it.
    int probe = ::openat(dirFd_, name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) fail(errno);
    ::close(probe);
    createTemporary(&info);
}

void DumpFile::createTemporary(const struct stat* existing) {
    for (int attempt = 0;; ++attempt) {
        std::string candidate =
            "." + name_ + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
        int fd =
            ::openat(dirFd_, candidate.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, existing ? 0600 : 0666);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            fail(errno);
        }
        temporary_ = candidate;
        out_ = std::make_unique<Output>(fd, Output::Kind::kPollFirst, true, signals_);
        break;
    }
    if (!existing) return;
    // The owner where the caller may give it (root may), then the mode, which a change of owner
    // would have stripped of its set-id bits.
    if (::fchown(out_->fd(), existing->st_uid, existing->st_gid) != 0)
        static_cast<void>(::fchown(out_->fd(), static_cast<uid_t>(-1), existing->st_gid));
    if (::fchmod(out_->fd(), existing->st_mode & 07777) != 0) fail(errno);
}

void DumpFile::write(const std::string& text) {
    try {
        out_->write(text);
    } catch (const OutputFailed& failed) {
        fail(failed.error);
    }
    bytes_ += text.size();
}

void DumpFile::commit() {
    if (temporary_.empty()) {
        out_.reset();
        return;
    }
    if (::fsync(out_->fd()) != 0) fail(errno);
    try {
        out_->close();
    } catch (const OutputFailed& failed) {
        fail(failed.error);
    }
    if (::renameat(dirFd_, temporary_.c_str(), dirFd_, name_.c_str()) != 0) fail(errno);
    temporary_.clear();
}

}  // namespace brvx::cli
