/*
 * Creates, addresses and connects SEQPACKET Unix sockets and moves messages over them. Setup
 * failures record the error and return -1 or false, while the send and receive loops leave errno
 * to the caller.
 */
#include "unix_socket.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errno_error.h"

namespace brvx::platform::linux_impl {

int NewSeqpacketSocket() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) RecordErrno();
    return fd;
}

bool FillUnixAddress(sockaddr_un& address, const char* path) {
    address = {};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(path);
    // The terminator must fit too: with Linux's 108-byte sun_path the longest path accepted is 107
    // bytes.
    if (length == 0 || length >= sizeof(address.sun_path)) {
        RecordError(ENAMETOOLONG);
        return false;
    }
    std::memcpy(address.sun_path, path, length + 1);
    return true;
}

int ConnectSeqpacket(const char* path, void (*prepare)(int fd)) {
    sockaddr_un address;
    if (!FillUnixAddress(address, path)) return -1;
    int fd = NewSeqpacketSocket();
    if (fd < 0) return -1;
    if (prepare) prepare(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Recorded before close(), which may change errno.
        RecordErrno();
        ::close(fd);
        return -1;
    }
    return fd;
}

ssize_t ReceiveMessage(int fd, msghdr& message, int flags) {
    ssize_t got;
    do {
        got = recvmsg(fd, &message, flags);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t SendMessage(int fd, const void* data, std::size_t length) {
    ssize_t sent;
    do {
        sent = send(fd, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

// message points at this object's own part and control, so a copy would still refer to the first
// object; keep that one in place until the message is sent.
DescriptorMessage::DescriptorMessage(const void* data, std::size_t length, int passed)
    : control{}, part{const_cast<void*>(data), length}, message{} {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (passed < 0) return;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted when control was sized.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
}

}  // namespace brvx::platform::linux_impl
