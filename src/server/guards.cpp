/*
 * Decides which requests the local server answers, and adds the browser-protection headers to its
 * responses. guard_local_requests judges a request by its headers, target and path, while
 * check_route_guards works through the list that the matched route carries and then checks that
 * route's need. A check returns nullopt to let the request go on and an ApiError to stop it, so a
 * caller must test the result before doing any work. Nothing is kept between requests: the
 * configured host, admin token and dashboard origin come from ServerState each time.
 */
#include "server/guards.h"

#include <boost/url/parse.hpp>

#include "core/text.h"
#include "server/refusals.h"
#include "server/state.h"

namespace korvanel::server {

namespace {

bool is_unspecified(const PeerAddress& a) {
    const std::size_t n = a.v6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i) {
        if (a.bytes[i] != 0) return false;
    }
    return true;
}

bool is_loopback_address(const PeerAddress& a) {
    if (!a.v6) return a.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == kLoopback6;
}

// The trailing slash belongs to the prefix, so neither "/api" nor "/apix" matches.
bool is_api_path(std::string_view path) { return path.starts_with("/api/"); }

// The bare "/ws" is tested apart from the prefix so that a path like "/wsx" does not match.
bool is_socket_path(std::string_view path) { return path == "/ws" || path.starts_with("/ws/"); }

constexpr std::string_view kCrossSiteWrite = "Yêu cầu ghi chéo trang đã bị chặn.";
constexpr std::string_view kForeignOrigin = "Origin dashboard local không hợp lệ.";

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered with OR, so a bit once set stays set: 'a' (0x61) against 'c' (0x63)
    // leaves 2 whatever follows. volatile keeps the compiler from ending the loop at the first
    // mismatch.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    }
    return diff == 0;
}

// Accepts "localhost" in any letter case, a loopback address, or the exact address the server was
// configured with; a port is parsed off and ignored. Any other name is refused without a DNS
// lookup, because a foreign name can be made to resolve to this machine.
bool is_local_host(std::string_view authority, std::string_view configured_host) {
    auto parsed = boost::urls::parse_authority(authority);
    if (!parsed) return false;
    const auto& view = *parsed;
    std::string_view host = view.encoded_host();
    if (host.empty()) return false;
    if (text::ascii_iequals(host, "localhost")) return true;
    // An IPv6 host keeps its brackets in an authority, and the address parser takes none:
    // "[::1]:8080" gives the host "[::1]", which is parsed as "::1".
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    const auto address = PeerAddress::parse(host);
    if (!address) return false;
    if (is_loopback_address(*address)) return true;
    const auto configured = PeerAddress::parse(configured_host);
    if (!configured || configured->v6 != address->v6 || is_unspecified(*configured)) return false;
    return configured->bytes == address->bytes;
}

std::optional<ApiError> guard_local_requests(const ServerState& state, const Request& request) {
    const ApiError untrusted = api_error(403, "untrusted_host", "Hãy mở Korvanel bằng địa chỉ local hiển thị khi khởi động app.");
    // The loop goes on after a good Host, so a second Host header with a foreign name still gets
    // the request refused.
    for (const auto& header : request.headers) {
        if (!text::ascii_iequals(header.name, "host")) continue;
        if (!header_is_readable(header.value) || !is_local_host(header.value, state.configured_host)) return untrusted;
    }
    // An absolute-form target names its host itself.
    if (!request.target.starts_with("/")) {
        auto uri = boost::urls::parse_uri_reference(request.target);
        if (!uri) return untrusted;
        if (uri->has_authority() && !is_local_host(uri->encoded_authority(), state.configured_host)) return untrusted;
    }
    const bool safe_method = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
    // GET, HEAD and OPTIONS skip the origin check, so handlers for them must not change state. The
    // shutdown path is exempt from this check too, which leaves its protection to the guards in
    // its route entry.
    if (is_api_path(request.path) && request.path != "/api/system/shutdown" && !safe_method) {
        return check_same_origin_write(request.headers, state.dashboard_origin());
    }
    return std::nullopt;
}

std::optional<ApiError> check_same_origin_write(const Headers& headers,
                                                const std::optional<std::string>& dashboard_origin) {
    if (const auto* site = find_header(headers, "sec-fetch-site");
        site != nullptr && header_is_readable(*site) && text::ascii_iequals(*site, "cross-site")) {
        return api_error(403, "cross_origin_forbidden", std::string(kCrossSiteWrite));
    }
    const auto* origin = find_header(headers, "origin");
    // A request without Origin passes here, as clients other than browsers often send none;
    // require_dashboard_origin is the variant that insists on one.
    if (origin == nullptr) return std::nullopt;
    // An Origin the browser sent but that cannot be read is no proof of being
    // the dashboard: it is refused like a foreign one.
    if (!header_is_readable(*origin) || !dashboard_origin || *origin != *dashboard_origin) {
        return api_error(403, "cross_origin_forbidden", std::string(kForeignOrigin));
    }
    return std::nullopt;
}

std::optional<ApiError> require_loopback_peer(const std::optional<PeerAddress>& peer) {
    // An unknown peer is an internal error, not a pass, so the guard fails closed.
    if (!peer) return internal_error("peer address of the connection is missing");
    if (!peer->v6 && peer->bytes[0] == 127) return std::nullopt;
    if (peer->v6) {
        if (is_loopback_address(*peer)) return std::nullopt;
        static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(kMapped.begin(), kMapped.end(), peer->bytes.begin()) && peer->bytes[12] == 127) {
            return std::nullopt;
        }
    }
    return api_error(403, "loopback_only", "Endpoint này chỉ nhận kết nối từ máy local.");
}

std::optional<ApiError> require_admin_token(const std::optional<std::string>& admin_token, const Headers& headers) {
    // With no token configured the guard lets everything through.
    if (!admin_token) return std::nullopt;
    ApiError refused = api_error(401, "unauthorized", std::string(refusals::kAdminToken.sentence));
    refused.reason = std::string(refusals::kAdminToken.code);
    const auto* value = find_header(headers, "authorization");
    if (value == nullptr || !header_is_readable(*value)) return refused;
    constexpr std::string_view kScheme = "Bearer ";
    // The exact length is checked first: a 32-character token needs a value of 39 characters, 7 of
    // them for the scheme and its space. The scheme is matched case-sensitively, and no extra
    // spaces are tolerated.
    if (value->size() != admin_token->size() + kScheme.size() || !value->starts_with(kScheme)) return refused;
    if (!constant_time_equal(std::string_view(*value).substr(kScheme.size()), *admin_token)) return refused;
    return std::nullopt;
}

std::optional<ApiError> require_dashboard_origin(const Headers& headers,
                                                 const std::optional<std::string>& dashboard_origin) {
    if (const auto* site = find_header(headers, "sec-fetch-site");
        site != nullptr && header_is_readable(*site) && *site == "cross-site") {
        return api_error(403, "cross_origin_forbidden", "Yêu cầu phải xuất phát từ dashboard local.");
    }
    const auto* origin = find_header(headers, "origin");
    if (origin == nullptr || !header_is_readable(*origin)) {
        return api_error(403, "origin_required", "Yêu cầu phải có Origin của dashboard local.");
    }
    // While the dashboard origin is unset nothing can match it, so the request is refused.
    if (!dashboard_origin || *origin != *dashboard_origin) {
        return api_error(403, "cross_origin_forbidden", std::string(kForeignOrigin));
    }
    return std::nullopt;
}

std::optional<ApiError> check_route_guards(const ServerState& state, const Request& request) {
    if (request.route == nullptr) return std::nullopt;
    // Only the first guard_count entries are meaningful, as the array has a fixed size of three.
    // The order matters because the first refusal becomes the answer.
    for (std::size_t i = 0; i < request.route->guard_count; ++i) {
        std::optional<ApiError> refused;
        switch (request.route->guards[i]) {
            case Guard::loopback: refused = require_loopback_peer(request.peer); break;
            case Guard::admin_token: refused = require_admin_token(state.admin_token, request.headers); break;
            case Guard::origin: refused = require_dashboard_origin(request.headers, state.dashboard_origin()); break;
        }
        if (refused) return refused;
    }
    return check_route_need(state, request.route->need);
}

namespace {

struct FixedHeader {
    std::string_view name;
    std::string_view value;
};

constexpr FixedHeader kSecurityHeaders[] = {
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"x-frame-options", "DENY"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
    {"cross-origin-resource-policy", "same-origin"},
    {"cross-origin-opener-policy", "same-origin-allow-popups"},
};

// Adjacent literals join into one header value, so each directive before the last must keep its ";
// " or it would run into the next one.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self' http://localhost:* http://127.0.0.1:*; "
    "worker-src 'self' blob:; "
    "frame-src 'none'; "
    "connect-src 'self' http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*; "
    "img-src 'self' data: blob: https:; "
    "media-src 'self' blob:; "
    "font-src 'self' data: https://fonts.gstatic.com; "
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "frame-ancestors 'none'; "
    "form-action 'self'";

}  // namespace

void apply_security_headers(Response& response, std::string_view path) {
    if (is_api_path(path) || is_socket_path(path)) response.set_header("cache-control", "no-store");
    // set_header replaces, so these fixed values win over anything the handler set under the same
    // names. The policy below works the other way round and yields to the handler's own.
    for (const auto& h : kSecurityHeaders) response.set_header(h.name, std::string(h.value));
    if (response.header("content-security-policy") == nullptr) {
        response.set_header("content-security-policy", std::string(kContentSecurityPolicy));
    }
}

}  // namespace korvanel::server
