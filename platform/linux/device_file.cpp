#include "brevonix/platform/device_file.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "brevonix/platform/object_namespace.h"
#include "errno_error.h"

namespace brvx::platform {
namespace {

using linux_impl::recordErrno;
using linux_impl::recordError;

int connectSeqpacket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        recordError(ENAMETOOLONG);
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        recordErrno();
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        recordErrno();
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

DeviceFile::~DeviceFile() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool DeviceFile::open(std::string_view devicePath) {
    auto path = deviceFilePath(devicePath);
    if (!path) return false;
    int fd = connectSeqpacket(*path);
    if (fd < 0) return false;
    int previous = fd_.exchange(fd, std::memory_order_acq_rel);
    if (previous >= 0) ::close(previous);
    return true;
}

bool DeviceFile::close() {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) {
        recordError(EBADF);
        return false;
    }
    fd_.store(-1, std::memory_order_release);
    // Linux releases the descriptor even when close() reports an error; only EBADF means it was
    // never ours to close.
    if (::close(fd) != 0 && errno == EBADF) {
        recordErrno();
        return false;
    }
    return true;
}

bool DeviceFile::write(const void* data, std::size_t length) {
    int fd = fd_.load(std::memory_order_acquire);
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        std::size_t chunk = std::min(length, kMaxMessage);
        ssize_t sent = send(fd, bytes, chunk, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent != static_cast<ssize_t>(chunk)) {
            if (sent >= 0)
                recordError(EIO);
            else
                recordErrno();
            return false;
        }
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

bool DeviceFile::read(void* data, std::size_t length) {
    int fd = fd_.load(std::memory_order_acquire);
    auto* bytes = static_cast<unsigned char*>(data);
    while (length > 0) {
        iovec part{bytes, length};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t got = recvmsg(fd, &message, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            recordErrno();
            return false;
        }
        if (got == 0) {  // the driver closed the connection: the unit is gone
            recordError(ECONNRESET);
            return false;
        }
        if (message.msg_flags & MSG_TRUNC) {  // more than the exchange still expects
            recordError(EMSGSIZE);
            return false;
        }
        bytes += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace brvx::platform
