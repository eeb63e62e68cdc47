#include "brevonix/platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "brevonix/platform/object_namespace.h"
#include "errno_error.h"
#include "namespace_policy.h"

namespace brvx::platform {

using linux_impl::RecordErrno;
using linux_impl::RecordError;

// The mapped contents of a mutex file. Only fully initialised files ever carry the final name,
// because they are prepared under a private name and then linked (or renamed) into place.
struct NamedMutex::Shared {
    static constexpr std::uint32_t kMagic = 0x4D585642;  // "BVXM"
    // 1: no boot stamp. 2: boot stamp.
    static constexpr std::uint32_t kVersion = 2;
    std::uint32_t magic;
    std::uint32_t version;
    char boot[40];  // the boot it was made in, as the kernel names it
    pthread_mutex_t mutex;
};

namespace {

// The first layout, without a boot stamp: still used by processes of the earlier release.
struct FirstLayout {
    std::uint32_t magic;
    std::uint32_t version;
    pthread_mutex_t mutex;
};
constexpr std::uint32_t kFirstLayoutVersion = 1;

using Shared = NamedMutex::Shared;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The running boot's identifier, zeros where the system does not tell it.
const std::array<char, 40>& CurrentBoot() {
    static const std::array<char, 40> boot = [] {
        std::array<char, 40> id{};
        FileDescriptor fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
        if (fd.get() >= 0) {
            ssize_t got = ::read(fd.get(), id.data(), id.size() - 1);
            if (got < 0) got = 0;
            while (got > 0 && (id[got - 1] == '\n' || id[got - 1] == '\0')) id[--got] = '\0';
        }
        return id;
    }();
    return boot;
}

template <typename Layout>
Layout* MapFile(int fd) {
    void* address = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        RecordErrno();
        return nullptr;
    }
    return static_cast<Layout*>(address);
}

Shared* MapShared(int fd) {
    return MapFile<Shared>(fd);
}

void UnmapShared(Shared* shared) {
    munmap(shared, sizeof(Shared));
}

// When the running boot began, on the wall clock (0 when the system does not say).
std::int64_t BootTimeSeconds() {
    static const std::int64_t seconds = [] {
        std::FILE* stat = std::fopen("/proc/stat", "re");
        if (stat == nullptr) return std::int64_t{0};
        char line[256];
        long long value = 0;
        while (std::fgets(line, sizeof line, stat))
            if (std::sscanf(line, "btime %lld", &value) == 1) break;
        std::fclose(stat);
        return std::int64_t{value};
    }();
    return seconds;
}

bool InitialiseRobustMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    int rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0) RecordError(rc);
    return rc == 0;
}

enum class Placement { NewName, Replace };

// Writes a complete mutex file under a private name, then puts it at the final name: linked when
// there is none (whoever links first wins; a loser opens the winner's file), or renamed over a
// stale or damaged one.
bool CreateMutexFile(const std::string& path, Placement placement) {
    std::string scratch =
        path + ".new." + std::to_string(getpid()) + "." + std::to_string(gettid());
    FileDescriptor fd(::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        RecordErrno();
        return false;
    }
    // Made for the namespace's users (fchmod, since the umask may have taken bits away).
    auto dir = ObjectNamespace();
    bool ready = dir && fchmod(fd.get(), linux_impl::ObjectFileMode(*dir)) == 0 &&
                 ftruncate(fd.get(), sizeof(Shared)) == 0;
    if (!ready) RecordErrno();
    Shared* shared = ready ? MapShared(fd.get()) : nullptr;
    if (shared) {
        ready = InitialiseRobustMutex(&shared->mutex);
        shared->version = Shared::kVersion;
        std::memcpy(shared->boot, CurrentBoot().data(), sizeof shared->boot);
        std::atomic_ref<std::uint32_t>(shared->magic).store(Shared::kMagic);
        UnmapShared(shared);
    } else {
        ready = false;
    }
    bool placed = false;
    if (ready && placement == Placement::NewName)
        placed = link(scratch.c_str(), path.c_str()) == 0 || errno == EEXIST;
    else if (ready)
        placed = rename(scratch.c_str(), path.c_str()) == 0;
    if (ready && !placed) RecordErrno();
    unlink(scratch.c_str());
    return placed;
}

enum class FileState { Good, FirstLayoutInUse, Stale, Damaged, Newer };

// A first-layout file carries no boot stamp: one written since this boot began may be in use by
// a process of the earlier release, and is honoured; an older one is stale.
FileState InspectFirstLayout(off_t size, const struct stat& info) {
    if (size < static_cast<off_t>(sizeof(FirstLayout))) return FileState::Damaged;
    std::int64_t boot = BootTimeSeconds();
    return boot != 0 && info.st_mtim.tv_sec >= boot ? FileState::FirstLayoutInUse
                                                    : FileState::Stale;
}

struct Header {
    std::uint32_t magic;
    std::uint32_t version;
};

FileState InspectMutexFile(int fd, const struct stat& info, Shared** mapped) {
    off_t size = info.st_size;
    Header header{};
    if (size < static_cast<off_t>(sizeof header) ||
        pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        header.magic != Shared::kMagic)
        return FileState::Damaged;
    if (header.version > Shared::kVersion) return FileState::Newer;
    if (header.version == kFirstLayoutVersion) return InspectFirstLayout(size, info);
    if (header.version < Shared::kVersion) return FileState::Stale;
    if (size < static_cast<off_t>(sizeof(Shared))) return FileState::Damaged;
    Shared* shared = MapShared(fd);
    if (!shared) return FileState::Damaged;
    if (std::memcmp(shared->boot, CurrentBoot().data(), sizeof shared->boot) != 0) {
        UnmapShared(shared);
        return FileState::Stale;
    }
    *mapped = shared;
    return FileState::Good;
}

// Replaces the file open as fd, unless another process has replaced it already. The lock keeps
// two processes from each putting a file of their own in place and then using different ones.
bool ReplaceUnderLock(int fd, const std::string& path) {
    if (flock(fd, LOCK_EX) != 0) {
        RecordErrno();
        return false;
    }
    struct stat opened {
    }, current{};
    bool stillThere = fstat(fd, &opened) == 0 && stat(path.c_str(), &current) == 0 &&
                      opened.st_ino == current.st_ino && opened.st_dev == current.st_dev;
    bool replaced = !stillThere || CreateMutexFile(path, Placement::Replace);
    flock(fd, LOCK_UN);
    return replaced;
}

// The library prints nothing: the reason is the error code left behind.
std::nullptr_t Refuse(int error) {
    RecordError(error);
    return nullptr;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name) {
    auto path = NamedObjectPath(name);
    if (!path) return nullptr;
    // A few rounds cover the races with processes creating or replacing the same file.
    for (int round = 0; round < 8; ++round) {
        FileDescriptor fd(::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            if (errno != ENOENT) return Refuse(errno);
            if (!CreateMutexFile(*path, Placement::NewName)) return nullptr;
            continue;
        }
        struct stat info {};
        if (fstat(fd.get(), &info) != 0) {
            RecordErrno();
            return nullptr;
        }
        auto dir = ObjectNamespace();
        if (!dir || !S_ISREG(info.st_mode) || !linux_impl::TrustsObjectFile(*dir, info))
            return Refuse(EPERM);
        Shared* shared = nullptr;
        switch (InspectMutexFile(fd.get(), info, &shared)) {
            case FileState::Good:
                return std::unique_ptr<NamedMutex>(
                    new NamedMutex(shared, &shared->mutex, sizeof(Shared)));
            case FileState::FirstLayoutInUse: {
                auto* first = MapFile<FirstLayout>(fd.get());
                if (!first) return nullptr;
                return std::unique_ptr<NamedMutex>(
                    new NamedMutex(first, &first->mutex, sizeof(FirstLayout)));
            }
            case FileState::Newer:
                return Refuse(EPROTO);
            case FileState::Stale:
            case FileState::Damaged:
                if (!ReplaceUnderLock(fd.get(), *path)) return nullptr;
                break;
        }
    }
    RecordError(EAGAIN);
    return nullptr;
}

NamedMutex::~NamedMutex() {
    munmap(mapping_, mappingSize_);
}

WaitResult NamedMutex::wait(std::uint32_t timeoutMs) {
    int rc;
    if (timeoutMs == kInfinite) {
        rc = pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex_));
    } else {
        // The real-time clock, as pthread_mutex_timedlock takes it (the sanitizers know that call;
        // a clock step changes the bound, never whether the mutex is handed over correctly).
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1'000'000;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        rc = pthread_mutex_timedlock(static_cast<pthread_mutex_t*>(mutex_), &deadline);
    }
    if (rc == 0) return WaitResult::Acquired;
    if (rc == EOWNERDEAD) {
        // The owner died mid-exchange. Repair and hand the mutex on; this waiter reports failure.
        pthread_mutex_consistent(static_cast<pthread_mutex_t*>(mutex_));
        pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_));
        RecordError(EOWNERDEAD);
        return WaitResult::Abandoned;
    }
    RecordError(rc);
    return rc == ETIMEDOUT ? WaitResult::TimedOut : WaitResult::Failed;
}

void NamedMutex::release() {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_));
}

}  // namespace brvx::platform
