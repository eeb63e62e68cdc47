// The SEQPACKET socket steps that listeners, control clients and device files share.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>

namespace brvx::platform::linux_impl {

// A socket of the right kind bound or connected to nothing yet; -1 with the error recorded.
int NewSeqpacketSocket();

// A socket connected to the SEQPACKET listener at path. prepare, when given, sets the socket's
// options before it connects. -1 with the error recorded.
int ConnectSeqpacket(const char* path, void (*prepare)(int fd) = nullptr);

// Fills address for path; false with ENAMETOOLONG recorded when it does not fit (or is empty).
bool FillUnixAddress(sockaddr_un& address, const char* path);

// One message, retried when a signal interrupts it. The result and errno are recvmsg's.
ssize_t ReceiveMessage(int fd, msghdr& message, int flags = 0);

// One message without SIGPIPE, retried when a signal interrupts it. The result and errno are
// send's.
ssize_t SendMessage(int fd, const void* data, std::size_t length);

// Fills message to send data with a copy of the descriptor passed (SCM_RIGHTS), using control
// for the ancillary part; passed < 0 sends the data alone.
struct DescriptorMessage {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec part;
    msghdr message;
    DescriptorMessage(const void* data, std::size_t length, int passed);
};

}  // namespace brvx::platform::linux_impl
