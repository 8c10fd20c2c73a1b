#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/text.h"
#include "platform/secure_random.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::youtube_oauth {

namespace {

std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool loopback_v4(const boost::urls::url_view& u) {
    if (u.host_type() != boost::urls::host_type::ipv4) return false;
    return u.host_ipv4_address().to_bytes()[0] == 127;
}

}  // namespace

std::optional<std::string> usable_client_id(std::string_view text) {
    const std::string_view id = trim_ascii(text);
    if (id.size() < 30 || id.size() > 256 || !id.ends_with(kClientIdSuffix)) return std::nullopt;
    for (char c : id) {
        if (!ascii_alnum(c) && c != '-' && c != '.') return std::nullopt;
    }
    return std::string(id);
}

std::optional<std::string> usable_broker_url(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(trim_ascii(text));
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    if (u.scheme() == "https") {
    } else if (u.scheme() == "http") {
        if (!loopback_v4(u)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!u.has_authority() || u.encoded_host().empty() || !u.encoded_user().empty() || u.has_password() ||
        u.has_query() || u.has_fragment())
        return std::nullopt;
    if (!u.encoded_path().empty() && u.encoded_path() != "/") return std::nullopt;
    return std::string(u.scheme()) + "://" + std::string(u.encoded_authority()) + "/";
}

Result<std::string> validate_redirect_origin(std::string_view origin) {
    auto parsed = boost::urls::parse_absolute_uri(origin);
    if (!parsed) return Error("youtube_oauth_origin_invalid", "youtube_oauth_origin_invalid");
    boost::urls::url u(*parsed);
    if (u.scheme() != "http" || u.has_query() || u.has_fragment())
        return Error("youtube_oauth_origin_invalid", "youtube_oauth_origin_invalid");
    // An explicit ":80" is the scheme's default and counts as no port.
    if (u.host_type() != boost::urls::host_type::ipv4 || u.encoded_host() != "127.0.0.1" || !u.has_port() ||
        u.port().empty() || u.port_number() == 80)
        return Error("youtube_oauth_loopback_required", "youtube_oauth_loopback_required");
    return "http://" + std::string(u.encoded_authority()) + "/";
}

Status check_authorization_url(std::string_view url) {
    const Error invalid("youtube_oauth_authorization_url_invalid", "youtube_oauth_authorization_url_invalid");
    if (url.size() > 8192) return invalid;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (c <= 0x1F || c == 0x7F) return invalid;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < url.size()) {
            const auto n = static_cast<unsigned char>(url[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return invalid;
        }
    }
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return invalid;
    const auto& u = *parsed;
    if (u.scheme() != "https" || u.encoded_host() != kAccountsHost || u.has_port() || !u.encoded_user().empty() ||
        u.has_password() || u.encoded_path() != "/o/oauth2/v2/auth" || u.has_fragment() || !u.has_query() ||
        u.encoded_query().empty())
        return invalid;
    return {};
}

Result<std::string> random_token(std::size_t bytes) {
    auto drawn = platform::secure_random_bytes(bytes);
    if (!drawn.ok()) return Error("youtube_oauth_random_failed", "youtube_oauth_random_failed");
    std::string raw(drawn->begin(), drawn->end());
    std::string encoded = base64url_encode(raw);
    wipe(raw);
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return encoded;
}

std::string code_challenge(std::string_view verifier) {
    std::string encoded = base64url_encode(crypto::sha256(verifier));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return encoded;
}

std::string form_value(std::string_view value) { return text::form_encode(value); }

}  // namespace korvanel::youtube_oauth
