/*
 * Wraps an eventfd as a flag that one thread sets and another waits for; sets made before a wait
 * merge into one wake-up, since a single read returns the counter to zero.
 */
#include "brevonix/platform/notice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "errno_error.h"

namespace brvx::platform {

std::unique_ptr<NoticeEvent> NoticeEvent::create() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        linux_impl::RecordErrno();
        return nullptr;
    }
    return std::unique_ptr<NoticeEvent>(new NoticeEvent(fd));
}

NoticeEvent::~NoticeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void NoticeEvent::closeAfterFork() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 keeps the destructor from closing a number that another file may have been given
    // since.
    fd_ = -1;
}

void NoticeEvent::set() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);  // full: already set
}

bool NoticeEvent::wait(std::uint32_t timeoutMs, int alsoReadable) {
    pollfd entries[2] = {{fd_, POLLIN, 0}, {alsoReadable, POLLIN, 0}};
    nfds_t count = alsoReadable >= 0 ? 2 : 1;
    int limit = timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs);
    int ready;
    do {
        ready = poll(entries, count, limit);  // a signal may cut a limited wait short: no harm
    } while (ready < 0 && errno == EINTR && limit < 0);
    if (ready <= 0) return false;
    std::uint64_t taken = 0;
    // True may also mean that only alsoReadable has input; that descriptor is left unread for the
    // caller.
    if (entries[0].revents & POLLIN) (void)!::read(fd_, &taken, sizeof taken);
    return true;
}

}  // namespace brvx::platform
