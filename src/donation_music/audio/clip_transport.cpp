/*
 * Finds one header by name, ignoring case, and turns a length text into a number; the two are
 * separate steps, so a caller reads the header first and parses its value next.
 */
#include "donation_music/audio/clip_transport.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace korvanel::donation_music::audio::clip_transport {
namespace {

Error transport_unavailable(std::string why) { return Error(std::string(kSourceUnavailable), "media server answer refused: " + why); }

bool same_name(std::string_view a, std::string_view b) {
    return text::ascii_iequals(a, b);
}

}  // namespace

Result<std::optional<std::string>> read_header_text(Headers headers, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
        // The scan continues after a match, because a repeat may come later. A missing header
        // gives an empty optional, while a present but blank one gives an empty string.
        if (!same_name(key, name)) continue;
        if (found) return transport_unavailable("header " + std::string(name) + " repeated");
        for (unsigned char c : value) {
            if (c != '\t' && (c < 0x20 || c > 0x7E)) return transport_unavailable("header " + std::string(name) + " not visible ASCII");
        }
        found = value;
    }
    return found;
}

Result<std::uint64_t> parse_length_header(std::string_view text) {
    // Twelve digits reach at most 999,999,999,999, so the 64-bit sum cannot overflow; leading
    // zeros are accepted.
    if (text.empty() || text.size() > 12) return transport_unavailable("length not 1 to 12 digits");
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return transport_unavailable("length not decimal digits");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace korvanel::donation_music::audio::clip_transport
