#include "brevonix/platform/device_file.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "brevonix/platform/fork.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/protocol/names.h"
#include "errno_error.h"
#include "unix_socket.h"

namespace brvx::platform {
namespace {

using linux_impl::recordErrno;
using linux_impl::recordError;

constexpr std::uint32_t kDefaultTransferTimeoutMs = 5000;

std::uint32_t readTransferTimeout() {
    const char* text = std::getenv("BREVONIX_TRANSFER_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') return kDefaultTransferTimeoutMs;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || text[0] == '-' || value > 3'600'000) return kDefaultTransferTimeoutMs;
    return static_cast<std::uint32_t>(value);
}

void applyTransferTimeout(int fd) {
    std::uint32_t ms = transferTimeoutMs();
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Every message then carries the time it was queued, which tells a reply from a message that was
// already waiting before the command went out.
void prepareDeviceSocket(int fd) {
    applyTransferTimeout(fd);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

std::int64_t realTimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// When the kernel queued the message, or nothing when it did not say.
std::optional<std::int64_t> queuedAtNs(msghdr& message) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
        return std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t transferTimeoutMs() {
    static const std::uint32_t timeout = readTransferTimeout();
    return timeout;
}

DeviceFile::~DeviceFile() {
    dropConnection();
}

bool DeviceFile::open(std::string_view devicePath) {
    auto path = deviceFilePath(devicePath);
    if (!path) return false;
    dropConnection();
    if (path->size() >= socketPath_.size()) {
        recordError(ENAMETOOLONG);
        return false;
    }
    std::memcpy(socketPath_.data(), path->c_str(), path->size() + 1);
    if (!connect()) return false;
    open_.store(true, std::memory_order_release);
    return true;
}

bool DeviceFile::close() {
    if (!isOpen()) {
        recordError(EBADF);
        return false;
    }
    open_.store(false, std::memory_order_release);
    dropConnection();
    return true;
}

bool DeviceFile::connect() {
    fd_ = linux_impl::connectSeqpacket(socketPath_.data(), prepareDeviceSocket);
    outOfStep_ = false;
    forkGeneration_ = platform::forkGeneration();
    return fd_ >= 0;
}

void DeviceFile::dropConnection() {
    // Linux releases the descriptor even when close() reports an error. An inherited descriptor
    // is closed only in this process; the parent's connection stays as it was.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool DeviceFile::inStep() {
    if (!isOpen()) {
        recordError(EBADF);
        return false;
    }
    bool inherited = forkGeneration_ != platform::forkGeneration();
    if (fd_ < 0 || outOfStep_ || inherited) {
        dropConnection();
        if (!connect()) return false;
    }
    exchangeStartNs_ = realTimeNs();
    return true;
}

bool DeviceFile::fail(int error) {
    recordError(error);
    outOfStep_ = true;
    return false;
}

bool DeviceFile::writeMessages(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        std::size_t chunk = std::min(length, protocol::kMaxMessage);
        ssize_t sent = linux_impl::sendMessage(fd_, bytes, chunk);
        if (sent != static_cast<ssize_t>(chunk)) return fail(sent >= 0 ? EIO : errno);
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

// One message into exactly size bytes: shorter is padded with zeros, longer fails. A message the
// kernel queued before this exchange's command went out cannot answer it: it is dropped, and the
// connection is replaced after this exchange.
bool DeviceFile::receiveMessage(unsigned char* into, std::size_t size) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
        iovec part{into, size};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = linux_impl::receiveMessage(fd_, message);
        if (got < 0) return fail(errno == EAGAIN ? ETIMEDOUT : errno);
        auto queuedAt = queuedAtNs(message);
        if (queuedAt && *queuedAt < exchangeStartNs_) {
            outOfStep_ = true;
            continue;
        }
        // The end of the connection and an empty message look alike here; neither is a reply.
        if (got == 0) return fail(ECONNRESET);
        if (message.msg_flags & MSG_TRUNC) return fail(EMSGSIZE);
        std::memset(into + got, 0, size - static_cast<std::size_t>(got));
        return true;
    }
}

bool DeviceFile::readBlock(void* block, std::size_t size) {
    return receiveMessage(static_cast<unsigned char*>(block), size);
}

bool DeviceFile::readData(void* data, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (length > 0) {
        std::size_t chunk = std::min(length, protocol::kMaxMessage);
        if (!receiveMessage(bytes, chunk)) return false;
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

}  // namespace brvx::platform
