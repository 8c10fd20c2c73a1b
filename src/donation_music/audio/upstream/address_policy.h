// Which resolved addresses the upstream audio fetch may contact: public
// unicast only, so a media URL can never reach the streamer's own network.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::donation_music::audio::upstream {

inline constexpr std::string_view kNetworkBlocked = "music_audio_network_blocked";

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    // Test hook: an IPv4 address from its four bytes.
    static IpAddress v4_of_for_tests(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        IpAddress ip;
        ip.bytes = {a, b, c, d};
        return ip;
    }
};

// Numeric text only; an IPv6 text with a zone id ("%eth0") is refused.
Result<IpAddress> parse_ip_address(std::string_view text);
std::string address_text(const IpAddress& address);
bool is_public_address(const IpAddress& address);
Result<std::vector<IpAddress>> require_public_addresses(std::span<const IpAddress> addresses);

}  // namespace korvanel::donation_music::audio::upstream
