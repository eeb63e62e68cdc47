// Address ranges in CIDR form ("127.0.0.0/8", "::1/128", "192.168.4.17"), for --allow.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brvx::gateway {

struct AddressRange {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    unsigned prefixBits = 128;
};

std::optional<AddressRange> ParseAddressRange(const std::string& text);
bool InRange(const std::array<std::uint8_t, 16>& address, const AddressRange& range);
bool Allowed(const std::array<std::uint8_t, 16>& address, const std::vector<AddressRange>& ranges);

}  // namespace brvx::gateway
