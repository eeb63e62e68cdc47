/*
 * Decides whether the client behind a connected socket is served, and names it in the verdict. The
 * address list is applied first, to local and remote peers alike. After that the socket's owner
 * and groups are looked up and handed to Decide, whose answer becomes the verdict.
 */
#include "admission.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "admission_rule.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/tools/peer_address.h"
#include "local_peer.h"

namespace brvx::gateway {
namespace {

struct Account {
    std::string name;
    gid_t primary = 0;
    bool known = false;
};

// The name is copied into the Account because pw_name points into the local buffer. A failed
// lookup leaves known false.
Account AccountOf(uid_t uid) {
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return {};
    return {entry.pw_name, entry.pw_gid, true};
}

// The groups the user database gives the account (a TCP peer carries no list of groups).
std::vector<gid_t> GroupsOf(const Account& account) {
    if (!account.known) return {};
    std::vector<gid_t> groups(64);
    for (;;) {
        // When the array is too small, getgrouplist puts the number needed in count: with 70
        // groups the first call fails at 64 and the second fits. If count has not grown, the
        // primary group alone is returned.
        int count = static_cast<int>(groups.size());
        if (getgrouplist(account.name.c_str(), account.primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        if (count <= static_cast<int>(groups.size())) return {account.primary};
        groups.resize(static_cast<std::size_t>(count));
    }
}

}  // namespace

Verdict Admit(const AdmissionRules& rules, int fd) {
    auto peer = tools::PeerAddressOf(fd);
    if (!peer) return {false, "unknown", "its address cannot be read"};
    if (!Allowed(peer->bytes, rules.allow)) return {false, "remote", "not in --allow"};

    // The gateway judges another host's client by its address alone (--allow, above): Modbus
    // TCP carries nothing else to judge it by.
    PeerFacts local = FindLocalPeer(fd);
    auto station = platform::StationGroup();
    // These initialisers are positional and must follow the member order of RuleFacts.
    RuleFacts facts{
        geteuid(),    rules.users,
        rules.groups, station ? std::optional<gid_t>(static_cast<gid_t>(*station)) : std::nullopt,
        true,         "gateway"};
    // Without a live socket uid is no real owner, and its default 0 would look up root.
    Account account = local.socket == PeerSocket::kLive ? AccountOf(local.uid) : Account{};
    Decision decision = Decide(local, GroupsOf(account), facts);
    std::string who = !decision.local ? "remote"
                      : local.socket != PeerSocket::kLive
                          ? "local"
                          : "user " + (account.known ? account.name + " " : std::string()) + "(" +
                                std::to_string(local.uid) + ")";
    return {decision.admitted, who, decision.why};
}

}  // namespace brvx::gateway
