#include "admission.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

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

Account AccountOf(uid_t uid) {
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return {};
    return {entry.pw_name, entry.pw_gid, true};
}

// Membership as the user database records it: a TCP peer carries no list of groups.
bool IsMember(const Account& account, gid_t group) {
    if (!account.known) return false;
    if (account.primary == group) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(account.name.c_str(), account.primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return std::find(groups.begin(), groups.end(), group) != groups.end();
        }
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
}

}  // namespace

Verdict Admit(const AdmissionRules& rules, int fd) {
    auto peer = tools::PeerAddressOf(fd);
    if (!peer) return {false, "unknown", "its address cannot be read"};
    if (!Allowed(peer->bytes, rules.allow)) return {false, "remote", "not in --allow"};

    LocalPeer local = FindLocalPeer(fd);
    if (local.kind == LocalPeer::Kind::kRemote) return {true, "remote", ""};
    if (local.kind == LocalPeer::Kind::kUnknown)
        return {false, "local", "its owner cannot be told: " + local.why};

    uid_t uid = local.uid;
    Account account = AccountOf(uid);
    std::string who = "user " + (account.known ? account.name + " " : std::string()) + "(" +
                      std::to_string(uid) + ")";
    if (uid == geteuid() || uid == 0) return {true, who, ""};
    if (std::find(rules.users.begin(), rules.users.end(), uid) != rules.users.end())
        return {true, who, ""};
    for (gid_t group : rules.groups)
        if (IsMember(account, group)) return {true, who, ""};
    auto station = platform::StationGroup();
    if (station && IsMember(account, static_cast<gid_t>(*station))) return {true, who, ""};
    return {false, who,
            station ? "not the gateway's user, root, a member of the station's group or admitted "
                      "by --admit-user or --admit-group"
                    : "not the gateway's user, root, or admitted by --admit-user or "
                      "--admit-group (the namespace is private)"};
}

}  // namespace brvx::gateway
