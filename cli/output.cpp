#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "brevonix/tools/signals.h"
#include "unit.h"

namespace brvx::cli {
namespace {

using Clock = std::chrono::steady_clock;

// A FIFO without a reader is tried again this often.
constexpr int kReaderPollMs = 50;

// Whether the waiting signal (taken now) ends the wait for output.
void TakeSignalWhileWaiting(SignalDescriptor& signals) {
    int signal = signals.take();
    if (signal == SIGPIPE) throw OutputFailed{EPIPE};
    if (signal != 0 && signal != SIGWINCH) throw OutputStopped{};
}

}  // namespace

SignalDescriptor::SignalDescriptor(std::initializer_list<int> signals)
    : fd_(tools::BlockedSignalDescriptor(signals)) {
    if (fd_ < 0)
        throw CommandError(kExitUnitError,
                           std::string("cannot wait for signals: ") + std::strerror(errno));
}

SignalDescriptor::~SignalDescriptor() {
    ::close(fd_);
}

int SignalDescriptor::take() {
    signalfd_siginfo info{};
    if (::read(fd_, &info, sizeof info) != sizeof info) return 0;
    auto signal = static_cast<int>(info.ssi_signo);
    if (signal != SIGWINCH) stopAsked_ = true;
    return signal;
}

Output::Output(int fd, Kind kind, bool owned, SignalDescriptor& signals)
    : fd_(fd), kind_(kind), owned_(owned), signals_(signals) {}

Output::~Output() {
    if (owned_) ::close(fd_);
}

void Output::close() {
    if (!owned_) return;
    owned_ = false;
    if (::close(fd_) != 0 && errno != EINTR) throw OutputFailed{errno};
}

long Output::attempt(std::string_view piece) {
    if (kind_ == Kind::kSocket)
        return ::send(fd_, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (kind_ == Kind::kPollFirst) {
        pollfd fd{fd_, POLLOUT, 0};
        if (::poll(&fd, 1, 0) <= 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    return ::write(fd_, piece.data(), piece.size());
}

void Output::write(std::string_view text) {
    while (!text.empty()) {
        // At most what a pipe takes at once, so that a blocking descriptor with room never waits.
        long written = attempt(text.substr(0, std::min<std::size_t>(text.size(), PIPE_BUF)));
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw OutputFailed{errno};
        awaitRoom();
    }
}

// Waits until the descriptor takes more, without limit until a stop was asked for and for
// kStopGraceMs after that; a signal that stops the command ends the wait at once.
void Output::awaitRoom() {
    bool stopping = signals_.stopAsked();
    auto until = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
    for (;;) {
        int timeoutMs = -1;
        if (stopping) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) throw OutputStopped{};
            timeoutMs = static_cast<int>(left.count());
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {signals_.fd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) throw OutputFailed{errno};
        if (ready <= 0) continue;
        // Room, or the reader gone (POLLERR): the next write says which.
        if (fds[0].revents) return;
        TakeSignalWhileWaiting(signals_);
    }
}

std::unique_ptr<Output> StandardOutput(SignalDescriptor& signals) {
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) == 0 && S_ISFIFO(info.st_mode)) {
        // A description of our own: O_NONBLOCK on the shared one would reach other writers.
        int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return std::make_unique<Output>(fd, Output::Kind::kNonBlocking, true, signals);
        // Not ours to open again (another user's pipe) or without a reader already: the first
        // write says which.
    }
    auto kind = S_ISSOCK(info.st_mode) ? Output::Kind::kSocket : Output::Kind::kPollFirst;
    return std::make_unique<Output>(STDOUT_FILENO, kind, false, signals);
}

std::unique_ptr<Output> OpenSpecialFile(int dirFd, const std::string& name, bool followLink,
                                        SignalDescriptor& signals) {
    int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    for (;;) {
        int fd = ::openat(dirFd, name.c_str(), flags);
        if (fd >= 0) return std::make_unique<Output>(fd, Output::Kind::kNonBlocking, true, signals);
        int error = errno;
        struct stat info {};
        // A FIFO without a reader yet: tried again until one comes or a signal stops the wait.
        if (error != ENXIO ||
            ::fstatat(dirFd, name.c_str(), &info, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISFIFO(info.st_mode))
            throw OutputFailed{error};
        pollfd fds{signals.fd(), POLLIN, 0};
        if (::poll(&fds, 1, kReaderPollMs) > 0) TakeSignalWhileWaiting(signals);
    }
}

}  // namespace brvx::cli
