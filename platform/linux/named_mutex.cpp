#include "brevonix/platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "brevonix/platform/object_namespace.h"
#include "errno_error.h"

namespace brvx::platform {

using linux_impl::recordErrno;
using linux_impl::recordError;

// The mapped contents of a mutex file. Only fully initialised files ever carry the final name,
// because they are prepared under a private name and then linked into place.
struct NamedMutex::Shared {
    static constexpr std::uint32_t kMagic = 0x4D585642;  // "BVXM"
    std::uint32_t magic;
    std::uint32_t version;
    pthread_mutex_t mutex;
};

namespace {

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

Shared* mapShared(int fd) {
    void* address = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        recordErrno();
        return nullptr;
    }
    return static_cast<Shared*>(address);
}

void unmapShared(Shared* shared) {
    munmap(shared, sizeof(Shared));
}

bool initialiseRobustMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    int rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0) recordError(rc);
    return rc == 0;
}

// Writes a complete mutex file under a private name and links it to the final name. Whoever
// links first wins; a loser simply opens the winner's file.
bool createMutexFile(const std::string& path) {
    std::string scratch =
        path + ".new." + std::to_string(getpid()) + "." + std::to_string(gettid());
    FileDescriptor fd(::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        recordErrno();
        return false;
    }
    bool ready = ftruncate(fd.get(), sizeof(Shared)) == 0;
    if (!ready) recordErrno();
    Shared* shared = ready ? mapShared(fd.get()) : nullptr;
    if (shared) {
        ready = initialiseRobustMutex(&shared->mutex);
        shared->version = 1;
        std::atomic_ref<std::uint32_t>(shared->magic).store(Shared::kMagic);
        unmapShared(shared);
    } else {
        ready = false;
    }
    bool linked = ready && (link(scratch.c_str(), path.c_str()) == 0 || errno == EEXIST);
    if (ready && !linked) recordErrno();
    unlink(scratch.c_str());
    return linked;
}

Shared* openMutexFile(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        recordErrno();
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        recordErrno();
        return nullptr;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0 ||
        info.st_size < static_cast<off_t>(sizeof(Shared))) {
        recordError(EPERM);
        return nullptr;
    }
    Shared* shared = mapShared(fd.get());
    if (shared && std::atomic_ref<std::uint32_t>(shared->magic).load() != Shared::kMagic) {
        unmapShared(shared);
        recordError(EINVAL);
        return nullptr;
    }
    return shared;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name) {
    auto path = namedObjectPath(name);
    if (!path) return nullptr;
    if (access(path->c_str(), F_OK) != 0 && !createMutexFile(*path)) return nullptr;
    Shared* shared = openMutexFile(*path);
    if (!shared) return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(shared));
}

NamedMutex::~NamedMutex() {
    unmapShared(shared_);
}

WaitResult NamedMutex::wait() {
    int rc = pthread_mutex_lock(&shared_->mutex);
    if (rc == 0) return WaitResult::Acquired;
    if (rc == EOWNERDEAD) {
        // The owner died mid-exchange. Repair and hand the mutex on; this waiter reports failure.
        pthread_mutex_consistent(&shared_->mutex);
        pthread_mutex_unlock(&shared_->mutex);
        recordError(EOWNERDEAD);
        return WaitResult::Abandoned;
    }
    recordError(rc);
    return WaitResult::Failed;
}

void NamedMutex::release() {
    pthread_mutex_unlock(&shared_->mutex);
}

}  // namespace brvx::platform
