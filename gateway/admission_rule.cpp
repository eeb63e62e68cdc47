/*
 * Applies the admission rule to facts gathered beforehand, making no system calls of its own.
 * Decide settles remote clients first, then local ones without a known owner, and only then
 * compares user and groups. The order matters, since uid means something only for a live socket.
 */
#include "admission_rule.h"

#include <algorithm>

namespace brvx::gateway {
namespace {

template <typename T>
bool Contains(const std::vector<T>& values, T value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Called only for a socket that is not live, so the default case is kError, which brings its own
// text.
std::string WhyUnknown(const PeerFacts& peer) {
    switch (peer.socket) {
        case PeerSocket::kNone:
            return "its socket is gone already";
        case PeerSocket::kClosed:
            return "its socket is closed already";
        case PeerSocket::kOther:
            return "the kernel found another socket";
        default:
            return peer.why;
    }
}

}  // namespace

Decision Decide(const PeerFacts& peer, const std::vector<gid_t>& peerGroups,
                const RuleFacts& rules) {
    // Both conditions are needed: a missing socket with an address of this host is a local peer
    // whose owner is unknown, and is refused below.
    if (peer.socket == PeerSocket::kNone && peer.place == PeerPlace::kOther) {
        if (rules.remoteChecked) return {true, false, ""};
        return {false, false,
                "a client of another host, and this server has nothing else to judge it by"};
    }
    // From this host, but no live socket to tell its owner by: a closed socket reads as uid 0,
    // which must not pass for root.
    if (peer.socket != PeerSocket::kLive)
        return {false, true, "its owner cannot be told: " + WhyUnknown(peer)};
    // The user is tested before the groups, so an owner with an empty group list can still pass
    // here.
    if (peer.uid == rules.serverUid || peer.uid == 0 || Contains(rules.users, peer.uid))
        return {true, true, ""};
    for (gid_t group : rules.groups)
        if (Contains(peerGroups, group)) return {true, true, ""};
    if (rules.station && Contains(peerGroups, *rules.station)) return {true, true, ""};
    std::string notOurs = "not the " + rules.server + "'s user, root, ";
    return {false, true,
            rules.station ? notOurs +
                                "a member of the station's group or admitted by "
                                "--admit-user or --admit-group"
                          : notOurs +
                                "or admitted by --admit-user or --admit-group (the "
                                "namespace is private)"};
}

}  // namespace brvx::gateway
