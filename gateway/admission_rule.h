// The rule that admits a client, on facts already gathered: what the kernel says of the client's
// socket, where its address is, its owner's groups and what the server admits. The gateway and
// the web page (web/brevonix_web/admission.py) apply the same rule; tests/admission/cases.txt is
// the table of cases both are held to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brvx::gateway {

enum class PeerSocket {
    kNone,    // no socket of this network namespace is the peer
    kLive,    // the peer's own connected socket; its owner is known
    kClosed,  // found, but closed by its process: the kernel reports no owner (uid 0)
    kOther,   // the kernel answered with another socket (a listener holding the port, ...)
    kError,   // the diagnostics failed or are unavailable
};

enum class PeerPlace { kLoopback, kOwn, kOther };  // the peer's address: ours, or another host's

struct PeerFacts {
    PeerSocket socket = PeerSocket::kNone;
    PeerPlace place = PeerPlace::kOther;
    uid_t uid = 0;    // for kLive
    std::string why;  // for kError
};

struct RuleFacts {
    uid_t serverUid = 0;
    std::vector<uid_t> users;       // --admit-user
    std::vector<gid_t> groups;      // --admit-group
    std::optional<gid_t> station;   // the station namespace's group; none in a private namespace
    bool remoteChecked = false;     // whether something else judges a client of another host
    std::string server = "server";  // as refusals name it: "not the server's user, ..."
};

struct Decision {
    bool admitted = false;
    bool local = false;
    std::string why;  // for a refusal
};

// peerGroups: the groups the user database gives the peer's owner (a TCP peer carries none).
Decision Decide(const PeerFacts& peer, const std::vector<gid_t>& peerGroups,
                const RuleFacts& rules);

}  // namespace brvx::gateway
