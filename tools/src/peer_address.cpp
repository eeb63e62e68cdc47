/*
 * Brings socket peers and address text into one 16-byte form in network byte order, so that
 * addresses from either source can be compared byte by byte. IPv4 is recognised first and placed
 * behind the mapped prefix; IPv6 bytes are copied as they are. Whatever is neither yields nothing.
 */
#include "brevonix/tools/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace brvx::tools {

std::optional<PeerAddress> PeerAddressOf(int fd) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return std::nullopt;
    PeerAddress peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        peer.bytes[10] = peer.bytes[11] = 0xFF;
        std::memcpy(peer.bytes.data() + 12, &v4.sin_addr, 4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(peer.bytes.data(), &v6.sin6_addr, 16);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    } else {
        return std::nullopt;
    }
    peer.text = text;
    return peer;
}

std::optional<PeerAddress> ParseAddress(const std::string& text) {
    PeerAddress address;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address.bytes[10] = address.bytes[11] = 0xFF;
        std::memcpy(address.bytes.data() + 12, &v4, 4);
    } else if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) != 1) {
        return std::nullopt;
    }
    // The text is kept as given, so "::1" and "0:0:0:0:0:0:0:1" differ in text while their bytes
    // are equal.
    address.text = text;
    return address;
}

bool IsMappedIpv4(const PeerAddress& address) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address.bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

void ShutdownConnection(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void CloseDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace brvx::tools
