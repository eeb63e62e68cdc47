#include "brevonix/platform/device_file.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "brevonix/platform/fork.h"
#include "brevonix/platform/last_error.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/test_seams.h"
#include "brevonix/protocol/names.h"
#include "device_transfer.h"
#include "errno_error.h"
#include "unix_socket.h"
#include "wall_clock.h"

namespace brvx::platform {
namespace {

using linux_impl::RecordErrno;
using linux_impl::RecordError;
using UnitIdentity = DeviceFile::UnitIdentity;
using namespace linux_impl::wall_clock;
using linux_impl::ApplyTransferTimeout;
using linux_impl::CallBeforeDeadline;
using linux_impl::NewDeadline;

constexpr std::uint32_t kDefaultTransferTimeoutMs = 5000;

std::uint32_t ReadTransferTimeout() {
    const char* text = std::getenv("BREVONIX_TRANSFER_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') return kDefaultTransferTimeoutMs;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || text[0] == '-' || value > 3'600'000) return kDefaultTransferTimeoutMs;
    return static_cast<std::uint32_t>(value);
}

// Every message then carries the time it was queued, which tells a reply from a message that was
// already waiting before the command went out.
void PrepareDeviceSocket(int fd) {
    ApplyTransferTimeout(fd);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// What tells one unit's device file from the next one published under the same name: the driver
// creates a new socket file for every unit it plugs.
UnitIdentity IdentityOf(const char* path) {
    struct stat info {};
    if (::stat(path, &info) != 0) return UnitIdentity{};
    return UnitIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino),
                        std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec};
}

ssize_t SendBeforeDeadline(int fd, const void* data, std::size_t length, int passed) {
    linux_impl::DescriptorMessage message(data, length, passed);
    DeviceFile::Deadline deadline = NewDeadline();
    return CallBeforeDeadline(fd, deadline,
                              [&] { return sendmsg(fd, &message.message, MSG_NOSIGNAL); });
}

}  // namespace

std::uint32_t TransferTimeoutMs() {
    static const std::uint32_t timeout = ReadTransferTimeout();
    return timeout;
}

DeviceFile::~DeviceFile() {
    dropConnection();
    setNoticeDescriptor(-1);
    if (hangUpFd_ >= 0) ::close(hangUpFd_);
}

bool DeviceFile::open(std::string_view devicePath) {
    auto path = DeviceFilePath(devicePath);
    if (!path) return false;
    dropConnection();
    if (path->size() >= socketPath_.size()) {
        RecordError(ENAMETOOLONG);
        return false;
    }
    std::memcpy(socketPath_.data(), path->c_str(), path->size() + 1);
    unitGone_ = false;
    driverDied_.store(false, std::memory_order_release);
    if (!connect()) return false;
    // Taken after the connection was made: a unit replaced in between is found at its first
    // reconnection, when it no longer matches.
    identity_ = IdentityOf(socketPath_.data());
    exchangeClockOffsetNs_ = ReadWallClock().offsetNs;
    open_.store(true, std::memory_order_release);
    return true;
}

bool DeviceFile::close() {
    if (!isOpen()) {
        RecordError(EBADF);
        return false;
    }
    open_.store(false, std::memory_order_release);
    dropConnection();
    setNoticeDescriptor(-1);
    notifies_.store(false, std::memory_order_release);
    return true;
}

bool DeviceFile::connect() {
    fd_ = linux_impl::ConnectSeqpacket(socketPath_.data(), PrepareDeviceSocket);
    startConnection();
    outOfStep_ = false;
    forkGeneration_ = platform::ForkGeneration();
    if (fd_ < 0) return false;
    ++connections_;
    watchHangUp();
    return true;
}

bool DeviceFile::reconnect() {
    dropConnection();
    if (!connect()) {
        // Refused at the very socket file that was opened: nobody listens there any more, and a
        // driver that serves the unit again makes a new one. The unit is gone.
        bool refused = LastError() == ECONNREFUSED;
        if (refused && IdentityOf(socketPath_.data()) == identity_) {
            unitGone_ = true;
            driverDied_.store(true, std::memory_order_release);
        }
        return false;
    }
    // The same name may by now belong to another unit: a reconnection goes to the unit opened.
    if (IdentityOf(socketPath_.data()) == identity_) return true;
    dropConnection();
    unitGone_ = true;
    return false;
}

void DeviceFile::dropConnection() {
    // Linux releases the descriptor even when close() reports an error. An inherited descriptor
    // is closed only in this process; the parent's connection stays as it was.
    if (fd_ < 0) return;
    if (int set = hangUpSet(); set >= 0) epoll_ctl(set, EPOLL_CTL_DEL, fd_, nullptr);
    ::close(fd_);
    fd_ = -1;
}

bool DeviceFile::connectionEnded() const {
    epoll_event ready{};
    return hangUpFd_ >= 0 && epoll_wait(hangUpFd_, &ready, 1, 0) > 0;
}

void DeviceFile::watchHangUp() {
    epoll_event watched{};
    watched.events = EPOLLRDHUP;  // the end of the connection; EPOLLHUP is always watched
    if (int set = hangUpSet(); set >= 0) epoll_ctl(set, EPOLL_CTL_ADD, fd_, &watched);
}

// The watch set, made at the first connection. A forked child shares its parent's: it takes one of
// its own under the same number before it changes anything in it, so that the parent's stays as
// it was.
int DeviceFile::hangUpSet() {
    std::uint32_t generation = platform::ForkGeneration();
    if (hangUpFd_ >= 0 && hangUpGeneration_ == generation) return hangUpFd_;
    int own = epoll_create1(EPOLL_CLOEXEC);
    if (hangUpFd_ < 0) {
        hangUpFd_ = own;
    } else if (own < 0 || dup3(own, hangUpFd_, O_CLOEXEC) < 0) {
        ::close(hangUpFd_);
        hangUpFd_ = -1;
    }
    if (own >= 0 && own != hangUpFd_) ::close(own);
    hangUpGeneration_ = generation;
    return hangUpFd_;
}

bool DeviceFile::reconnectIfOutOfStep() {
    if (!isOpen()) {
        RecordError(EBADF);
        return false;
    }
    if (unitGone_) return goneError();
    bool inherited = forkGeneration_ != platform::ForkGeneration();
    if (inherited) setNoticeDescriptor(-1);
    WallClockReading clock = ReadWallClock();
    // Messages queued before the wall clock was set carry times of the old setting: only a new
    // connection is sure to hold none of them, unless the unit numbers its replies.
    bool clockSet = !numbered_ && WallClockStepped(exchangeClockOffsetNs_, clock.offsetNs);
    if (fd_ < 0 || outOfStep_ || inherited || clockSet) {
        if (!reconnect()) return unitGone() ? goneError() : false;
        clock = ReadWallClock();
    }
    exchangeStartNs_ = clock.wallNs;
    exchangeClockOffsetNs_ = clock.offsetNs;
    return true;
}

bool DeviceFile::unitGone() {
    if (!unitGone_ && IdentityOf(socketPath_.data()) != identity_) unitGone_ = true;
    return unitGone_;
}

bool DeviceFile::goneError() {
    RecordError(ENODEV);
    return false;
}

bool DeviceFile::fail(int error) {
    RecordError(error);
    markOutOfStep();
    return false;
}

bool DeviceFile::writeMessages(const void* data, std::size_t length) {
    return sendMessages(data, length, -1);
}

bool DeviceFile::sendMessages(const void* data, std::size_t length, int passed) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        std::size_t chunk = std::min(length, protocol::kMaxMessage);
        ssize_t sent = SendBeforeDeadline(fd_, bytes, chunk, std::exchange(passed, -1));
        if (sent != static_cast<ssize_t>(chunk))
            return fail(sent >= 0 ? EIO : errno == EAGAIN ? ETIMEDOUT : errno);
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

}  // namespace brvx::platform
