// Message sockets in the namespace, for the serving side of device files and control channels.
//
// Listening sockets are created for the namespace's users only (the owner; in a station namespace
// the members of its group), and a listener hands over only connections whose peer is one of
// them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "brevonix/platform/export.h"

namespace brvx::platform {

// The process at the other end of a connection, as the kernel recorded it when it connected.
struct SocketPeer {
    int pid = 0;
    unsigned uid = 0;
    unsigned gid = 0;
};

class BRVX_PLATFORM_API SeqpacketSocket {
  public:
    // A listener on a file path (an old file there is replaced). Null on failure.
    static std::unique_ptr<SeqpacketSocket> listen(const std::string& path);
    // A client connection to a file path. Null on failure.
    static std::unique_ptr<SeqpacketSocket> connect(const std::string& path);

    ~SeqpacketSocket();
    SeqpacketSocket(const SeqpacketSocket&) = delete;
    SeqpacketSocket& operator=(const SeqpacketSocket&) = delete;

    // Waits up to timeoutMs for a connection from a peer of the same user. Null on time-out or
    // when a connection was refused.
    std::unique_ptr<SeqpacketSocket> accept(int timeoutMs);

    // One message. Returns its size, 0 when the peer has gone, -1 on failure. truncated is set
    // when the message was larger than capacity (the rest is lost). With passed given, a
    // descriptor the peer sent with the message (SCM_RIGHTS) is received, close-on-exec, into
    // *passed, which the caller then owns (-1 when none came); any further ones are closed.
    long receive(void* buffer, std::size_t capacity, bool* truncated = nullptr,
                 int* passed = nullptr);
    // One message, without SIGPIPE; with passed given (not -1), a copy of that descriptor goes
    // with it (SCM_RIGHTS).
    bool send(const void* data, std::size_t length, int passed = -1);
    // Wakes a receive blocked in another thread and makes every later transfer fail.
    void shutdown();
    bool waitReadable(int timeoutMs);
    // Who connected (for an accepted connection) or who listens (for a client). Nothing when the
    // kernel cannot tell.
    std::optional<SocketPeer> peer() const;
    // Bytes sent on this connection that the peer has not read yet; -1 when unknown.
    long unreadBytes() const;

  private:
    explicit SeqpacketSocket(int fd, std::string directory = {})
        : fd_(fd), directory_(std::move(directory)) {}
    int fd_;
    std::string directory_;  // a listener's: whose users it admits
};

}  // namespace brvx::platform
