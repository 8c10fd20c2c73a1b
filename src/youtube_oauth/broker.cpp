#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "core/known_secrets.h"
#include "core/log.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::youtube_oauth {

namespace {

using Json = nlohmann::json;
constexpr std::string_view kLogTarget = "korvanel::youtube_oauth";
constexpr std::size_t kDeviceProofLimit = 4096;
// Both tokens end up in the token file, which is refused above 65,536
// bytes when read back: a larger answer would sign the streamer out one
// restart later, so it is refused now.
constexpr std::size_t kTokenFieldLimit = 16384;

struct BrokerCode {
    std::string_view broker;
    std::string_view program;
};
constexpr BrokerCode kBrokerCodes[] = {
    {"google_invalid_grant", "youtube_oauth_reauth_required"},
    {"device_proof_invalid", "youtube_oauth_reauth_required"},
    {"device_proof_expired", "youtube_oauth_reauth_required"},
    {"device_proof_mismatch", "youtube_oauth_reauth_required"},
    {"google_access_denied", "youtube_oauth_access_denied"},
    {"redirect_uri_invalid", "youtube_oauth_redirect_mismatch"},
    {"google_token_invalid", "youtube_oauth_token_response_invalid"},
    {"google_scope_mismatch", "youtube_oauth_scope_mismatch"},
    {"google_refresh_missing", "youtube_oauth_refresh_token_missing"},
    {"google_token_unavailable", "youtube_oauth_token_exchange_failed"},
};


bool optional_text(const Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

Result<std::string> broker_endpoint(std::string_view base_url, std::string_view relative_path) {
    auto base = boost::urls::parse_absolute_uri(base_url);
    auto rel = boost::urls::parse_relative_ref(relative_path);
    if (!base || !rel) return Error::coded("youtube_oauth_broker_not_configured");
    boost::urls::url out;
    if (!boost::urls::resolve(*base, *rel, out)) return Error::coded("youtube_oauth_broker_not_configured");
    return std::string(out.buffer());
}

std::string sanitize_broker_code(std::string_view code) {
    if (code.size() > 64) return "unrecognized";
    for (char c : code) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return "unrecognized";
    }
    return std::string(code);
}

std::string_view map_broker_code(std::string_view code) {
    for (const auto& row : kBrokerCodes) {
        if (row.broker == code) return row.program;
    }
    return "youtube_oauth_broker_failed";
}

Result<TokenResponse> map_broker_response(const net::HttpResponse& response) {
    if (response.status >= 200 && response.status <= 299) {
        const Json body = Json::parse(response.body, nullptr, false);
        const Error invalid = Error::coded("youtube_oauth_token_response_invalid");
        if (!body.is_object()) return invalid;
        TokenResponse r;
        auto access = body.find("accessToken");
        auto expires = body.find("expiresIn");
        if (access == body.end() || !access->is_string() || expires == body.end() || !expires->is_number_integer())
            return invalid;
        if (expires->is_number_unsigned() &&
            expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return invalid;
        r.access_token = access->get<std::string>();
        r.expires_in = expires->get<std::int64_t>();
        if (!optional_text(body, "refreshToken", r.refresh_token) || !optional_text(body, "scope", r.scope) ||
            !optional_text(body, "tokenType", r.token_type) || !optional_text(body, "deviceProof", r.device_proof))
            return invalid;
        known_secrets::remember_in_slot("youtube_oauth.access_token", {r.access_token});
        known_secrets::remember({r.refresh_token, r.device_proof});
        return r;
    }
    std::string code = "request_failed";
    const Json body = Json::parse(response.body, nullptr, false);
    if (body.is_object()) {
        auto it = body.find("code");
        if (it == body.end()) {
            code.clear();
        } else if (it->is_string()) {
            code = it->get<std::string>();
        }
    }
    code = sanitize_broker_code(code);
    log::warn(kLogTarget, "YouTube OAuth broker rejected request", {log::Field{"broker_error_code", code}});
    return Error::coded(map_broker_code(code));
}

Status validate_token_response(const TokenResponse& r, bool refresh_token_required) {
    const Error invalid = Error::coded("youtube_oauth_token_response_invalid");
    // Ten years: anything longer cannot be a real lifetime and could overflow
    // the expiry's clock arithmetic.
    constexpr std::int64_t kLongestLifetime = 10LL * 365 * 24 * 3600;
    if (r.access_token.empty() || r.expires_in <= 0 || r.expires_in > kLongestLifetime) return invalid;
    if (r.access_token.size() > kTokenFieldLimit || r.refresh_token.size() > kTokenFieldLimit) return invalid;
    if (!r.token_type.empty()) {
        std::string lower = r.token_type;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower != "bearer") return invalid;
    }
    if (refresh_token_required && r.refresh_token.empty()) return Error::coded("youtube_oauth_refresh_token_missing");
    if (r.device_proof.empty() || r.device_proof.size() > kDeviceProofLimit) return invalid;
    if (!r.scope.empty()) {
        std::size_t pieces = 0;
        bool only_readonly = true;
        std::size_t i = 0;
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
        while (i < r.scope.size()) {
            while (i < r.scope.size() && space(r.scope[i])) ++i;
            std::size_t j = i;
            while (j < r.scope.size() && !space(r.scope[j])) ++j;
            if (j > i) {
                ++pieces;
                if (std::string_view(r.scope).substr(i, j - i) != kReadonlyScope) only_readonly = false;
            }
            i = j;
        }
        if (pieces != 1 || !only_readonly) return Error::coded("youtube_oauth_scope_mismatch");
    }
    return {};
}

}  // namespace korvanel::youtube_oauth
