#include "system/connector_report_policy.h"

#include <algorithm>
#include <array>

#include "core/time.h"
#include "system/crash_marker.h"
#include "system/support.h"

namespace korvanel::system::connector_report_policy {

namespace {

constexpr std::string_view kSources[] = {"youtube",   "youtube_web", "streamlabs", "streamlabs_tipping", "streamelements",
                                         "onecomme", "gank",        "zypage",     "wescan"};

constexpr std::string_view kKnownCodes[] = {
    "youtube_web_url_invalid", "youtube_web_unavailable", "youtube_web_chat_disabled", "youtube_web_schema_changed",
    "youtube_web_rate_limited", "youtube_web_network_error", "youtube_web_event_unrecognized",
    "youtube_web_login_required", "youtube_web_permission_required", "youtube_web_api_permission_required",
    "youtube_web_api_chat_unavailable", "youtube_video_ended", "youtube_web_browser_closed",
    "youtube_web_browser_recovering", "youtube_web_browser_navigation_changed", "youtube_web_browser_unavailable",
    "youtube_web_browser_unsupported", "youtube_web_browser_overflow", "youtube_web_chat_unavailable",
    "youtube_web_no_live_stream", "youtube_web_stream_upcoming", "youtube_web_stream_ended",
    "youtube_web_login_unavailable", "youtube_web_discovery_selection_required", "youtube_web_discovery_unavailable",
    "invalid_wescan_banner_url", "wescan_http_client_failed", "wescan_donation_unrecognized", "wescan_login_failed",
    "wescan_login_invalid", "wescan_config_failed", "wescan_config_invalid", "wescan_bootstrap_failed",
    "wescan_bootstrap_invalid", "wescan_socket_transport_error", "wescan_socket_connect_timeout",
    "wescan_socket_write_timeout", "wescan_socket_invalid_frame", "wescan_socket_closed",
    "wescan_socket_subscription_failed", "wescan_socket_subscription_timeout", "wescan_socket_heartbeat_timeout",
    "invalid_streamlabs_alert_box_url", "streamlabs_http_client_failed", "streamlabs_widget_info_failed",
    "streamlabs_widget_info_timeout", "streamlabs_widget_info_http_error", "streamlabs_widget_info_invalid",
    "streamlabs_widget_socket_missing", "streamlabs_widget_producer_required", "streamlabs_socket_transport_error",
    "streamlabs_socket_auth_failed", "streamlabs_socket_closed", "streamlabs_socket_closed_before_handshake",
    "streamlabs_socket_connect_timeout", "streamlabs_socket_handshake_timeout", "streamlabs_socket_handshake_invalid",
    "streamlabs_socket_heartbeat_timeout", "streamlabs_socket_write_timeout", "streamlabs_socket_invalid_frame",
    "response_too_large", "response_read_failed", "invalid_streamelements_widget_url",
    "streamelements_socket_transport_error", "streamelements_socket_closed",
    "streamelements_socket_closed_before_subscription", "streamelements_activity_subscription_rejected",
    "streamelements_chat_subscription_unavailable", "invalid_gank_overlay_url", "gank_socket_connect_failed",
    "gank_socket_ping_failed", "gank_socket_closed", "gank_socket_transport_error", "invalid_zypage_overlay_url",
    "zypage_http_client_failed", "zypage_stream_failed", "zypage_stream_read_failed", "zypage_stream_frame_too_large",
    "zypage_stream_invalid_utf8", "zypage_stream_closed", "zypage_stream_cancel", "zypage_stream_auth_revoked",
    "invalid_onecomme_local_url", "onecomme_unreachable", "onecomme_log_directory_not_found", "onecomme_bridge_error",
    "onecomme_bridge_script_load_failed", "invalid_youtube_stream_url", "youtube_http_client_failed",
    "youtube_oauth_metadata_invalid", "youtube_broadcast_forbidden", "youtube_broadcast_request_failed",
    "youtube_broadcast_response_invalid", "youtube_broadcast_transport_failed", "youtube_video_forbidden",
    "youtube_video_not_found", "youtube_video_channel_mismatch", "youtube_video_request_failed",
    "youtube_video_response_invalid", "youtube_video_transport_failed", "youtube_stream_connect_failed",
    "youtube_stream_cursor_expired", "youtube_stream_forbidden", "youtube_stream_not_found",
    "youtube_stream_quota_exhausted", "youtube_api_daily_quota_exhausted", "youtube_api_rate_limited",
    "youtube_stream_empty_retry", "youtube_stream_interrupted", "youtube_stream_unauthenticated",
    "youtube_stream_ended_or_disabled", "youtube_stream_failed", "youtube_oauth_reauth_required",
    "youtube_oauth_login_required", "youtube_oauth_authorization_url_invalid", "youtube_oauth_browser_open_failed",
    "youtube_oauth_token_delete_failed", "youtube_oauth_refresh_failed", "youtube_oauth_broker_failed",
    "youtube_oauth_token_request_failed", "youtube_oauth_token_response_invalid", "youtube_oauth_failed",
};
static_assert(std::size(kKnownCodes) == 122);

constexpr std::string_view kHttpFamilies[] = {"zypage_stream_http_",  "wescan_login_http_",
                                              "wescan_config_http_",  "wescan_bootstrap_http_",
                                              "onecomme_info_http_",  "streamlabs_widget_info_http_",
                                              "streamlabs_socket_http_"};

constexpr std::string_view kTransports[] = {
    "alertbox-socketio", "alertbox-socketio-eio3", "alertbox-socketio-eio4", "google-grpc-streamlist",
    "youtube-web-chat", "youtube-web-browser", "youtube_web_restricted_api", "websocket", "astro-websocket",
    "astro-websocket+youtube-raw-chat", "onesdk-overlay", "comment-log", "firebase-sse", "zypage-rest",
    "wescan-pusher"};
static_assert(std::size(kTransports) == 15);

constexpr std::string_view kTransientCodes[] = {
    "gank_socket_closed", "gank_socket_connect_failed", "gank_socket_ping_failed", "gank_socket_transport_error",
    "onecomme_bridge_script_load_failed", "onecomme_log_directory_not_found", "onecomme_unreachable",
    "response_read_failed", "streamelements_socket_closed", "streamelements_socket_closed_before_subscription",
    "streamelements_socket_transport_error", "streamlabs_socket_closed", "streamlabs_socket_closed_before_handshake",
    "streamlabs_socket_connect_timeout", "streamlabs_socket_handshake_timeout", "streamlabs_socket_heartbeat_timeout",
    "streamlabs_socket_transport_error", "streamlabs_socket_write_timeout", "streamlabs_widget_info_timeout",
    "wescan_socket_closed", "wescan_socket_connect_timeout", "wescan_socket_heartbeat_timeout",
    "wescan_socket_subscription_timeout", "wescan_socket_transport_error", "wescan_socket_write_timeout",
    "youtube_api_rate_limited", "youtube_broadcast_transport_failed", "youtube_stream_connect_failed",
    "youtube_stream_cursor_expired", "youtube_stream_empty_retry", "youtube_stream_failed",
    "youtube_stream_interrupted", "youtube_video_transport_failed", "youtube_web_browser_recovering",
    "youtube_web_browser_unavailable", "youtube_web_chat_unavailable", "youtube_web_network_error",
    "youtube_web_rate_limited", "youtube_web_unavailable", "zypage_stream_closed", "zypage_stream_failed",
    "zypage_stream_read_failed"};
static_assert(std::size(kTransientCodes) == 42);

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

bool transient_status(std::uint16_t status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> http_failure_code(std::string_view code) {
    for (std::string_view family : kHttpFamilies) {
        if (!code.starts_with(family) || code.size() != family.size() + 3) continue;
        const std::string_view digits = code.substr(family.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        const int status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
        if (status < 100 || status > 599) return std::nullopt;
        return std::make_pair(std::string(family.substr(0, family.size() - 1)), static_cast<std::uint16_t>(status));
    }
    return std::nullopt;
}

std::string failure_stage(std::string_view code) {
    auto has = [&](std::string_view part) { return code.find(part) != std::string_view::npos; };
    if (code.starts_with("invalid_")) return "configuration";
    if (code == "streamlabs_widget_producer_required") return "widget_producer";
    if (code.size() >= 18 && code.starts_with("streamlabs_widge")) return "widget_info";
    if (code == "streamlabs_socket_auth_failed") return "socket_auth";
    if (has("closed_before_") || has("handshake_")) return "socket_handshake";
    if (code == "streamlabs_socket_heartbeat_timeout") return "socket_heartbeat";
    if (has("socket_") || has("subscription_")) return "socket";
    if (has("oauth_")) return "oauth";
    if (code.starts_with("youtube_video_") || code.starts_with("youtube_broadcas")) return "discovery";
    if (has("stream_")) return "stream";
    return "connector";
}

std::string reported_code(std::string_view code) {
    if (auto http = http_failure_code(code)) return http->first;
    if (contains(kKnownCodes, code)) return std::string(code);
    return std::string(kUnclassified);
}

bool is_known_transport(std::string_view transport) { return contains(kTransports, transport); }
bool is_transient_code(std::string_view code) { return contains(kTransientCodes, code); }

std::optional<DueReport> report_decision(std::int64_t now, std::string_view source, const SourceFailureState& s) {
    if (s.kind == FailureKind::none || !s.failing) return std::nullopt;
    const std::int64_t duration = std::max<std::int64_t>(0, now - s.first_failure_at);
    const auto disconnects = static_cast<std::uint64_t>(
        std::count_if(s.episode_starts.begin(), s.episode_starts.end(), [&](std::int64_t at) { return now - at < 600; }));
    const bool transient = s.kind == FailureKind::http ? transient_status(s.http_status) : is_transient_code(s.error_code);
    std::string reason;
    std::string level;
    if (!transient) {
        reason = "action_required", level = "error";
    } else if (duration >= 300) {
        reason = "sustained_outage", level = "error";
    } else if (duration >= 60) {
        reason = "persistent_disconnect", level = "warning";
    } else if (disconnects >= 5) {
        reason = "repeated_disconnects", level = "warning";
    } else {
        return std::nullopt;
    }
    const bool has_status = s.kind == FailureKind::http;
    std::string key = std::string(source) + ":" + s.error_code + ":" + s.transport + ":" +
                      std::to_string(has_status ? s.http_status : 0);
    if (level == "warning") key += ":warning";
    if (s.reported_keys.contains(key)) return std::nullopt;

    nlohmann::json connector = {{"consecutiveFailures", s.consecutive_failures},
                                {"disconnectsInTenMinutes", disconnects},
                                {"errorCode", s.error_code},
                                {"failureDurationSeconds", duration},
                                {"hadLiveConnection", s.had_live_connection},
                                {"httpStatus", has_status ? nlohmann::json(s.http_status) : nlohmann::json(nullptr)},
                                {"reportReason", reason},
                                {"retryAttempt", s.retry_attempt},
                                {"source", std::string(source)},
                                {"stage", failure_stage(s.error_code)},
                                {"transport", s.transport}};
    nlohmann::json report = {
        {"automatic", true},
        {"category", "connector"},
        {"connector", std::move(connector)},
        {"createdAt", support_timestamp_now()},
        {"diagnostics", {{"arch", machine_arch()}, {"os", "linux"}}},
        {"error", s.error_code},
        {"level", level},
        {"message", "Connector " + std::string(source) + ": " + s.error_code},
        {"page", "/studio/sources"},
        {"privacy",
         {{"connectorSecretsIncluded", false},
          {"donationContentIncluded", false},
          {"donorIdentityIncluded", false},
          {"rawPayloadIncluded", false}}},
        {"reportId", new_report_id()},
        {"schemaVersion", 1},
        {"version", std::string(kProgramVersion)}};
    return DueReport{std::move(key), std::string(source), level, std::move(report)};
}

}  // namespace korvanel::system::connector_report_policy

namespace korvanel::system::connector_reports {

std::optional<std::string> report_source_name(std::string_view name) {
    for (auto s : connector_report_policy::kSources) {
        if (s == name) return std::string(s);
    }
    return std::nullopt;
}

nlohmann::json classify_error_code(const std::optional<std::string>& code) {
    if (!code || code->empty()) return nullptr;
    const std::string reported = connector_report_policy::reported_code(*code);
    auto http = connector_report_policy::http_failure_code(*code);
    return {{"code", reported},
            {"stage", connector_report_policy::failure_stage(reported)},
            {"httpStatus", http ? nlohmann::json(http->second) : nlohmann::json(nullptr)}};
}

}  // namespace korvanel::system::connector_reports
