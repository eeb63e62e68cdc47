#include "brevonix/platform/device_file.h"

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
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/test_seams.h"
#include "brevonix/protocol/names.h"
#include "errno_error.h"
#include "unix_socket.h"
#include "wall_clock.h"

namespace brvx::platform {
namespace {

using linux_impl::RecordErrno;
using linux_impl::RecordError;
using UnitIdentity = DeviceFile::UnitIdentity;
using namespace linux_impl::wall_clock;

constexpr std::uint32_t kDefaultTransferTimeoutMs = 5000;

std::uint32_t ReadTransferTimeout() {
    const char* text = std::getenv("BREVONIX_TRANSFER_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') return kDefaultTransferTimeoutMs;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || text[0] == '-' || value > 3'600'000) return kDefaultTransferTimeoutMs;
    return static_cast<std::uint32_t>(value);
}

void SetSocketLimits(int fd, std::int64_t ns) {
    timeval limit{static_cast<time_t>(ns / 1'000'000'000),
                  static_cast<suseconds_t>((ns % 1'000'000'000) / 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::int64_t TransferLimitNs() {
    return std::int64_t{TransferTimeoutMs()} * 1'000'000;
}

void ApplyTransferTimeout(int fd) {
    SetSocketLimits(fd, TransferLimitNs());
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

// A deadline on the monotonic clock, so that neither signals nor clock steps stretch a transfer.
class TransferDeadline {
  public:
    TransferDeadline()
        : endNs_(TransferLimitNs() ? ClockNs(CLOCK_MONOTONIC) + TransferLimitNs() : 0) {}
    bool unlimited() const { return endNs_ == 0; }
    std::int64_t leftNs() const { return endNs_ - ClockNs(CLOCK_MONOTONIC); }

  private:
    std::int64_t endNs_;
};

// Runs one blocking socket call (retried while a signal interrupts it) against one deadline: a
// retry waits only for the time that is left, so periodic signals cannot stretch the limit. The
// socket's own limit is put back afterwards when a retry shortened it.
template <typename Call>
ssize_t CallBeforeDeadline(int fd, Call call) {
    TransferDeadline deadline;
    bool shortened = false;
    ssize_t result;
    for (;;) {
        result = call();
        if (result >= 0 || errno != EINTR) break;
        if (deadline.unlimited()) continue;
        std::int64_t left = deadline.leftNs();
        if (left < 1000) {  // a zero timeval would mean no limit at all
            errno = EAGAIN;
            break;
        }
        SetSocketLimits(fd, left);
        shortened = true;
    }
    if (shortened) {
        int error = errno;
        ApplyTransferTimeout(fd);
        errno = error;
    }
    return result;
}

ssize_t SendBeforeDeadline(int fd, const void* data, std::size_t length, int passed) {
    linux_impl::DescriptorMessage message(data, length, passed);
    return CallBeforeDeadline(fd, [&] { return sendmsg(fd, &message.message, MSG_NOSIGNAL); });
}

ssize_t ReceiveBeforeDeadline(int fd, msghdr& message) {
    return CallBeforeDeadline(fd, [&] { return recvmsg(fd, &message, 0); });
}

// When the kernel queued the message, or nothing when it did not say.
std::optional<std::int64_t> QueuedAtNs(msghdr& message) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
        return AfterTestStep(std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec);
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t TransferTimeoutMs() {
    static const std::uint32_t timeout = ReadTransferTimeout();
    return timeout;
}

DeviceFile::~DeviceFile() {
    dropConnection();
    setNoticeDescriptor(-1);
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
    if (fd_ >= 0) ++connections_;
    return fd_ >= 0;
}

bool DeviceFile::reconnect() {
    dropConnection();
    if (!connect()) return false;
    // The same name may by now belong to another unit: a reconnection goes to the unit opened.
    if (IdentityOf(socketPath_.data()) == identity_) return true;
    dropConnection();
    unitGone_ = true;
    return false;
}

void DeviceFile::dropConnection() {
    // Linux releases the descriptor even when close() reports an error. An inherited descriptor
    // is closed only in this process; the parent's connection stays as it was.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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

// One message into exactly size bytes: shorter is padded with zeros, longer fails. A message the
// kernel queued before this exchange's command went out cannot answer it: it is dropped, and the
// connection is replaced after this exchange.
bool DeviceFile::receiveMessage(unsigned char* into, std::size_t size, bool statusBlock) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
        iovec part{into, size};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ReceiveBeforeDeadline(fd_, message);
        if (got < 0) return fail(errno == EAGAIN ? ETIMEDOUT : errno);
        Reply reply = statusBlock ? judgeReply(into, got) : Reply::Unnumbered;
        if (reply == Reply::Other) {  // another exchange's, whenever it was queued
            markOutOfStep();
            continue;
        }
        auto queuedAt = QueuedAtNs(message);
        if (reply == Reply::Unnumbered && queuedAt && *queuedAt < exchangeStartNs_) {
            // Queued before the command went out, as far as the wall clock can tell. If it was
            // set meanwhile, it cannot tell: the exchange fails rather than drop a reply, unless
            // the unit numbers its replies. Such a connection is in step (any exchange that did
            // not complete replaced it), so the data is this command's, and the numbered status
            // block that follows confirms the exchange.
            if (!WallClockStepped(exchangeClockOffsetNs_, ReadWallClock().offsetNs)) {
                markOutOfStep();
                continue;
            }
            if (!numbered_) return fail(ESTALE);
        }
        // The end of the connection and an empty message look alike here; neither is a reply.
        if (got == 0) return fail(ECONNRESET);
        if (message.msg_flags & MSG_TRUNC) return fail(EMSGSIZE);
        std::memset(into + got, 0, size - static_cast<std::size_t>(got));
        return true;
    }
}

bool DeviceFile::readBlock(void* block, std::size_t size) {
    return receiveMessage(static_cast<unsigned char*>(block), size, true);
}

bool DeviceFile::readData(void* data, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (length > 0) {
        std::size_t chunk = std::min(length, protocol::kMaxMessage);
        if (!receiveMessage(bytes, chunk, false)) return false;
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

}  // namespace brvx::platform
