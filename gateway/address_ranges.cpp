/*
 * Turns an address or CIDR text into a 16-byte prefix and tests peers against a list of them, with
 * IPv4 kept in mapped form so that one bit comparison serves both families.
 */
#include "address_ranges.h"

#include "brevonix/tools/peer_address.h"

namespace brvx::gateway {

std::optional<AddressRange> ParseAddressRange(const std::string& text) {
    auto slash = text.find('/');
    std::string address = text.substr(0, slash);
    auto parsed = tools::ParseAddress(address);
    if (!parsed) return std::nullopt;
    AddressRange range;
    range.bytes = parsed->bytes;
    bool v4 = tools::IsMappedIpv4(*parsed) && address.find(':') == std::string::npos;
    unsigned maxBits = v4 ? 32 : 128, offset = v4 ? 96 : 0;
    unsigned bits = maxBits;
    if (slash != std::string::npos) {
        std::string digits = text.substr(slash + 1);
        // At most three digits reach stoul, so it cannot throw.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        bits = static_cast<unsigned>(std::stoul(digits));
        if (bits > maxBits) return std::nullopt;
    }
    range.prefixBits = offset + bits;
    return range;
}

bool InRange(const std::array<std::uint8_t, 16>& address, const AddressRange& range) {
    for (unsigned bit = 0; bit < range.prefixBits; ++bit) {
        unsigned byte = bit / 8, shift = 7 - bit % 8;
        if (((address[byte] >> shift) & 1) != ((range.bytes[byte] >> shift) & 1)) return false;
    }
    return true;
}

bool Allowed(const std::array<std::uint8_t, 16>& address, const std::vector<AddressRange>& ranges) {
    if (ranges.empty()) return true;
    for (const auto& range : ranges)
        if (InRange(address, range)) return true;
    return false;
}

}  // namespace brvx::gateway
