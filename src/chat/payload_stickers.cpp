/*
 * Runs two depth-first searches over a parsed payload: one takes a URL stored under an image-like
 * key, the other looks sticker ids up through youtube_sticker_image_url. Both carry a depth and a
 * budget passed by reference, so a branch that spends units leaves fewer for its later siblings. A
 * URL found by key must pass acceptable_image_url, which normalises it before judging the host and
 * returns the rewritten text rather than the input. Images from the id table are returned without
 * that check.
 */
#include "chat/payload_stickers.h"

#include <array>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "chat/sticker_table.h"
#include "core/json.h"
#include "core/text.h"

namespace korvanel::chat {

namespace {

// The root is depth 0, so values at depths 0 to 7 are read. This also bounds the recursion of both
// searches.
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxStickerIdBytes = 128;

// Entries must be lower-case without "_" or "-", because the search reduces a key to that form
// before comparing. An entry spelled "sticker_url" would match nothing.
constexpr std::array<std::string_view, 6> kImageKeys = {"giftimage",   "stickerurl",      "stickerimage",
                                                        "giftimageurl", "stickerimageurl", "stickerthumbnail"};
// These names are too general to count alone. They are accepted only below a key that contains
// "sticker".
constexpr std::array<std::string_view, 4> kStickerContextKeys = {"imagehref", "imageurl", "thumbnailurl", "url"};
// Matched as substrings of the lower-cased key, unlike the two lists above, so "authorDetails" is
// caught too.
constexpr std::array<std::string_view, 4> kPersonKeys = {"avatar", "author", "donor", "profile"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view value) {
    for (const auto n : names) {
        if (n == value) return true;
    }
    return false;
}

// A host that a URL parser of the web platform reads as an IPv4 address
// ("127.1", "0x7f.0.0.1", "2130706433"): its four bytes, or none.
std::optional<std::array<unsigned, 4>> ipv4_of(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::array<std::uint64_t, 4> parts{};
    std::size_t count = 0;
    while (true) {
        const auto dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        // Turns away an empty host, a doubled dot as in "1..2", and a fifth part, which would
        // overrun the array.
        if (part.empty() || count == 4) return std::nullopt;
        int base = 10;
        // "0x" marks hexadecimal and a leading "0" octal, so "010" is 8. A lone "0" stays decimal,
        // and a bare "0x" leaves an empty part that counts as 0.
        if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            base = 16;
            part.remove_prefix(2);
        } else if (part.size() > 1 && part[0] == '0') {
            base = 8;
            part.remove_prefix(1);
        }
        std::uint64_t value = 0;
        if (!part.empty()) {
            // The whole part must be consumed: "1a" stops early, "08" has no octal digit after its
            // prefix, and a value beyond 64 bits sets the error code. Each makes the host a name
            // instead of an address.
            const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
            if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        }
        parts[count++] = value;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 255) return std::nullopt;
    }
    // The last part fills the bytes the earlier ones leave open. "127.1" has two parts, so the
    // last must be below 2^24, and the sum is 127 << 24 plus 1, which is 127.0.0.1. A single part
    // may use all 32 bits.
    const std::uint64_t last_limit = std::uint64_t(1) << (8 * (5 - count));
    if (parts[count - 1] >= last_limit) return std::nullopt;
    std::uint64_t address = parts[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
    return std::array<unsigned, 4>{static_cast<unsigned>(address >> 24), static_cast<unsigned>((address >> 16) & 255),
                                   static_cast<unsigned>((address >> 8) & 255), static_cast<unsigned>(address & 255)};
}

bool refused_ipv4(const std::array<unsigned, 4>& a) {
    return (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) || a[0] == 10 || a[0] == 127 ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// Null stands for a missing key, a value that is no string, an overlong id or an id the table
// lacks, so the caller can simply go on searching.
const std::string* known_id(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    const auto& id = it->get_ref<const std::string&>();
    if (id.size() > kMaxStickerIdBytes) return nullptr;
    return youtube_sticker_image_url(id);
}

}  // namespace

std::optional<std::string> acceptable_image_url(std::string_view text) {
    // This grammar needs a scheme and has no fragment, so relative references and URLs with "#"
    // end here.
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::nullopt;
    boost::urls::url url(*parsed);
    // Must come before the scheme test: normalising lower-cases the scheme, and "HTTPS" would
    // otherwise fail the comparison.
    url.normalize();
    if (url.scheme() != "https" || url.has_userinfo() || !url.has_authority()) return std::nullopt;
    // Compared in decoded form, so a percent-escaped spelling of a name meets the same tests as
    // the plain one.
    std::string host = text::ascii_lower(url.encoded_host().decode());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host == "localhost" || host.ends_with(".local")) return std::nullopt;
    if (url.host_type() == boost::urls::host_type::ipv6) {
        const auto v6 = url.host_ipv6_address();
        if (v6.is_unspecified() || v6.is_loopback()) return std::nullopt;
    } else if (const auto v4 = ipv4_of(host)) {
        if (refused_ipv4(*v4)) return std::nullopt;
        url.set_host_ipv4(boost::urls::ipv4_address(
            boost::urls::ipv4_address::bytes_type{static_cast<unsigned char>((*v4)[0]), static_cast<unsigned char>((*v4)[1]),
                                                  static_cast<unsigned char>((*v4)[2]), static_cast<unsigned char>((*v4)[3])}));
    }
    // Written back as the web platform writes it: default port dropped, an
    // empty path as "/".
    if (url.port() == "443") url.remove_port();
    if (url.encoded_path().empty()) url.set_path_absolute(true);
    return std::string(url.buffer());
}

std::optional<std::string> sticker_image_from_payload(const Json& value, std::size_t depth, bool sticker_context,
                                                      std::size_t& budget) {
    if (depth >= kMaxDepth || budget == 0) return std::nullopt;
    --budget;
    if (value.is_array()) {
        // Taken after this array paid its own unit. With a fresh budget of 512, a root array of
        // 600 elements has at most 511 of them looked at.
        std::size_t allowed = budget;
        for (const auto& child : value) {
            if (allowed-- == 0) break;
            if (auto found = sticker_image_from_payload(child, depth + 1, sticker_context, budget)) return found;
        }
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    // Limits the entries each pass below looks at. The budget alone would not, since keys that are
    // skipped cost nothing.
    const std::size_t allowed = budget;
    std::size_t seen = 0;
    // An object's own image keys are tried before its children are entered, so a URL here wins
    // over a deeper one.
    for (const auto& [key, child] : value.items()) {
        if (seen++ == allowed) break;
        std::string normal;
        for (const char c : key) {
            if (c == '_' || c == '-') continue;
            normal += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        const bool image_key = one_of(kImageKeys, normal) || (sticker_context && one_of(kStickerContextKeys, normal));
        // An object or array under an image key is passed over here, but the second pass still
        // enters it.
        if (!image_key || !child.is_string()) continue;
        // A refused URL does not end the search; the next key is tried.
        if (auto url = acceptable_image_url(child.get_ref<const std::string&>())) return url;
    }
    seen = 0;
    for (const auto& [key, child] : value.items()) {
        if (seen++ == allowed) break;
        const std::string lower = text::ascii_lower(key);
        bool person = false;
        for (const auto word : kPersonKeys) person = person || lower.find(word) != std::string::npos;
        if (person) continue;
        // The context is inherited downwards. In {"sticker":{"image":{"url":...}}} the first key
        // sets it, "image" passes it on, and "url" then counts at depth 2.
        const bool context = sticker_context || lower.find("sticker") != std::string::npos;
        if (auto found = sticker_image_from_payload(child, depth + 1, context, budget)) return found;
    }
    return std::nullopt;
}

std::optional<std::string> sticker_image_from_payload(const Json& raw) {
    std::size_t budget = kPayloadSearchBudget;
    return sticker_image_from_payload(raw, 0, false, budget);
}

std::optional<std::string> find_known_sticker_image(const Json& value, std::size_t depth, std::size_t& budget) {
    if (depth >= kMaxDepth || budget == 0) return std::nullopt;
    --budget;
    if (value.is_object()) {
        // An id that is not in the table falls through to the other spelling and then to the
        // children.
        for (const char* key : {"stickerId", "sticker_id"}) {
            if (const auto* url = known_id(value, key)) return *url;
        }
        // Json objects iterate in ascending byte order of their keys.
        std::size_t allowed = budget;
        for (const auto& [key, child] : value.items()) {
            if (allowed-- == 0) break;
            if (auto found = find_known_sticker_image(child, depth + 1, budget)) return found;
        }
    } else if (value.is_array()) {
        std::size_t allowed = budget;
        for (const auto& child : value) {
            if (allowed-- == 0) break;
            if (auto found = find_known_sticker_image(child, depth + 1, budget)) return found;
        }
    }
    return std::nullopt;
}

std::optional<std::string> known_sticker_image_url(const Json& raw) {
    std::size_t budget = kPayloadSearchBudget;
    return find_known_sticker_image(raw, 0, budget);
}

}  // namespace korvanel::chat
