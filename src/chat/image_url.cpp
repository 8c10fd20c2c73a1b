/*
 * Decides which image addresses from chat are accepted, picks the widest gift picture and decodes
 * HTML entities in chat text. An address is first split into its parts, lower-cased and
 * percent-encoded where needed; the host and path rules then look at those parts, and the answer
 * is rebuilt from them rather than copied from the input. Gift pictures take a stricter route that
 * compares the raw text with one fixed shape, and both the general check and the choice of the
 * widest picture rely on it. The functions share no state, and a refusal is an empty optional, not
 * an exception.
 */
#include "chat/image_url.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace korvanel::chat {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// An absolute "scheme://" address split the way a browser's URL parser
// splits it, for the parts this check looks at.
struct WebUrl {
    std::string scheme;
    std::string username;
    // Unset for an empty password too, so "user:@host" is written back as "user@host".
    std::optional<std::string> password;
    std::string host;
    std::optional<std::uint16_t> port;  // none when it is the scheme's default
    std::string path;
    // Set but empty when the address has a bare "?", which keeps "no query" and "empty query"
    // apart; the fragment works the same way.
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string serialize() const {
        std::string out = scheme + "://";
        if (!username.empty() || password) {
            out += username;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
        out += path;
        if (query) out += "?" + *query;
        if (fragment) out += "#" + *fragment;
        return out;
    }
};

// Writes the high four bits and then the low four: "{" is 0x7B, so it becomes "%7B". The byte must
// be unsigned, as a negative char would index outside `hex`.
void percent_encode(std::string& out, unsigned char c) {
    constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0F];
}

// The path and query encode sets of the URL Standard, over a text that holds
// no controls or blanks (those refuse the address before this runs).
std::string encode(std::string_view text, std::string_view extra) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // "%" is not in the set, so escapes already present are kept and not encoded twice. Bytes
        // from 0x7F up are encoded one by one, which turns a two-byte UTF-8 letter into two
        // escapes.
        if (c >= 0x7F || ch == '"' || ch == '<' || ch == '>' || extra.find(ch) != std::string_view::npos) {
            percent_encode(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

// Keeps a stack of segments: "." adds nothing and ".." takes the last one off, or does nothing at
// the root. "/a/b/../c" collects a and b, drops b, adds c and gives "/a/c". The path must begin
// with "/", since reading starts at index 1.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t i = 1;  // after the leading "/"
    bool trailing_slash = false;
    // The "<=" lets one empty segment be read after a final slash, so "/a/" keeps its slash and
    // "/" stays "/".
    while (i <= path.size()) {
        const auto slash = path.find('/', i);
        const std::string_view seg = path.substr(i, slash == std::string_view::npos ? path.npos : slash - i);
        const bool last = slash == std::string_view::npos;
        if (seg == ".") {
            trailing_slash = last;
        } else if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
            trailing_slash = last;
        } else {
            kept.push_back(seg);
            trailing_slash = false;
        }
        if (last) break;
        i = slash + 1;
    }
    std::string out;
    for (const auto seg : kept) {
        out += '/';
        out += seg;
    }
    // A path ending in a dot segment names a folder: "/a/b/.." becomes "/a/", not "/a". The second
    // condition keeps the root from becoming an empty path.
    if (trailing_slash || out.empty()) out += '/';
    return out;
}

// Cuts the text from the outside in: scheme, authority, user part, port and host, then fragment,
// query and path. It knows nothing of allowed hosts; its callers test those.
std::optional<WebUrl> parse_web_url(std::string_view text) {
    // Browsers drop tabs and line breaks inside an address and read a backslash as a slash in web
    // addresses, so a text holding these could be split differently there.
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || ch == '\\') return std::nullopt;
    }
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    WebUrl url;
    for (char c : text.substr(0, colon)) {
        if (!(is_alpha(c) || text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
        url.scheme += text::ascii_lower(c);
    }
    std::string_view rest = text.substr(colon + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const auto sep = info.find(':');
        url.username = encode(info.substr(0, sep), "`#?{}/:;=@[\\]^|");
        if (sep != std::string_view::npos) {
            const std::string password = encode(info.substr(sep + 1), "`#?{}/:;=@[\\]^|");
            if (!password.empty()) url.password = password;
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        const std::string_view port = authority.substr(c + 1);
        if (!port.empty()) {
            // At most five digits reach std::stoul, so it can neither throw nor overflow; the
            // range test then refuses 65536 to 99999. An empty port, as in "host:", counts as
            // none.
            if (port.size() > 5 || !std::all_of(port.begin(), port.end(), text::is_ascii_digit)) return std::nullopt;
            const unsigned long value = std::stoul(std::string(port));
            if (value > 65535) return std::nullopt;
            // The default belongs to the scheme: 443 is dropped for https but kept for http.
            const bool is_default = (url.scheme == "https" && value == 443) || (url.scheme == "http" && value == 80);
            if (!is_default) url.port = static_cast<std::uint16_t>(value);
        }
    }
    // Only plain DNS names are ever allowed, so anything a browser would
    // have to decode or convert (percent signs, IPv6, non-ASCII) refuses.
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        if (!(is_alpha(c) || text::is_ascii_digit(c) || c == '.' || c == '-' || c == '_')) return std::nullopt;
        // Lower-casing here lets the host rules below use plain string comparison.
        url.host += text::ascii_lower(c);
    }
    // The fragment has to come off before the query is looked for, because a "?" after the "#"
    // belongs to the fragment.
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), "`");
        rest = rest.substr(0, hash);
    }
    const auto q = rest.find('?');
    if (q != std::string_view::npos) {
        url.query = encode(rest.substr(q + 1), "'");
        rest = rest.substr(0, q);
    }
    // What remains is either empty or starts with "/", as remove_dot_segments requires.
    url.path = rest.empty() ? "/" : remove_dot_segments(encode(rest, "`{}"));
    return url;
}

// Compares the whole name, so "lh3" passes with this domain while "lh7", or a longer name that
// merely ends in the domain, does not.
bool is_user_content_host(std::string_view host) {
    for (char n = '1'; n <= '6'; ++n) {
        const std::string name = std::string("lh") + n + "." + std::string(kUserContentDomain);
        if (host == name) return true;
    }
    return false;
}

// Works on the path after dot segments are resolved: "/s/e/notoemoji/../x.png" arrives as
// "/s/e/x.png" and fails the prefix. Even an empty query refuses.
bool is_noto_emoji_image(const WebUrl& url) {
    constexpr std::string_view prefix = "/s/e/notoemoji/";
    const std::string& p = url.path;
    if (url.host != kFontServiceHost || url.query || p.size() < 15) return false;
    if (p.compare(0, prefix.size(), prefix) != 0) return false;
    if (p.size() < 4 || p.compare(p.size() - 4, 4, ".png") != 0) return false;
    // "%" is not among these characters, so a path that held or needed an escape is refused.
    return std::all_of(p.begin(), p.end(), [](char c) {
        return is_alpha(c) || text::is_ascii_digit(c) || c == '/' || c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

std::optional<std::string> validate_image_url(std::string_view text) {
    const auto url = parse_web_url(text);
    if (!url || url->host.empty()) return std::nullopt;
    // The gift host is not in the host list, so an address there passes only in the exact gift
    // form. That test takes the raw text, but one starting with "//" has already failed to parse.
    const bool host_allowed =
        gift_asset_image_url(text).has_value() ||
        std::find(std::begin(kChannelImageHosts), std::end(kChannelImageHosts), url->host) !=
            std::end(kChannelImageHosts) ||
        is_user_content_host(url->host) || is_noto_emoji_image(*url);
    if (!host_allowed) return std::nullopt;
    if (url->scheme != "https" || !url->username.empty() || url->password || url->port || url->fragment)
        return std::nullopt;
    if (text.size() > kMaxImageUrlBytes) return std::nullopt;
    return url->serialize();
}

std::optional<std::string> gift_asset_image_url(std::string_view input) {
    std::string url = input.substr(0, 2) == "//" ? "https:" + std::string(input) : std::string(input);
    // Counted after "https:" is added, so an input starting with "//" may have at most 506 bytes.
    if (url.size() > 512) return std::nullopt;
    // The accepted form is fixed down to every character (https, this host,
    // no user, port, query or fragment, a plain file name), and a URL parser
    // leaves such a text exactly as it is; so comparing the shape directly
    // is the same test as "parses and serialises unchanged", without a
    // parser that might normalise a look-alike into it.
    const std::string prefix = "https://" + std::string(kGiftAssetHost) + "/youtube/img/pdg/gift/assets/";
    if (url.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string_view rest = std::string_view(url).substr(prefix.size());
    // The first "=" separates the file name from the size suffix; without one, the whole rest is
    // the file name.
    const auto eq = rest.find('=');
    const std::string_view file = rest.substr(0, eq);
    if (file.empty() || file.size() > 160 || file.find("..") != std::string_view::npos) return std::nullopt;
    // With no "/", "?", "#" or "%" in this set, subfolders, queries, fragments and escapes all
    // fail here.
    if (!std::all_of(file.begin(), file.end(), [](char c) {
            return text::is_ascii_digit(c) || is_alpha(c) || c == '_' || c == '-' || c == '.';
        }))
        return std::nullopt;
    const auto ends_with = [&](std::string_view s) {
        return file.size() >= s.size() && file.substr(file.size() - s.size()) == s;
    };
    if (!ends_with(".png") && !ends_with(".webp")) return std::nullopt;
    if (eq != std::string_view::npos) {
        // "w<1..2048>-h<1..2048>", each number written with 1 to 4 digits.
        std::string_view s = rest.substr(eq + 1);
        // Consumes one letter and its number from the front of `s`, so the calls must follow the
        // order of the text. For "w48-h64" the first call leaves "-h64", the dash is removed, and
        // the second call leaves nothing.
        const auto number = [&](char letter) -> bool {
            if (s.empty() || s.front() != letter) return false;
            s.remove_prefix(1);
            std::size_t n = 0;
            while (n < s.size() && text::is_ascii_digit(s[n])) ++n;
            // Four digits at most also keep std::stoi within range.
            if (n == 0 || n > 4) return false;
            const int v = std::stoi(std::string(s.substr(0, n)));
            s.remove_prefix(n);
            return v >= 1 && v <= 2048;
        };
        if (!number('w') || s.substr(0, 1) != "-") return std::nullopt;
        s.remove_prefix(1);
        if (!number('h') || !s.empty()) return std::nullopt;
    }
    return url;
}

// Skips entries that are not objects or have no accepted address; if none is left the result is
// empty. A missing, negative or fractional width counts as 0, so such a picture can still win when
// nothing wider exists.
std::optional<GiftImage> widest_gift_image(const std::vector<Json>& entries) {
    std::optional<GiftImage> best;
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        const auto u = e.find("url");
        if (u == e.end() || !u->is_string()) continue;
        auto url = gift_asset_image_url(u->get_ref<const std::string&>());
        if (!url) continue;
        std::int64_t width = 0;
        const auto w = e.find("width");
        // Unsigned values are handled first because is_number_integer is true for them as well,
        // and one above the int64 range must be capped before it is converted.
        if (w != e.end() && w->is_number_unsigned()) {
            width = static_cast<std::int64_t>(std::min<std::uint64_t>(w->get<std::uint64_t>(), 2048));
        } else if (w != e.end() && w->is_number_integer() && w->get<std::int64_t>() >= 0) {
            width = std::min<std::int64_t>(w->get<std::int64_t>(), 2048);
        }
        // Compares capped widths: 3000 followed by 2500 is a tie at 2048, and the later entry is
        // taken.
        if (!best || width >= best->width) best = GiftImage{std::move(*url), width};
    }
    return best;
}

std::string decode_html_entities(std::string_view text) {
    struct Entity {
        std::string_view from;
        std::string_view to;
    };
    static constexpr Entity kEntities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    std::string current(text);
    // One full pass per entity, each working on the result of the pass before, so the order of the
    // table is part of the behaviour: "&amp;lt;" ends as "&lt;", not "<".
    for (const auto& e : kEntities) {
        std::string next;
        next.reserve(current.size());
        std::size_t at = 0;
        for (auto hit = current.find(e.from); hit != std::string::npos; hit = current.find(e.from, at)) {
            next.append(current, at, hit - at);
            next.append(e.to);
            // The search resumes behind the entity in the old text, so a replacement is not read
            // again in the same pass: "&amp;amp;" gives "&amp;".
            at = hit + e.from.size();
        }
        next.append(current, at, std::string::npos);
        current = std::move(next);
    }
    return current;
}

}  // namespace korvanel::chat
