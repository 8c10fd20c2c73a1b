/*
 * Turns OSC datagrams into messages and back. Parsing takes a bundle apart by calling itself on
 * each element, and reads a plain message as an address, a tag string and then one value per tag.
 * Both directions rest on four-byte alignment: each string ends in at least one zero byte and is
 * padded to a multiple of four, and numbers are four bytes, big-endian. A parse error returns at
 * once and may leave earlier messages of the same bundle in the output.
 */
#include "throwing_sticker/vmc/osc_codec.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace korvanel::throwing_sticker::vmc {

namespace {

constexpr std::size_t kOscMaxDepth = 4;
constexpr std::size_t kMaxMessages = 256;
constexpr std::size_t kMaxTypeTags = 32;
constexpr std::size_t kMaxString = 256;

// The lead byte gives the length and the top bits, and each following byte adds six bits. For C3
// A9 the length is 2, cp starts at 3 and becomes 0xE9.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c >> 5) == 6) len = 2, cp = c & 0x1f;
        else if ((c >> 4) == 14) len = 3, cp = c & 0x0f;
        else if ((c >> 3) == 30) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 AF decodes to 0x2F,
        // which fits in one byte, so it is refused.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::uint32_t read_be32(std::string_view p, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(p[at + k]);
    return v;
}

void push_be32(std::string& out, std::uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

}  // namespace

// Advances `position` only on success. The start must be a multiple of four, since the padding is
// worked out from the start of the packet.
std::optional<std::string> read_osc_string(std::string_view packet, std::size_t& position) {
    const std::size_t n = packet.size(), p = position;
    if (p >= n) return std::nullopt;
    const auto zero = packet.find('\0', p);
    if (zero == std::string_view::npos) return std::nullopt;
    const std::size_t length = zero - p;
    if (length > kMaxString) return std::nullopt;
    const std::string_view text = packet.substr(p, length);
    if (!valid_utf8(text)) return std::nullopt;
    // Steps over the terminator and its padding: from position 0, a text of 3 bytes ends at 4 and
    // one of 4 bytes at 8.
    const std::size_t next = ((p + length) / 4) * 4 + 4;
    if (next > n) return std::nullopt;
    position = next;
    return std::string(text);
}

bool parse_packet(std::string_view packet, std::size_t depth, std::vector<OscMessage>& out) {
    const std::size_t n = packet.size();
    if (depth > kOscMaxDepth || n > kMaxPacket) return false;
    if (out.size() > kMaxMessages) return false;
    if (n >= 8 && packet.substr(0, 8) == std::string_view("#bundle\0", 8)) {
        if (n < 16) return false;
        std::size_t offset = 16;
        for (;;) {
            // Elements must fill the bundle exactly. A bundle of just the 16 header bytes is
            // accepted and adds nothing.
            if (offset >= n) return offset == n;
            if (offset + 4 > n) return false;
            const std::size_t size = read_be32(packet, offset);
            if (size == 0) return false;
            offset += 4;
            // `offset` is at most n here, so the subtraction cannot wrap, whatever size was sent.
            if (size > n - offset) return false;
            if (out.size() > kMaxMessages) return false;
            // The element is passed as its own view, so its string alignment counts from its own
            // first byte.
            if (!parse_packet(packet.substr(offset, size), depth + 1, out)) return false;
            offset += size;
        }
    }
    std::size_t position = 0;
    auto address = read_osc_string(packet, position);
    if (!address || address->empty() || address->front() != '/') return false;
    auto tags = read_osc_string(packet, position);
    // The leading comma counts towards the limit, which leaves room for 31 arguments.
    if (!tags || tags->empty() || tags->front() != ',' || tags->size() > kMaxTypeTags) return false;
    OscMessage message;
    message.address = std::move(*address);
    for (std::size_t t = 1; t < tags->size(); ++t) {
        const char tag = (*tags)[t];
        if (tag == 'f' || tag == 'i') {
            if (position + 4 > n) return false;
            const std::uint32_t bits = read_be32(packet, position);
            position += 4;
            if (tag == 'f') {
                const float f = std::bit_cast<float>(bits);
                // Infinities and NaN stop here, so the range checks made on parsed floats later
                // need not consider them.
                if (!std::isfinite(f)) return false;
                message.arguments.emplace_back(f);
            } else {
                message.arguments.emplace_back(static_cast<std::int32_t>(bits));
            }
        } else if (tag == 's') {
            auto text = read_osc_string(packet, position);
            if (!text) return false;
            message.arguments.emplace_back(std::move(*text));
        } else {
            return false;
        }
    }
    // Bytes left over after the last argument refuse the message.
    if (position != n) return false;
    out.push_back(std::move(message));
    return true;
}

void push_padded_string(std::string& buffer, std::string_view text) {
    buffer.append(text);
    // Adds one to four zeros, never none, so a terminator is always present: "abc" gets one and
    // "abcd" gets four. The buffer must already be a multiple of four long before the append.
    const std::size_t pad = 4 - (buffer.size() % 4);
    buffer.append(pad, '\0');
}

std::string encode_osc_message(std::string_view address, const std::vector<OscArgument>& arguments) {
    std::string out;
    push_padded_string(out, address);
    std::string tags = ",";
    // The indexes follow the order of the types in OscArgument, so reordering the variant would
    // write wrong tags.
    for (const auto& a : arguments) tags.push_back(a.index() == 0 ? 'i' : a.index() == 1 ? 'f' : 's');
    push_padded_string(out, tags);
    for (const auto& a : arguments) {
        if (const auto* i = std::get_if<std::int32_t>(&a)) push_be32(out, static_cast<std::uint32_t>(*i));
        else if (const auto* f = std::get_if<float>(&a)) push_be32(out, std::bit_cast<std::uint32_t>(*f));
        else push_padded_string(out, std::get<std::string>(a));
    }
    return out;
}

}  // namespace korvanel::throwing_sticker::vmc
