// The strict OSC subset the VMC link speaks: messages with integer, float
// and text arguments, bundles flattened (time tags ignored), and bounds on
// every size so that whatever a local sender sends costs little to refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvanel::throwing_sticker::vmc {

using OscArgument = std::variant<std::int32_t, float, std::string>;

struct OscMessage {
    std::string address;
    std::vector<OscArgument> arguments;
};

inline constexpr std::size_t kMaxPacket = 65507;

// Appends the messages of one datagram (or bundle element); false refuses
// the whole datagram (the caller drops what was appended).
bool parse_packet(std::string_view packet, std::size_t depth, std::vector<OscMessage>& out);
std::optional<std::string> read_osc_string(std::string_view packet, std::size_t& position);
void push_padded_string(std::string& buffer, std::string_view text);
std::string encode_osc_message(std::string_view address, const std::vector<OscArgument>& arguments);

}  // namespace korvanel::throwing_sticker::vmc
