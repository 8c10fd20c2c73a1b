/*
 * Recognises pasted addresses and pulls out the one piece the connectors need: a video id, a
 * channel address, a widget token or id, a local origin. parse_url splits text into a ParsedUrl,
 * and the address functions then test scheme, host and path against one service's shapes. Anything
 * that does not fit yields nullopt or false, so a caller learns that the text was refused but not
 * why. The YouTube, OneComme, gank and zypage readers trim surrounding blanks themselves, while
 * the donation widget readers get trimming and the https rule from https_url. No state is kept
 * between calls.
 */
#include "runtime/connectors/addresses.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/text.h"

namespace korvanel::runtime::connectors {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_hex(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The alphabet for channel ids, banner ids, widget tokens and page ids. It holds no "/", "%" or
// ".", so a value that passes is a single path segment and needs no escaping.
bool id_char(char c) { return ascii_alpha(c) || text::is_ascii_digit(c) || c == '-' || c == '_'; }

// Splits on "/" and drops empty pieces, so "/a//b/" gives "a" and "b" and doubled or trailing
// slashes go unnoticed. Callers that must notice them compare the path or walk it themselves. The
// pieces are views into `path`, so the string behind it has to outlive the result.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // Allows i to equal the size, which happens after a trailing "/" or with an empty path; that
    // last round finds no slash, adds nothing and leaves through the break.
    while (i <= path.size()) {
        const auto slash = path.find('/', i);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > i) out.push_back(path.substr(i, end - i));
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return out;
}

// Compares the whole host, so other subdomains do not match. parse_url has already lowercased the
// host, which means `bare` must be lowercase to match at all.
bool host_is(const ParsedUrl& url, std::string_view bare, bool www_too = true) {
    return url.host == bare || (www_too && url.host == "www." + std::string(bare));
}

// The size limit applies after trimming, so surrounding blanks do not count towards it. Text of
// exactly max_bytes still passes.
std::optional<ParsedUrl> https_url(std::string_view text, std::size_t max_bytes = 4096) {
    const std::string trimmed = text::trim_unicode(text);
    if (trimmed.empty() || trimmed.size() > max_bytes) return std::nullopt;
    auto url = parse_url(trimmed);
    if (!url || url->scheme != "https") return std::nullopt;
    return url;
}

}  // namespace

// Puts back what parse_url takes off: the brackets of an IPv6 host and the "?", "#", ":" and "@"
// separators. Scheme and host come out in lowercase, an empty path comes out as "/", and a port
// that was given is written even when it is the scheme's default.
std::string ParsedUrl::to_string() const {
    std::string out = scheme + "://";
    if (!userinfo.empty()) out += userinfo + "@";
    out += ipv6 ? "[" + host + "]" : host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Splits an absolute URL without decoding anything: path, query and fragment keep their percent
// escapes, and callers decode where they need to. Only scheme and host are lowercased, since ids
// and names in the rest are case-sensitive. The text must already be trimmed.
std::optional<ParsedUrl> parse_url(std::string_view text) {
    ParsedUrl url;
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (!(ascii_alpha(c) || text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    // Blanks and control characters are refused anywhere in the text, not only at the ends. Bytes
    // from 0x80 up pass here, so a channel name may be typed unescaped.
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    url.scheme = text::ascii_lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 3);
    // The authority ends at the first of "/", "?" or "#". It has to be cut off before looking for
    // "@" or ":", which may also occur in a path or query.
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // The last "@" divides user info from host, so in "a@b@c" the host is "c". Checking a host
    // taken from the first "@" would test the wrong name.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host contains colons of its own, so the port is looked for only after the "]".
    // The host is stored without brackets, and the ipv6 flag tells to_string to add them again.
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        url.ipv6 = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return std::nullopt;
    // A colon is accepted only in a bracketed host. "a:b:80" splits at its last colon into "a:b"
    // and "80" and is then refused here.
    for (char ch : host) {
        if (!(ascii_alpha(ch) || text::is_ascii_digit(ch) || ch == '.' || ch == '-' || ch == '_' || (url.ipv6 && ch == ':') ||
              static_cast<unsigned char>(ch) >= 0x80))
            return std::nullopt;
    }
    url.host = text::ascii_lower(host);
    // An empty port, as in "host:/x", counts as no port. The limit of five digits is checked
    // before std::stoul, so the conversion cannot overflow, and 65536 to 99999 fall to the range
    // check.
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), text::is_ascii_digit)) return std::nullopt;
        const unsigned long value = std::stoul(std::string(port));
        if (value > 65535) return std::nullopt;
        url.port = static_cast<std::uint16_t>(value);
    }
    // The fragment goes first because a "?" after "#" belongs to the fragment: "/a#b?c" has no
    // query.
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const auto q = rest.find('?');
    if (q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    url.path = rest.empty() ? "/" : std::string(rest);
    return url;
}

namespace addresses {

std::string youtube_watch_url(std::string_view video_id) {
    return "https://www.youtube.com/watch?v=" + std::string(video_id);
}

namespace {

enum class YoutubeHost { main_site, short_link, studio, other };

YoutubeHost youtube_host_kind(const ParsedUrl& url) {
    if (host_is(url, kYoutubeDomain) || url.host == "m." + std::string(kYoutubeDomain)) return YoutubeHost::main_site;
    if (host_is(url, kYoutubeShortDomain)) return YoutubeHost::short_link;
    if (url.host == kYoutubeStudioHost) return YoutubeHost::studio;
    return YoutubeHost::other;
}

// A browser's parser drops the scheme's default port, so only another port counts.
bool has_port(const ParsedUrl& url) {
    if (!url.port) return false;
    return !((url.scheme == "https" && *url.port == 443) || (url.scheme == "http" && *url.port == 80));
}

int hex_value(char c) {
    if (text::is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, "%XY" a byte, a bad
// escape stays as it is.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Every value of a query parameter named "v", in order.
std::vector<std::string> v_values(const ParsedUrl& url) {
    std::vector<std::string> out;
    if (!url.query) return out;
    std::string_view q = *url.query;
    while (true) {
        const auto amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            if (form_decode(pair.substr(0, eq)) == "v")
                out.push_back(eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

// "UC" plus 22 id characters. The prefix is case-sensitive.
bool is_channel_id(std::string_view text) {
    return text.size() == 24 && text.substr(0, 2) == "UC" && std::all_of(text.begin(), text.end(), id_char);
}

// The type test has to come first, because get_ref throws when the JSON value is not a string.
std::optional<std::string> channel_id_from_value(const nlohmann::json& value) {
    if (!value.is_string() || !is_channel_id(value.get_ref<const std::string&>())) return std::nullopt;
    return value.get<std::string>();
}

// The strict reader: https only, an exact number of path segments and at most one "v" value. A
// bare video id is returned as it is. video_id_from_url accepts more shapes, so a change to the
// accepted paths usually has to be weighed in both.
std::optional<std::string> parse_live_url(std::string_view text) {
    const std::string trimmed = text::trim_unicode(text);
    if (is_youtube_video_id(trimmed)) return trimmed;
    auto url = parse_url(trimmed);
    if (!url || url->scheme != "https" || !url->userinfo.empty() || has_port(*url) || url->path.empty() ||
        url->path[0] != '/')
        return std::nullopt;
    const auto segs = segments(url->path);
    const auto vs = v_values(*url);
    // Two "v" values are refused even when they are equal, and on every host, including short
    // links that take their id from the path.
    if (vs.size() > 1) return std::nullopt;
    std::optional<std::string> id;
    switch (youtube_host_kind(*url)) {
        case YoutubeHost::short_link:
            if (segs.size() == 1) id = std::string(segs[0]);
            break;
        case YoutubeHost::main_site:
            if (segs.size() == 1 && (segs[0] == "live_chat" || segs[0] == "watch") && vs.size() == 1) {
                id = vs[0];
            } else if (segs.size() == 2 && (segs[0] == "shorts" || segs[0] == "embed" || segs[0] == "live")) {
                id = std::string(segs[1]);
            }
            break;
        case YoutubeHost::studio:
            if (segs.size() == 1 && segs[0] == "live_chat" && vs.size() == 1) {
                id = vs[0];
            } else if (segs.size() == 3 && segs[0] == "video" && segs[2] == "livestreaming") {
                id = std::string(segs[1]);
            }
            break;
        case YoutubeHost::other:
            break;
    }
    if (!id) return std::nullopt;
    // "/live/<id>?v=<other id>" names two videos: neither is trusted.
    if (vs.size() == 1 && vs[0] != *id) return std::nullopt;
    // Ids from the path are still raw and those from the query are decoded; both must pass the
    // same test here, so an escaped id in the path is not translated first.
    if (!is_youtube_video_id(*id)) return std::nullopt;
    return id;
}

// The lenient reader: it also takes http, ignores surplus path segments and uses the first "v"
// when there are several. "/watch?v=A&v=B" gives A here if A is a valid id, while parse_live_url
// refuses it. On a path that carries the id, any "v" is ignored.
std::optional<std::string> video_id_from_url(std::string_view text) {
    const std::string trimmed = text::trim_unicode(text);
    if (is_youtube_video_id(trimmed)) return trimmed;
    auto url = parse_url(trimmed);
    if (!url || (url->scheme != "https" && url->scheme != "http") || !url->userinfo.empty() || has_port(*url))
        return std::nullopt;
    const auto segs = url->path.empty() || url->path[0] != '/' ? std::vector<std::string_view>{} : segments(url->path);
    std::optional<std::string> id;
    switch (youtube_host_kind(*url)) {
        case YoutubeHost::short_link:
            if (!segs.empty()) id = std::string(segs[0]);
            break;
        case YoutubeHost::main_site:
            if (!segs.empty() && segs[0] == "watch") {
                const auto vs = v_values(*url);
                if (!vs.empty()) id = vs[0];
            } else if (segs.size() >= 2 && (segs[0] == "shorts" || segs[0] == "embed" || segs[0] == "live")) {
                id = std::string(segs[1]);
            }
            break;
        case YoutubeHost::studio:
            if (segs.size() >= 3 && segs[0] == "video" && segs[2] == "livestreaming") id = std::string(segs[1]);
            break;
        case YoutubeHost::other:
            break;
    }
    if (!id || !is_youtube_video_id(*id)) return std::nullopt;
    return id;
}

// Does not trim, so a surrounding blank makes it false. The path is compared whole, which rules
// out "/live_chat/", and there must be exactly one "v", equal to `video_id`.
bool is_live_chat_page_url(std::string_view text, std::string_view video_id) {
    auto url = parse_url(text);
    if (!url || url->scheme != "https" || url->host != kYoutubeWwwHost || !url->userinfo.empty() || has_port(*url))
        return false;
    if (url->path != "/live_chat") return false;
    const auto vs = v_values(*url);
    return vs.size() == 1 && vs[0] == video_id;
}

namespace {

// Unicode white space from U+00A0 up: not part of a channel name.
bool is_high_white_space(char32_t c) {
    return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The next code point of strict UTF-8 at `at`, or nothing.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(at);
    std::size_t n = 0;
    char32_t c = 0;
    // The smallest value that needs this many bytes. It exposes overlong forms: C0 AF decodes to
    // 0x2F, below 0x80, and is refused.
    char32_t min = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        n = 1, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 2, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 3, c = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        // Covers both text that ends in mid-character and a following byte that is not of the form
        // 10xxxxxx.
        if (at + i >= s.size() || (b(at + i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b(at + i) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    at += n + 1;
    return c;
}

// What a standard URL serialiser writes for a decoded name: every byte
// outside ASCII percent-encoded (the allowed ASCII characters need none).
std::string encode_segment(std::string_view decoded) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : decoded) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

// Decodes all escapes first and checks characters afterwards, because one character may be spread
// over several escapes. The result is the decoded name, which callers must encode again before
// putting it into a URL.
std::optional<std::string> decode_channel_segment(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // A broken escape refuses the whole name, unlike form_decode, which keeps it as text.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (bytes.empty()) return std::nullopt;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto c = next_code_point(bytes, at);
        if (!c) return std::nullopt;
        // Runs on decoded characters, so "%2F" cannot bring in a "/". A doubly escaped "%2541"
        // decodes to "%41" and is refused because "%" is not allowed.
        const bool ascii_ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                              *c == '-' || *c == '.' || *c == '_';
        // The lower bound of 0xA0 also keeps out the control characters 0x80 to 0x9F.
        const bool high_ok = *c == 0xB7 || (*c >= 0xA0 && !is_high_white_space(*c));
        if (!ascii_ok && !high_ok) return std::nullopt;
    }
    return bytes;
}

// Rebuilds the address instead of returning the text: the host becomes kYoutubeWwwHost, and query,
// fragment, port and a closing "/streams" or "/live" are dropped. "/@Name/live?x=1" ends as
// "/@Name". Letter case in the name is kept.
std::optional<std::string> parse_channel_url(std::string_view text) {
    auto url = parse_url(text::trim_unicode(text));
    if (!url || url->scheme != "https" || !url->userinfo.empty()) return std::nullopt;
    if (!(url->host == kYoutubeDomain || url->host == kYoutubeWwwHost || url->host == "m.youtube.com")) return std::nullopt;
    if (url->port && *url->port != 443) return std::nullopt;
    std::string_view path = url->path;
    if (path.empty() || path[0] != '/') return std::nullopt;
    path.remove_prefix(1);
    // Takes off one trailing slash only. With two, an empty segment remains and the address is
    // refused, which is why the split below keeps empty segments where segments() would drop them.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string_view> segs;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        segs.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string canonical;
    // How many leading segments name the channel: 1 for "@name", 2 for "c/name", "user/name" or
    // "channel/id". At most one more may follow.
    std::size_t used = 0;
    if (segs[0].size() >= 2 && segs[0][0] == '@') {
        const auto handle = decode_channel_segment(segs[0].substr(1));
        if (!handle) return std::nullopt;
        canonical = "/@" + encode_segment(*handle);
        used = 1;
    } else {
        if (segs.size() < 2) return std::nullopt;
        const auto kind = segs[0];
        if (kind == "c" || kind == "user") {
            if (segs[1].empty()) return std::nullopt;
        } else if (kind == "channel") {
            if (!is_channel_id(segs[1])) return std::nullopt;
        } else {
            return std::nullopt;
        }
        const auto name = decode_channel_segment(segs[1]);
        if (!name) return std::nullopt;
        canonical = "/" + std::string(kind) + "/" + encode_segment(*name);
        used = 2;
    }
    if (segs.size() > used + 1) return std::nullopt;
    if (segs.size() == used + 1 && segs[used] != "streams" && segs[used] != "live") return std::nullopt;
    // Measured after encoding, where each byte outside ASCII takes three characters; a two-byte
    // letter therefore uses six of the 512.
    if (canonical.size() > 512) return std::nullopt;
    return "https://" + std::string(kYoutubeWwwHost) + canonical;
}

// The limit on the raw text comes before https_url trims, so here surrounding blanks do count. Any
// explicit port is refused, even 443, unlike in the YouTube readers.
std::optional<std::string> wescan_banner_id(std::string_view text) {
    if (text.size() > 4096) return std::nullopt;
    auto url = https_url(text);
    if (!url || !url->userinfo.empty() || url->port) return std::nullopt;
    if (!(url->host == kWescanStreamHost || host_is(*url, kWescanSiteHost))) return std::nullopt;
    // Exactly "/donation/banner/<id>": a trailing "/" or a further segment refuses it.
    const std::string& p = url->path;
    constexpr std::string_view prefix = "/donation/banner/";
    if (p.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string id = p.substr(prefix.size());
    if (id.size() < 16 || id.size() > 128 || !std::all_of(id.begin(), id.end(), id_char)) return std::nullopt;
    return id;
}

// Turns "/host/a/b/c" into "a/b/c". The three parts are joined as they stand in the path, without
// decoding, and the query plays no role.
std::optional<std::string> streamelements_widget(std::string_view text) {
    auto url = https_url(text);
    if (!url || url->host != kStreamElementsWidgetHost || url->path.empty() || url->path[0] != '/') return std::nullopt;
    const auto segs = segments(url->path);
    if (segs.size() != 4 || segs[0] != "host") return std::nullopt;
    return std::string(segs[1]) + "/" + std::string(segs[2]) + "/" + std::string(segs[3]);
}

// Expects exactly "/alert-box/v3/<token>" and returns the last segment; the id_char test refuses a
// token with percent escapes.
std::optional<std::string> streamlabs_widget_token(std::string_view text) {
    auto url = https_url(text);
    if (!url || !host_is(*url, kStreamlabsHost)) return std::nullopt;
    const auto segs = segments(url->path);
    if (segs.size() != 3 || segs[0] != "alert-box" || segs[1] != "v3") return std::nullopt;
    const std::string token = text::trim_unicode(segs[2]);
    if (token.empty() || token.size() > 2048 || !std::all_of(token.begin(), token.end(), id_char)) return std::nullopt;
    return token;
}

// Accepts only an address of this same machine: "localhost", 127.x.x.x or the IPv6 loopback. The
// result is scheme, host and port alone, with path, query and user info left out.
std::optional<std::string> onecomme_local_origin(std::string_view text) {
    auto url = parse_url(text::trim_unicode(text));
    if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    bool loopback = url->host == "localhost";
    if (!loopback && !url->ipv6) {
        // Dotted IPv4 with a first octet of 127.
        const auto parts = segments(std::string_view(url->host).substr(0));
        std::vector<std::string_view> octets;
        std::string_view h = url->host;
        std::size_t start = 0;
        while (true) {
            const auto dot = h.find('.', start);
            octets.push_back(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        bool ipv4 = octets.size() == 4;
        for (auto o : octets) {
            // The order of the tests matters: std::stoi is reached only for one to three digits,
            // so it can neither throw nor overflow. Once one octet fails, `ipv4` stays false and
            // the rest are not converted.
            ipv4 = ipv4 && !o.empty() && o.size() <= 3 && std::all_of(o.begin(), o.end(), text::is_ascii_digit) && std::stoi(std::string(o)) <= 255;
        }
        loopback = ipv4 && octets[0] == "127";
        (void)parts;
    }
    if (!loopback && url->ipv6) {
        // ::1 in any notation: every group zero but the last, which is 1.
        std::string h = url->host;
        std::string compact;
        bool ok = true;
        for (char c : h) ok = ok && (ascii_hex(c) || c == ':');
        if (ok) {
            std::string digits;
            for (char c : h) {
                if (c != ':') digits += c;
            }
            // Strip leading zeros of the whole digit run and compare with "1"
            // only when the text has the shape of a loopback address.
            const auto last_colon = h.rfind(':');
            std::string tail = h.substr(last_colon + 1);
            std::string head = h.substr(0, last_colon);
            // Splits at the last colon. For "0:0:0:0:0:0:0:1" the head is all zeros, the tail is
            // "1" and there are seven colons; for "::0001" the tail shrinks to "1" and "::" stands
            // for the missing groups.
            bool head_zero = std::all_of(head.begin(), head.end(), [](char c) { return c == '0' || c == ':'; });
            // An all-zero tail has no other character to find, so std::min limits the erase to the
            // whole tail. It ends empty, and "::0" is not taken for loopback.
            tail.erase(0, std::min(tail.find_first_not_of('0'), tail.size()));
            loopback = head_zero && tail == "1" && (h.find("::") != std::string::npos ||
                                                    std::count(h.begin(), h.end(), ':') == 7);
        }
        // Brings each accepted notation to one spelling, so equal addresses give equal origins.
        if (loopback) url->host = "::1";
    }
    if (!loopback) return std::nullopt;
    const std::uint16_t default_port = url->scheme == "https" ? 443 : 80;
    std::uint16_t port = url->port && *url->port != default_port ? *url->port : 11180;
    std::string out = url->scheme + "://" + (url->ipv6 ? "[" + url->host + "]" : url->host);
    if (port != default_port) out += ":" + std::to_string(port);
    return out;
}

// Takes either the bare id or its stream page address. A URL cannot pass as a bare id, since ":"
// and "/" are neither hex digits nor "-". From a URL the first non-empty path segment is returned
// and later ones are ignored.
std::optional<std::string> gank_user_id(std::string_view text) {
    const std::string trimmed = text::trim_unicode(text);
    if (trimmed.size() >= 20 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return ascii_hex(c) || c == '-'; }))
        return trimmed;
    auto url = parse_url(trimmed);
    if (!url || url->scheme != "https" || url->host != kGankStreamHost || url->path.empty() || url->path[0] != '/')
        return std::nullopt;
    const auto segs = segments(url->path);
    if (segs.empty()) return std::nullopt;
    return std::string(segs[0]);
}

std::optional<std::string> zypage_page_id(std::string_view text) {
    // The identifier goes verbatim into the realtime database's node path and
    // the music-queue page path, so only a short run of id characters passes.
    const auto safe = [](std::string_view id) -> std::optional<std::string> {
        if (id.empty() || id.size() > 128 || !std::all_of(id.begin(), id.end(), id_char)) return std::nullopt;
        return std::string(id);
    };
    const std::string trimmed = text::trim_unicode(text);
    // A long run of hex digits is settled here: beyond 128 characters `safe` refuses it, and it is
    // not tried as a URL.
    if (trimmed.size() >= 20 && std::all_of(trimmed.begin(), trimmed.end(), ascii_hex)) return safe(trimmed);
    auto url = parse_url(trimmed);
    if (!url || url->scheme != "https" || !host_is(*url, kZypageHost)) return std::nullopt;
    // The segment right after the first page word; an empty segment counts,
    // so ".../donate-music/" and ".../donate-music//x" are refused.
    std::string_view path = url->path;
    // Takes one segment off the front per round. "/x/donate-music/abc/y" passes over "" and "x",
    // meets the page word and returns "abc". Each round shortens the path, and a last segment
    // without a "/" after it ends the search, so "/donate-music" alone gives nothing.
    for (;;) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (slash == std::string_view::npos) return std::nullopt;
        path.remove_prefix(slash + 1);
        if (segment == "donate-music" || segment == "donate-message") return safe(path.substr(0, path.find('/')));
    }
}

}  // namespace addresses

}  // namespace korvanel::runtime::connectors
