// The route table of the whole program, in registration order. Each row
// fixes the path, the method, the body limit and the guards that the handler
// runs after reading its inputs; the owner is the feature whose handler
// answers.
#include <boost/asio/use_awaitable.hpp>

#include "server/alert_routes.h"
#include "server/chat_effects_routes.h"

#include "server/configuration_routes.h"
#include "server/connector_routes.h"
#include "server/engagement_routes.h"
#include "server/event_routes.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/history_routes.h"
#include "server/membership_routes.h"
#include "server/migration_routes.h"
#include "server/obs_routes.h"
#include "server/raw_log_routes.h"
#include "server/review_routes.h"
#include "server/rules_routes.h"
#include "server/speech_routes.h"
#include "server/state.h"
#include "server/throwing_routes.h"
#include "server/webhook_routes.h"
#include "server/youtube_web_routes.h"

namespace korvanel::server {

namespace {

// Guards spelled as letters in their order: L loopback, A admin token, O origin.
constexpr RouteSpec R(std::string_view path, std::string_view method, std::string_view guards, Handler handler,
                      std::string_view owner, std::size_t limit = kDefaultBodyLimit) {
    RouteSpec spec{path, method, limit, {}, 0, handler, owner};
    for (const char g : guards) {
        spec.guards[spec.guard_count++] = g == 'L' ? Guard::loopback : g == 'A' ? Guard::admin_token : Guard::origin;
    }
    return spec;
}

// A route whose handler reads its body while it arrives (uploads).
constexpr RouteSpec streamed(RouteSpec spec) {
    spec.streams_body = true;
    return spec;
}

constexpr RouteSpec kRoutes[] = {
    R("/", "GET", "", &connector_routes::root_or_oauth_callback, "server"),
    R("/health", "GET", "", &health, "server"),
    R("/api/state", "GET", "", &get_state, "server"),
    R("/api/settings/language", "GET", "", &language_routes::get_language, "server"),
    R("/api/settings/language", "PUT", "A", &language_routes::put_language, "server"),
    R("/api/overlay-state", "GET", "", &overlay_realtime::get_overlay_state, "server"),
    R("/fonts/{*file}", "GET", "", &serve_font_file, "server"),
    R("/api/fonts", "GET", "", &list_fonts, "server"),
    R("/api/fonts/file/{id}", "GET", "", &serve_font_by_id, "server"),
    R("/api/debug/raw-logs", "GET", "A", &connector_routes::list_raw_logs, "connectors"),
    R("/api/debug/raw-logs/{id}/replay", "POST", "A", &connector_routes::replay_raw_log, "connectors"),
    R("/api/settings/connectors", "GET", "A", &connector_routes::get_connector_settings, "connectors"),
    R("/api/settings/connectors", "PUT", "A", &connector_routes::put_connector_settings, "connectors"),
    R("/api/integrations/youtube/oauth/status", "GET", "LA", &connector_routes::oauth_status, "connectors"),
    R("/api/integrations/youtube/oauth/start", "POST", "LAO", &connector_routes::oauth_start, "connectors"),
    R("/api/integrations/youtube/oauth/cancel", "POST", "LAO", &connector_routes::oauth_cancel, "connectors"),
    R("/api/integrations/youtube/oauth/callback", "GET", "L", &connector_routes::oauth_callback_route, "connectors"),
    R("/api/integrations/youtube/oauth/logout", "POST", "LAO", &connector_routes::oauth_logout, "connectors"),
    R("/api/integrations/onecomme/config", "GET", "L", &connector_routes::get_onecomme_config, "connectors"),
    R("/api/integrations/youtube/web/account", "GET", "LA", &youtube_web_routes::get_account, "youtube_web"),
    R("/api/integrations/youtube/web/account/connect", "POST", "LAO", &youtube_web_routes::connect_account, "youtube_web"),
    R("/api/integrations/youtube/web/account/logout", "POST", "LAO", &youtube_web_routes::logout_account, "youtube_web"),
    R("/api/integrations/youtube/web/session", "GET", "LA", &youtube_web_routes::get_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/start", "POST", "LAO", &youtube_web_routes::start_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/open", "POST", "LAO", &youtube_web_routes::open_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/connect", "POST", "LAO", &youtube_web_routes::connect_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/finish", "POST", "LAO", &youtube_web_routes::finish_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/logout", "POST", "LAO", &youtube_web_routes::logout_session, "youtube_web"),
    R("/api/integrations/onecomme/bridge", "POST", "L", &connector_routes::post_onecomme_bridge, "connectors", 16'777'216),
    R("/ws", "GET", "LO", &overlay_socket_handler, "server"),
    R("/api/throwing-sticker", "GET", "", &throwing_routes::get_status, "throwing_sticker"),
    R("/api/throwing-sticker", "PUT", "LA", &throwing_routes::put_settings, "throwing_sticker"),
    R("/api/throwing-sticker/sample", "POST", "LA", &throwing_routes::sample_throw, "throwing_sticker"),
    R("/api/throwing-sticker/retry", "POST", "LA", &throwing_routes::retry_authorization, "throwing_sticker"),
    R("/api/throwing-sticker/warudo/setup", "POST", "LA", &throwing_routes::setup_warudo, "throwing_sticker"),
    R("/api/throwing-sticker/obs-connection", "POST", "", &retired_obs_connection_route, "server"),
    R("/api/throwing-sticker/calibrate", "POST", "LA", &throwing_routes::calibrate, "throwing_sticker"),
    R("/api/throwing-sticker/calibration/geometry", "POST", "LA", &throwing_routes::calibration_geometry,
      "throwing_sticker"),
    R("/api/throwing-sticker/image/{id}", "GET", "", &throwing_routes::serve_image, "throwing_sticker"),
    R("/ws/throwing-sticker", "GET", "LO", &throwing_routes::overlay_socket, "throwing_sticker"),
    R("/api/emote-wall", "GET", "", &chat_effects_routes::get_emote_wall, "emote_wall"),
    R("/api/emote-wall", "PUT", "LOA", &chat_effects_routes::put_emote_wall, "emote_wall"),
    R("/api/emote-wall/preview", "POST", "LOA", &chat_effects_routes::preview_emote_wall, "emote_wall"),
    R("/ws/emote-wall", "GET", "LO", &chat_effects_routes::upgrade_emote_wall, "emote_wall"),
    R("/api/throwing-sticker/explosion-audio", "GET", "", &throwing_routes::explosion_audio, "throwing_sticker"),
    R("/api/throwing-sticker/mesh/{id}", "GET", "", &throwing_routes::serve_mesh, "throwing_sticker"),
    R("/api/throwing-sticker/assets", "GET", "", &throwing_routes::list_assets, "throwing_sticker", 5'242'880),
    streamed(R("/api/throwing-sticker/assets", "POST", "LA", &throwing_routes::upload_asset, "throwing_sticker",
               5'242'880)),
    R("/api/throwing-sticker/assets/{id}", "DELETE", "LA", &throwing_routes::delete_asset, "throwing_sticker"),
    R("/api/throwing-sticker/sample-command", "POST", "LA", &throwing_routes::sample_command, "throwing_sticker"),
    R("/api/timer/{action}", "POST", "A", &event_routes::timer_action, "engine"),
    R("/api/rules", "PUT", "A", &event_routes::put_timer_rule, "engine"),
    R("/api/rules/reduction", "PUT", "A", &event_routes::put_reduction_rule, "engine"),
    R("/api/settings/timer-appearance", "PUT", "A", &event_routes::put_timer_appearance, "engine"),
    R("/api/settings/timer-appearance", "DELETE", "A", &event_routes::reset_timer_appearance, "engine"),
    R("/api/settings/spinwheel", "GET", "", &engagement_routes::get_spinwheel, "overlay_features"),
    R("/api/settings/spinwheel", "PUT", "A", &engagement_routes::put_spinwheel, "overlay_features"),
    R("/api/settings/goals", "GET", "", &engagement_routes::get_goals, "overlay_features"),
    R("/api/settings/goals", "PUT", "A", &engagement_routes::put_goals, "overlay_features"),
    R("/api/settings/leaderboard", "GET", "", &engagement_routes::get_leaderboard, "overlay_features"),
    R("/api/settings/leaderboard", "PUT", "A", &engagement_routes::put_leaderboard, "overlay_features"),
    R("/api/settings/recent-events", "GET", "", &engagement_routes::get_recent_events, "overlay_features"),
    R("/api/settings/recent-events", "PUT", "A", &engagement_routes::put_recent_events, "overlay_features"),
    R("/api/settings/alerts", "GET", "", &alert_routes::get_alert_settings, "alerts"),
    R("/api/settings/alerts", "PUT", "A", &alert_routes::put_alert_settings, "alerts"),
    R("/api/alerts/voices", "GET", "", &alert_routes::list_voices, "alerts"),
    R("/api/alerts/tts/status", "GET", "", &alert_routes::tts_status, "alerts"),
    R("/api/alerts/tts/install", "POST", "LA", &alert_routes::install_tts, "alerts"),
    R("/api/alerts/tts/prewarm", "POST", "LA", &alert_routes::prewarm_tts, "alerts"),
    R("/api/alerts/pending", "GET", "", &alert_routes::pending_alerts, "alerts"),
    R("/api/alerts/kinds", "GET", "", &alert_routes::alert_kinds, "alerts"),
    R("/api/alerts/queue", "GET", "A", &alert_routes::alert_queue, "alerts"),
    R("/api/music/settings", "GET", "", &music_routes::get_music_settings, "music"),
    R("/api/music/settings", "PUT", "A", &music_routes::put_music_settings, "music"),
    R("/api/music/preview", "POST", "A", &music_routes::post_music_preview, "music"),
    R("/api/music/skip", "POST", "A", &music_routes::post_music_skip, "music"),
    R("/api/music/hotkey", "GET", "", &music_hotkey_routes::get_hotkey, "music"),
    R("/api/music/hotkey/capture", "POST", "A", &music_hotkey_routes::post_capture, "music"),
    R("/api/music/engine", "GET", "", &music_routes::get_engine, "music"),
    R("/api/music/engine", "POST", "A", &music_routes::post_engine, "music"),
    R("/api/music/deny-list", "GET", "", &music_routes::get_deny_list, "music"),
    R("/api/music/audio/{token}", "GET", "", &music_routes::get_music_audio, "music"),
    R("/ws/music", "GET", "LO", &music_routes::music_socket_handler, "music"),
    R("/alert-starters/{file}", "GET", "", &alert_routes::serve_starter_image, "alerts"),
    R("/alert-sounds/{file}", "GET", "", &alert_routes::serve_starter_sound, "alerts"),
    R("/api/alerts/{platform}/{kind}/preview", "POST", "A", &alert_routes::preview_alert, "alerts"),
    R("/api/alerts/media", "GET", "", &alert_routes::get_alert_media, "alerts", 26'214'400),
    R("/api/alerts/media", "POST", "A", &alert_routes::upload_alert_media, "alerts", 26'214'400),
    R("/api/alerts/media/folder/{kind}", "POST", "A", &alert_routes::open_alert_media_folder, "alerts"),
    R("/api/alerts/media/refresh", "POST", "A", &alert_routes::refresh_alert_media, "alerts"),
    R("/api/alerts/media/{id}", "GET", "", &alert_routes::serve_alert_media, "alerts"),
    R("/api/alerts/media/{id}", "PUT", "A", &alert_routes::rename_alert_media, "alerts"),
    R("/api/alerts/media/{id}", "DELETE", "A", &alert_routes::delete_alert_media, "alerts"),
    R("/api/alerts/tts/{file}", "GET", "", &alert_routes::serve_tts_file, "alerts"),
    R("/api/spinwheel/history", "GET", "", &engagement_routes::spin_history, "overlay_features"),
    R("/api/spinwheel/{id}/preview", "POST", "A", &engagement_routes::spin_preview, "overlay_features"),
    R("/api/events/manual", "POST", "A", &event_routes::add_manual_money, "engine"),
    R("/api/membership-valuations", "PUT", "A", &event_routes::upsert_membership_valuation, "engine"),
    R("/api/membership-valuations/{id}", "DELETE", "A", &event_routes::delete_membership_valuation, "engine"),
    R("/api/membership-drafts/approve", "POST", "A", &event_routes::approve_membership_drafts, "engine"),
    R("/api/memberships/gift", "POST", "A", &event_routes::add_manual_gift, "engine"),
    R("/api/events/history", "DELETE", "A", &event_routes::reset_event_history, "engine"),
    R("/api/events/history/export", "GET", "A", &event_routes::export_event_history, "engine"),
    R("/api/configuration/export", "POST", "LOA", &configuration_routes::export_package, "configuration", 4'096),
    R("/api/configuration/status", "GET", "LA", &configuration_routes::status, "configuration"),
    R("/api/configuration/preview", "POST", "LOA", &configuration_routes::preview, "configuration", 268'500'992),
    R("/api/configuration/restore", "POST", "LOA", &configuration_routes::restore, "configuration", 4'096),
    R("/api/configuration/cancel", "POST", "LOA", &configuration_routes::cancel, "configuration", 4'096),
    R("/api/events/history/import", "POST", "A", &event_routes::import_event_history, "engine", 16'777'216),
    R("/api/migrations/v3.8.2", "POST", "A", &event_routes::import_v382_export, "engine", 20'971'520),
    R("/api/events/history/{kind}/{id}", "DELETE", "A", &event_routes::remove_history_item, "engine"),
    R("/api/events/{id}/approve", "POST", "A", &event_routes::approve_event, "engine"),
    R("/api/events/{id}/ignore", "POST", "A", &event_routes::ignore_event, "engine"),
    R("/api/events/{id}/replay", "POST", "A", &event_routes::replay_event, "engine"),
    R("/webhooks/gank", "POST", "", &event_routes::gank_webhook, "connectors", 524'288),
    R("/api/system/update", "GET", "L", &system_routes::get_update_status, "system"),
    R("/api/system/update/check", "POST", "LOA", &system_routes::check_update, "system"),
    R("/api/system/update/download", "POST", "LOA", &system_routes::download_update, "system"),
    R("/api/system/update/install", "POST", "LOA", &system_routes::install_update, "system"),
    R("/api/system/support", "GET", "L", &system_routes::get_support_status, "system"),
    R("/api/system/support/report", "POST", "LOA", &system_routes::submit_support_report, "system", 65'536),
    R("/api/system/support/diagnostics", "POST", "LOA", &system_routes::send_diagnostics, "system", 4'096),
    R("/api/system/support/crash/dismiss", "POST", "LOA", &system_routes::dismiss_crash, "system"),
    R("/api/system/shutdown", "POST", "L", &shutdown_route, "server"),
    R("/api/obs/layout", "GET", "", &obs_routes::get_layout, "overlay_features"),
    R("/api/obs/layout", "PUT", "A", &obs_routes::put_layout, "overlay_features"),
    R("/api/obs/preview", "GET", "", &obs_routes::get_preview, "overlay_features"),
    R("/api/obs/preview", "PUT", "A", &obs_routes::preview_source, "overlay_features"),
};

}  // namespace

std::span<const RouteSpec> route_table() { return kRoutes; }

}  // namespace korvanel::server
