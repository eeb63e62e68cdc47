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
ssize_t ReceiveMessage(int fd, msghdr& message);

// One message without SIGPIPE, retried when a signal interrupts it. The result and errno are
// send's.
ssize_t SendMessage(int fd, const void* data, std::size_t length);

}  // namespace brvx::platform::linux_impl
