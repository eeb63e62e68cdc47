/*
 * Carries whole messages, with an optional descriptor alongside, over Unix seqpacket sockets. A
 * listening socket remembers the directory of its path, and accept judges each peer by that
 * directory's policy before handing out a connection. Sockets from connect and accept have no
 * directory and serve for the traffic itself. Each object owns its descriptor until it is
 * destroyed; shutdown ends the traffic but leaves the descriptor open.
 */
#include "brevonix/platform/seqpacket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errno_error.h"
#include "namespace_policy.h"
#include "unix_socket.h"

namespace brvx::platform {
namespace {

using linux_impl::RecordErrno;
using linux_impl::RecordError;

// The directory a socket path lies in.
std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The first descriptor a message carried goes to first; any others are closed.
void TakeDescriptors(msghdr& message, int& first) {
    // The caller must set first to a negative value, or the first descriptor would be closed as a
    // surplus one.
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header: with a 16-byte header and two descriptors it is 24, and 8
        // / 4 gives 2.
        std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            // Copied bytewise, since the control data need not be aligned for an int.
            std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
            // Received descriptors are already open in this process, so those not handed on would
            // leak unless closed.
            if (first < 0)
                first = fd;
            else
                ::close(fd);
        }
    }
}

}  // namespace

std::unique_ptr<SeqpacketSocket> SeqpacketSocket::listen(const std::string& path) {
    sockaddr_un address;
    int fd =
        linux_impl::FillUnixAddress(address, path.c_str()) ? linux_impl::NewSeqpacketSocket() : -1;
    if (fd < 0) return nullptr;
    // bind fails when the name exists, even if it is only left over from a listener that has
    // ended.
    unlink(path.c_str());
    // The namespace directory is closed to others already; the file is made for the namespace's
    // users as well (the owner, or a station's group).
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    mode_t mode = linux_impl::ObjectFileMode(DirectoryOf(path));
    // The mode is set between bind and listen, so no client can connect while the file still has
    // the mode the umask gave it.
    if (bound != 0 || chmod(path.c_str(), mode) != 0 || ::listen(fd, 128) != 0) {
        RecordErrno();
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SeqpacketSocket>(new SeqpacketSocket(fd, DirectoryOf(path)));
}

std::unique_ptr<SeqpacketSocket> SeqpacketSocket::connect(const std::string& path) {
    int fd = linux_impl::ConnectSeqpacket(path.c_str());
    if (fd < 0) return nullptr;
    return std::unique_ptr<SeqpacketSocket>(new SeqpacketSocket(fd));
}

SeqpacketSocket::~SeqpacketSocket() {
    ::close(fd_);
}

std::unique_ptr<SeqpacketSocket> SeqpacketSocket::accept(int timeoutMs) {
    // A timeout also ends here, with null and no error recorded; a negative timeout waits without
    // limit.
    if (!waitReadable(timeoutMs)) return nullptr;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        RecordErrno();
        return nullptr;
    }
    if (!linux_impl::AdmitsPeer(directory_, fd)) {
        ::close(fd);
        RecordError(EACCES);
        return nullptr;
    }
    return std::unique_ptr<SeqpacketSocket>(new SeqpacketSocket(fd));
}

long SeqpacketSocket::receive(void* buffer, std::size_t capacity, bool* truncated, int* passed) {
    constexpr std::size_t kMostDescriptors = 4;
    // Room for more than the one descriptor wanted lets surplus ones arrive, to be closed by
    // TakeDescriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)];
    iovec part{buffer, capacity};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (passed) {
        *passed = -1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    // The flag marks descriptors close-on-exec as they arrive, leaving no moment in which another
    // thread's fork and exec could inherit them.
    ssize_t got = linux_impl::ReceiveMessage(fd_, message, passed ? MSG_CMSG_CLOEXEC : 0);
    if (got < 0) {
        RecordErrno();
        return -1;
    }
    if (passed) TakeDescriptors(message, *passed);
    // The rest of a message longer than capacity is dropped, and this flag is the only sign of it.
    if (truncated) *truncated = (message.msg_flags & MSG_TRUNC) != 0;
    return static_cast<long>(got);
}

bool SeqpacketSocket::send(const void* data, std::size_t length, int passed) {
    linux_impl::DescriptorMessage message(data, length, passed);
    ssize_t sent;
    do {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default
        // ends the process; this way it is an ordinary error.
        sent = sendmsg(fd_, &message.message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) RecordErrno();
    return sent == static_cast<ssize_t>(length);
}

// Wakes a thread blocked in receive, while the descriptor number stays reserved until the
// destructor runs.
void SeqpacketSocket::shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

// The kernel noted these credentials when the connection was made, so the process may have ended
// since.
std::optional<SocketPeer> SeqpacketSocket::peer() const {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        RecordErrno();
        return std::nullopt;
    }
    return SocketPeer{credentials.pid, credentials.uid, credentials.gid};
}

long SeqpacketSocket::unreadBytes() const {
    int queued = 0;
    // SIOCOUTQ looks at the sending side: what this end has sent and the peer has not yet taken,
    // not what waits to be received here.
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

bool SeqpacketSocket::waitReadable(int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    int ready = poll(&entry, 1, timeoutMs);
    return ready > 0;
}

}  // namespace brvx::platform
