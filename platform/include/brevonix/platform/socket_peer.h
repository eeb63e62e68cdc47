// Who is at the other end of a connected network socket, for servers that admit peers by address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "brevonix/platform/export.h"

namespace brvx::platform {

struct PeerAddress {
    // IPv4 peers as IPv4-mapped IPv6 addresses (::ffff:a.b.c.d), so one form serves both.
    std::array<std::uint8_t, 16> bytes{};
    std::string text;  // "127.0.0.1", "::1"
};

// An address in text ("10.1.2.3", "::1") in the same form; nothing when it is none.
BRVX_PLATFORM_API std::optional<PeerAddress> parseAddress(const std::string& text);
// True for an IPv4 address in that form.
BRVX_PLATFORM_API bool isMappedIpv4(const PeerAddress& address);

// The peer of a connected TCP socket; nothing for a socket of another kind or on failure.
BRVX_PLATFORM_API std::optional<PeerAddress> peerAddress(int fd);
// Ends a connection's traffic both ways, waking a thread blocked on it; the descriptor stays open.
BRVX_PLATFORM_API void shutdownConnection(int fd);
// Closes a descriptor a library handed over.
BRVX_PLATFORM_API void closeDescriptor(int fd);

}  // namespace brvx::platform
