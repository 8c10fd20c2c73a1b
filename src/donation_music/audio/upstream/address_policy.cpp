#include "donation_music/audio/upstream/address_policy.h"

#include <arpa/inet.h>

#include <string>

namespace korvanel::donation_music::audio::upstream {
namespace {

struct Block {
    std::uint32_t base;
    int prefix;
};

constexpr std::uint32_t ip4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Block kBlockedV4[] = {
    {ip4(0, 0, 0, 0), 8},      {ip4(10, 0, 0, 0), 8},     {ip4(100, 64, 0, 0), 10},  {ip4(127, 0, 0, 0), 8},
    {ip4(169, 254, 0, 0), 16}, {ip4(172, 16, 0, 0), 12},  {ip4(192, 0, 0, 0), 16},   {ip4(192, 168, 0, 0), 16},
    {ip4(198, 18, 0, 0), 15},  {ip4(198, 51, 100, 0), 24}, {ip4(203, 0, 113, 0), 24}, {ip4(224, 0, 0, 0), 3},
};

bool public_v4(std::uint32_t a) {
    for (const Block& b : kBlockedV4) {
        const std::uint32_t mask = b.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - b.prefix);
        if ((a & mask) == b.base) return false;
    }
    return true;
}

}  // namespace

Result<IpAddress> parse_ip_address(std::string_view text) {
    const std::string s(text);
    IpAddress ip;
    if (s.find('%') != std::string::npos) return Error(std::string(kNetworkBlocked), "address with a zone id");
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
    if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return Error(std::string(kNetworkBlocked), "not a numeric address");
}

std::string address_text(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

bool is_public_address(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.v6) return public_v4(ip4(b[0], b[1], b[2], b[3]));
    bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    if (mapped) return public_v4(ip4(b[12], b[13], b[14], b[15]));
    if (b[0] < 0x20 || b[0] > 0x3F) return false;
    const std::uint16_t first = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    const std::uint16_t second = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
    if (first == 0x2001 && second == 0x0DB8) return false;
    if (first == 0x2001 && second <= 0x01FF) return false;
    if (first == 0x2002) return false;
    return true;
}

Result<std::vector<IpAddress>> require_public_addresses(std::span<const IpAddress> addresses) {
    if (addresses.empty()) return Error(std::string(kNetworkBlocked), "the media host has no address");
    for (const IpAddress& a : addresses) {
        if (!is_public_address(a)) return Error(std::string(kNetworkBlocked), "the media host has a non-public address");
    }
    return std::vector<IpAddress>(addresses.begin(), addresses.end());
}

}  // namespace korvanel::donation_music::audio::upstream
