// Who owns the other end of a TCP connection that comes from this host. The kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) find the peer's own socket by the connection's four addresses
// and report the user who created it. A peer on another host (or in another network namespace)
// has no such socket here.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace brvx::gateway {

struct LocalPeer {
    enum class Kind {
        kRemote,   // no socket of this host's network namespace is the peer
        kOwned,    // a live local socket; uid says whose
        kUnknown,  // local, but its owner cannot be told (closed already, or no diagnostics)
    } kind = Kind::kRemote;
    uid_t uid = 0;
    std::string why;  // for kUnknown
};

// The peer of the accepted connection fd.
LocalPeer FindLocalPeer(int fd);

}  // namespace brvx::gateway
