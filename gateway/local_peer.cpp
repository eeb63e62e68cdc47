#include "local_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace brvx::gateway {
namespace {

constexpr std::uint8_t kTcpListen = 10;  // TCP_LISTEN in the kernel's state numbers

struct Endpoint {
    int family = 0;
    std::uint32_t address[4] = {};  // network order, as inet_diag_sockid holds it
    std::uint16_t port = 0;         // network order
};

// An address as the diagnostics want it: IPv4-mapped IPv6 addresses as IPv4.
bool EndpointOf(const sockaddr_storage& storage, Endpoint& endpoint) {
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        endpoint.family = AF_INET;
        endpoint.address[0] = v4.sin_addr.s_addr;
        endpoint.port = v4.sin_port;
        return true;
    }
    if (storage.ss_family != AF_INET6) return false;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    endpoint.port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        endpoint.family = AF_INET;
        std::memcpy(&endpoint.address[0], v6.sin6_addr.s6_addr + 12, 4);
    } else {
        endpoint.family = AF_INET6;
        std::memcpy(endpoint.address, v6.sin6_addr.s6_addr, 16);
    }
    return true;
}

// The address in a diagnostics record, IPv4-mapped IPv6 addresses as IPv4 (a dual-stack socket
// connected to an IPv4 address reports its addresses in that form).
bool SameAddress(std::uint8_t family, const std::uint32_t (&reported)[4], const Endpoint& wanted) {
    std::uint32_t address[4] = {reported[0], reported[1], reported[2], reported[3]};
    if (family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF)) {
        address[0] = address[3];
        address[1] = address[2] = address[3] = 0;
    } else if (family == AF_INET) {
        address[1] = address[2] = address[3] = 0;
    }
    return std::memcmp(address, wanted.address, sizeof address) == 0;
}

bool IsLoopback(const Endpoint& endpoint) {
    if (endpoint.family == AF_INET) return (ntohl(endpoint.address[0]) >> 24) == 127;
    return endpoint.address[0] == 0 && endpoint.address[1] == 0 && endpoint.address[2] == 0 &&
           endpoint.address[3] == htonl(1);
}

class NetlinkSocket {
  public:
    NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

PeerPlace PlaceOf(const Endpoint& ours, const Endpoint& theirs) {
    if (IsLoopback(theirs)) return PeerPlace::kLoopback;
    return std::memcmp(theirs.address, ours.address, sizeof ours.address) == 0 ? PeerPlace::kOwn
                                                                               : PeerPlace::kOther;
}

PeerFacts Failed(PeerPlace place, std::string why) {
    return {PeerSocket::kError, place, 0, std::move(why)};
}

// One exact look-up of the peer's socket: its own address is our peer's, its peer is us. False
// when it could not be sent (errno says why).
bool AskForPeerSocket(int netlink, const Endpoint& ours, const Endpoint& theirs) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(theirs.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = theirs.port;
    message.request.id.idiag_dport = ours.port;
    std::memcpy(message.request.id.idiag_src, theirs.address, sizeof theirs.address);
    std::memcpy(message.request.id.idiag_dst, ours.address, sizeof ours.address);
    message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof message);
}

// The peer as the kernel's answer of `size` bytes describes it.
PeerFacts PeerFromAnswer(const nlmsghdr* header, std::size_t size, const Endpoint& ours,
                         const Endpoint& theirs) {
    PeerPlace place = PlaceOf(ours, theirs);
    if (!NLMSG_OK(header, size))
        return Failed(place, "socket diagnostics answered nothing readable");
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error != -ENOENT)
            return Failed(
                place, std::string("socket diagnostics failed: ") + std::strerror(-error->error));
        // No such socket here: another host's peer, unless the connection came from this host
        // (a loopback address or our own), whose socket is then gone already; the rule says.
        return {PeerSocket::kNone, place, 0, ""};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Failed(place, "socket diagnostics answered nothing readable");
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Only the peer's own connected socket counts: not a listener that happens to hold the
    // peer's port, and not one whose process has closed it (the kernel reports no owner for a
    // closed or timed-wait socket, and 0 would read as root).
    bool same = found->id.idiag_sport == theirs.port && found->id.idiag_dport == ours.port &&
                SameAddress(found->idiag_family, found->id.idiag_src, theirs) &&
                SameAddress(found->idiag_family, found->id.idiag_dst, ours);
    if (!same || found->idiag_state == kTcpListen) return {PeerSocket::kOther, place, 0, ""};
    if (found->idiag_inode == 0) return {PeerSocket::kClosed, place, 0, ""};
    return {PeerSocket::kLive, place, found->idiag_uid, ""};
}

}  // namespace

PeerFacts FindLocalPeer(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    Endpoint ours, theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
        !EndpointOf(local, ours) || !EndpointOf(remote, theirs) || ours.family != theirs.family) {
        return Failed(PeerPlace::kLoopback, "its addresses cannot be read");
    }
    NetlinkSocket netlink;
    if (netlink.fd() < 0 || !AskForPeerSocket(netlink.fd(), ours, theirs))
        return Failed(PlaceOf(ours, theirs),
                      std::string("socket diagnostics unavailable: ") + std::strerror(errno));
    timeval limit{1, 0};
    setsockopt(netlink.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    alignas(nlmsghdr) char reply[8192];
    ssize_t size = recv(netlink.fd(), reply, sizeof reply, 0);
    if (size < 0)
        return Failed(PlaceOf(ours, theirs),
                      std::string("socket diagnostics did not answer: ") + std::strerror(errno));
    return PeerFromAnswer(reinterpret_cast<const nlmsghdr*>(reply), static_cast<std::size_t>(size),
                          ours, theirs);
}

}  // namespace brvx::gateway
