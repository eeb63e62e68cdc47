// Who is at the other end of a connected network socket, for servers that admit peers by address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace brvx::tools {

struct PeerAddress {
    // IPv4 peers as IPv4-mapped IPv6 addresses (::ffff:a.b.c.d), so one form serves both.
    std::array<std::uint8_t, 16> bytes{};
    std::string text;  // "127.0.0.1", "::1"
};

// An address in text ("10.1.2.3", "::1") in the same form; nothing when it is none.
std::optional<PeerAddress> ParseAddress(const std::string& text);
// True for an IPv4 address in that form.
bool IsMappedIpv4(const PeerAddress& address);

// The peer of a connected TCP socket; nothing for a socket of another kind or on failure.
std::optional<PeerAddress> PeerAddressOf(int fd);
// Ends a connection's traffic both ways, waking a thread blocked on it; the descriptor stays open.
void ShutdownConnection(int fd);
// Closes a descriptor a library handed over.
void CloseDescriptor(int fd);

}  // namespace brvx::tools
