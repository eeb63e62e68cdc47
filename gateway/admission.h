// Which clients the gateway serves. Every peer must be in --allow (when given). A peer on this
// host is, beyond that, identified by the user who owns its socket and served only when that is
// the gateway's own user, root, a member of the station namespace's group, or a user or group
// named with --admit-user / --admit-group; a local peer whose owner cannot be told is refused.
// A peer on another host is judged by its address alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "address_ranges.h"

namespace brvx::gateway {

struct AdmissionRules {
    std::vector<AddressRange> allow;  // empty: every address
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
};

struct Verdict {
    bool admitted = false;
    std::string who;  // "user alice (1001)" for a local peer, "remote" otherwise
    std::string why;  // for a refusal
};

Verdict Admit(const AdmissionRules& rules, int fd);

}  // namespace brvx::gateway
