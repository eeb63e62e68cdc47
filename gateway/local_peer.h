// Who owns the other end of a TCP connection that comes from this host. The kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) find the peer's own socket by the connection's four addresses
// and report the user who created it. A peer on another host (or in another network namespace)
// has no such socket here.
#pragma once

#include <sys/types.h>

#include "admission_rule.h"

namespace brvx::gateway {

// The peer of the accepted connection fd.
PeerFacts FindLocalPeer(int fd);

}  // namespace brvx::gateway
