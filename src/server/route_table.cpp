// The route table of the whole program, in registration order. Each row
// fixes the path, the method, the body limit, the guards that the handler
// runs after reading its inputs and what the handler needs of the runtime;
// the owner is the feature whose handler answers.
#include <boost/asio/use_awaitable.hpp>

#include "engine_records/history_texts_table.h"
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

// Guards spelled as letters in their order: L loopback, A admin token, O
// origin; then the members of the runtime the handler reads.
constexpr RouteSpec R(std::string_view path, std::string_view method, std::string_view guards, Need need,
                      Handler handler, std::string_view owner, std::size_t limit = kDefaultBodyLimit) {
    // The braces fill RouteSpec by position, so this line has to follow the order of its members:
    // one added or moved there shifts what the values here mean. The empty braces and the 0 start
    // the row with no guards, which the loop below then counts up, and the false leaves the body
    // unstreamed until streamed() turns it on. The limit comes third here but last among R's
    // parameters, so that a row can leave it out: /health gets kDefaultBodyLimit, while
    // /webhooks/gank passes 524'288, which is 512 KiB.
    RouteSpec spec{path, method, limit, {}, 0, handler, owner, false, need};
    // Letters are stored in the order they are written, and guard_count ends as the number of
    // slots in use. "LAO" puts loopback in slot 0, admin_token in slot 1 and origin in slot 2,
    // with a count of 3; "LOA" holds the same three with origin ahead of the token, so two rows
    // can carry one set of guards and still differ. An empty string skips the loop and leaves the
    // count at 0, as for /api/state. Slots past guard_count hold only their initial value and name
    // no guard, so a reader has to stop at the count.
    for (const char g : guards) {
        // Only L and A are compared; whatever else stands in the string is stored as origin. A
        // lowercase 'a' or a space would therefore compile and count as origin, and a fourth kind
        // of guard needs its own comparison ahead of that last case. The slot written is the one
        // at the old count, as the increment comes after. No bound is tested here, but the rows of
        // kRoutes are evaluated while compiling, where a write past the end of the guards is an
        // error, so a string with too many letters stops the build.
        spec.guards[spec.guard_count++] = g == 'L' ? Guard::loopback : g == 'A' ? Guard::admin_token : Guard::origin;
    }
    // R takes the path, the method and the owner as views and copies no characters, so the text
    // has to outlive the row. The table passes string literals, which last as long as the program;
    // text put together at run time would not do for a row. The row goes back as a plain value, so
    // it can stand in kRoutes directly or pass through streamed() first.
    return spec;
}

// A route whose handler reads its body while it arrives (uploads).
constexpr RouteSpec streamed(RouteSpec spec) {
    // Set on a row that R has already built, so its limit, guards and need pass through unchanged.
    // One row uses this, POST /api/throwing-sticker/assets with 5'242'880 bytes, which is 5 MiB.
    // The GET row on the same path has the same limit but not the flag, since each method is a row
    // of its own. The alert media upload is not wrapped although its limit is larger, 26'214'400
    // bytes or 25 MiB: the flag goes by how the handler reads its body, not by size. The two have
    // to be changed together.
    spec.streams_body = true;
    // The parameter came in by value, so the flag is set on a copy and the caller's row stays as
    // it was. R and this function are both constexpr, which keeps a wrapped row a constant that
    // can stand among the others in kRoutes; a step in either that cannot be evaluated while
    // compiling would break the whole array.
    return spec;
}

// Methods on one path are guarded apart: /api/alerts/media/{id} takes GET with no guard, but PUT
// and DELETE with the admin token. A name in braces is part of the handler's contract: the event
// review handlers look up "id", and under another name they would go on with an empty id. Needs
// are joined with |, and check_route_need refuses when one of them is unmet: PUT
// /api/music/settings wants the store, the settings lock and the transport together. Limits are in
// bytes: 268'500'992 for the configuration preview is 256 MiB plus 64 KiB.
constexpr RouteSpec kRoutes[] = {
    R("/", "GET", "", Need::nothing, &connector_routes::root_or_oauth_callback, "server"),
    R("/health", "GET", "", Need::nothing, &health, "server"),
    R("/api/state", "GET", "", Need::runtime, &get_state, "server"),
    R("/api/settings/language", "GET", "", Need::nothing, &language_routes::get_language, "server"),
    R("/api/settings/language", "PUT", "A", Need::store, &language_routes::put_language, "server"),
    R("/api/overlay-state", "GET", "", Need::runtime, &overlay_realtime::get_overlay_state, "server"),
    R("/fonts/{*file}", "GET", "", Need::nothing, &serve_font_file, "server"),
    R("/api/fonts", "GET", "", Need::nothing, &list_fonts, "server"),
    R("/api/fonts/file/{id}", "GET", "", Need::nothing, &serve_font_by_id, "server"),
    R("/api/debug/raw-logs", "GET", "A", Need::runtime, &connector_routes::list_raw_logs, "connectors"),
    R("/api/debug/raw-logs/{id}/replay", "POST", "A", Need::runtime, &connector_routes::replay_raw_log, "connectors"),
    R("/api/settings/connectors", "GET", "A", Need::connector_supervision,
      &connector_routes::get_connector_settings, "connectors"),
    R("/api/settings/connectors", "PUT", "A", Need::connector_supervision,
      &connector_routes::put_connector_settings, "connectors"),
    R("/api/integrations/youtube/oauth/status", "GET", "LA", Need::nothing,
      &connector_routes::oauth_status, "connectors"),
    R("/api/integrations/youtube/oauth/start", "POST", "LAO", Need::nothing,
      &connector_routes::oauth_start, "connectors"),
    R("/api/integrations/youtube/oauth/cancel", "POST", "LAO", Need::connector_supervision,
      &connector_routes::oauth_cancel, "connectors"),
    R("/api/integrations/youtube/oauth/callback", "GET", "L", Need::nothing,
      &connector_routes::oauth_callback_route, "connectors"),
    R("/api/integrations/youtube/oauth/logout", "POST", "LAO", Need::connector_supervision | Need::youtube_oauth,
      &connector_routes::oauth_logout, "connectors"),
    R("/api/integrations/onecomme/config", "GET", "L", Need::connector_supervision,
      &connector_routes::get_onecomme_config, "connectors"),
    R("/api/integrations/youtube/web/account", "GET", "LA", Need::youtube_web_account,
      &youtube_web_routes::get_account, "youtube_web"),
    R("/api/integrations/youtube/web/account/connect", "POST", "LAO", Need::youtube_web_account,
      &youtube_web_routes::connect_account, "youtube_web"),
    R("/api/integrations/youtube/web/account/logout", "POST", "LAO", Need::youtube_web_account,
      &youtube_web_routes::logout_account, "youtube_web"),
    R("/api/integrations/youtube/web/session", "GET", "LA", Need::youtube_web_session,
      &youtube_web_routes::get_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/start", "POST", "LAO", Need::youtube_web_session,
      &youtube_web_routes::start_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/open", "POST", "LAO", Need::youtube_web_session,
      &youtube_web_routes::open_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/connect", "POST", "LAO", Need::youtube_web_session,
      &youtube_web_routes::connect_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/finish", "POST", "LAO", Need::youtube_web_session,
      &youtube_web_routes::finish_session, "youtube_web"),
    R("/api/integrations/youtube/web/session/logout", "POST", "LAO", Need::youtube_web_session,
      &youtube_web_routes::logout_session, "youtube_web"),
    R("/api/integrations/onecomme/bridge", "POST", "L", Need::connector_supervision,
      &connector_routes::post_onecomme_bridge, "connectors", 16'777'216),
    R("/ws", "GET", "LO", Need::runtime, &overlay_socket_handler, "server"),
    R("/api/throwing-sticker", "GET", "", Need::throwing_sticker, &throwing_routes::get_status, "throwing_sticker"),
    R("/api/throwing-sticker", "PUT", "LA", Need::throwing_sticker, &throwing_routes::put_settings, "throwing_sticker"),
    R("/api/throwing-sticker/sample", "POST", "LA", Need::throwing_sticker,
      &throwing_routes::sample_throw, "throwing_sticker"),
    R("/api/throwing-sticker/retry", "POST", "LA", Need::throwing_sticker,
      &throwing_routes::retry_authorization, "throwing_sticker"),
    R("/api/throwing-sticker/warudo/setup", "POST", "LA", Need::throwing_sticker,
      &throwing_routes::setup_warudo, "throwing_sticker"),
    R("/api/throwing-sticker/obs-connection", "POST", "", Need::nothing, &retired_obs_connection_route, "server"),
    R("/api/throwing-sticker/calibrate", "POST", "LA", Need::throwing_sticker,
      &throwing_routes::calibrate, "throwing_sticker"),
    R("/api/throwing-sticker/calibration/geometry", "POST", "LA", Need::throwing_sticker,
      &throwing_routes::calibration_geometry, "throwing_sticker"),
    R("/api/throwing-sticker/image/{id}", "GET", "", Need::nothing, &throwing_routes::serve_image, "throwing_sticker"),
    R("/ws/throwing-sticker", "GET", "LO", Need::throwing_sticker,
      &throwing_routes::overlay_socket, "throwing_sticker"),
    R("/api/emote-wall", "GET", "", Need::emote_wall, &chat_effects_routes::get_emote_wall, "emote_wall"),
    R("/api/emote-wall", "PUT", "LOA", Need::emote_wall, &chat_effects_routes::put_emote_wall, "emote_wall"),
    R("/api/emote-wall/preview", "POST", "LOA", Need::emote_wall,
      &chat_effects_routes::preview_emote_wall, "emote_wall"),
    R("/ws/emote-wall", "GET", "LO", Need::emote_wall, &chat_effects_routes::upgrade_emote_wall, "emote_wall"),
    R("/api/throwing-sticker/explosion-audio", "GET", "", Need::nothing,
      &throwing_routes::explosion_audio, "throwing_sticker"),
    R("/api/throwing-sticker/mesh/{id}", "GET", "", Need::nothing, &throwing_routes::serve_mesh, "throwing_sticker"),
    R("/api/throwing-sticker/assets", "GET", "", Need::store,
      &throwing_routes::list_assets, "throwing_sticker", 5'242'880),
    streamed(R("/api/throwing-sticker/assets", "POST", "LA", Need::store,
               &throwing_routes::upload_asset, "throwing_sticker", 5'242'880)),
    R("/api/throwing-sticker/assets/{id}", "DELETE", "LA", Need::throwing_sticker,
      &throwing_routes::delete_asset, "throwing_sticker"),
    R("/api/throwing-sticker/sample-command", "POST", "LA", Need::throwing_sticker,
      &throwing_routes::sample_command, "throwing_sticker"),
    R("/api/timer/{action}", "POST", "A", Need::store, &event_routes::timer_action, "engine"),
    R("/api/rules", "PUT", "A", Need::store, &event_routes::put_timer_rule, "engine"),
    R("/api/rules/reduction", "PUT", "A", Need::store, &event_routes::put_reduction_rule, "engine"),
    R("/api/settings/timer-appearance", "PUT", "A", Need::store, &event_routes::put_timer_appearance, "engine"),
    R("/api/settings/timer-appearance", "DELETE", "A", Need::store, &event_routes::reset_timer_appearance, "engine"),
    R("/api/settings/spinwheel", "GET", "", Need::store, &engagement_routes::get_spinwheel, "overlay_features"),
    R("/api/settings/spinwheel", "PUT", "A", Need::store, &engagement_routes::put_spinwheel, "overlay_features"),
    R("/api/settings/goals", "GET", "", Need::store, &engagement_routes::get_goals, "overlay_features"),
    R("/api/settings/goals", "PUT", "A", Need::store, &engagement_routes::put_goals, "overlay_features"),
    R("/api/settings/leaderboard", "GET", "", Need::store, &engagement_routes::get_leaderboard, "overlay_features"),
    R("/api/settings/leaderboard", "PUT", "A", Need::store, &engagement_routes::put_leaderboard, "overlay_features"),
    R("/api/settings/recent-events", "GET", "", Need::store, &engagement_routes::get_recent_events, "overlay_features"),
    R("/api/settings/recent-events", "PUT", "A", Need::store,
      &engagement_routes::put_recent_events, "overlay_features"),
    R("/api/settings/alerts", "GET", "", Need::runtime, &alert_routes::get_alert_settings, "alerts"),
    R("/api/settings/alerts", "PUT", "A", Need::runtime, &alert_routes::put_alert_settings, "alerts"),
    R("/api/alerts/voices", "GET", "", Need::nothing, &alert_routes::list_voices, "alerts"),
    R("/api/alerts/tts/status", "GET", "", Need::nothing, &alert_routes::tts_status, "alerts"),
    R("/api/alerts/tts/install", "POST", "LA", Need::nothing, &alert_routes::install_tts, "alerts"),
    R("/api/alerts/tts/prewarm", "POST", "LA", Need::nothing, &alert_routes::prewarm_tts, "alerts"),
    R("/api/alerts/pending", "GET", "", Need::runtime, &alert_routes::pending_alerts, "alerts"),
    R("/api/alerts/kinds", "GET", "", Need::nothing, &alert_routes::alert_kinds, "alerts"),
    R("/api/alerts/queue", "GET", "A", Need::runtime, &alert_routes::alert_queue, "alerts"),
    R("/api/music/settings", "GET", "", Need::store, &music_routes::get_music_settings, "music"),
    R("/api/music/settings", "PUT", "A", Need::store | Need::music_settings_lock | Need::music_transport,
      &music_routes::put_music_settings, "music"),
    R("/api/music/preview", "POST", "A", Need::music_transport, &music_routes::post_music_preview, "music"),
    R("/api/music/skip", "POST", "A", Need::runtime, &music_routes::post_music_skip, "music"),
    R("/api/music/hotkey", "GET", "", Need::music_hotkey, &music_hotkey_routes::get_hotkey, "music"),
    R("/api/music/hotkey/capture", "POST", "A", Need::music_hotkey, &music_hotkey_routes::post_capture, "music"),
    R("/api/music/engine", "GET", "", Need::music_engine, &music_routes::get_engine, "music"),
    R("/api/music/engine", "POST", "A", Need::music_engine | Need::io, &music_routes::post_engine, "music"),
    R("/api/music/deny-list", "GET", "", Need::music_denied_recordings, &music_routes::get_deny_list, "music"),
    R("/api/music/audio/{token}", "GET", "", Need::music_audio, &music_routes::get_music_audio, "music"),
    R("/ws/music", "GET", "LO", Need::music_transport, &music_routes::music_socket_handler, "music"),
    R("/alert-starters/{file}", "GET", "", Need::nothing, &alert_routes::serve_starter_image, "alerts"),
    R("/alert-sounds/{file}", "GET", "", Need::nothing, &alert_routes::serve_starter_sound, "alerts"),
    R("/api/alerts/{platform}/{kind}/preview", "POST", "A", Need::runtime, &alert_routes::preview_alert, "alerts"),
    R("/api/alerts/media", "GET", "", Need::runtime, &alert_routes::get_alert_media, "alerts", 26'214'400),
    R("/api/alerts/media", "POST", "A", Need::runtime, &alert_routes::upload_alert_media, "alerts", 26'214'400),
    R("/api/alerts/media/folder/{kind}", "POST", "A", Need::runtime, &alert_routes::open_alert_media_folder, "alerts"),
    R("/api/alerts/media/refresh", "POST", "A", Need::runtime, &alert_routes::refresh_alert_media, "alerts"),
    R("/api/alerts/media/{id}", "GET", "", Need::nothing, &alert_routes::serve_alert_media, "alerts"),
    R("/api/alerts/media/{id}", "PUT", "A", Need::runtime, &alert_routes::rename_alert_media, "alerts"),
    R("/api/alerts/media/{id}", "DELETE", "A", Need::runtime, &alert_routes::delete_alert_media, "alerts"),
    R("/api/alerts/tts/{file}", "GET", "", Need::nothing, &alert_routes::serve_tts_file, "alerts"),
    R("/api/spinwheel/history", "GET", "", Need::store, &engagement_routes::spin_history, "overlay_features"),
    R("/api/spinwheel/{id}/preview", "POST", "A", Need::store, &engagement_routes::spin_preview, "overlay_features"),
    R("/api/events/manual", "POST", "A", Need::store, &event_routes::add_manual_money, "engine"),
    R("/api/membership-valuations", "PUT", "A", Need::store, &event_routes::upsert_membership_valuation, "engine"),
    R("/api/membership-valuations/{id}", "DELETE", "A", Need::store,
      &event_routes::delete_membership_valuation, "engine"),
    R("/api/membership-drafts/approve", "POST", "A", Need::nothing, &event_routes::approve_membership_drafts, "engine"),
    R("/api/memberships/gift", "POST", "A", Need::store, &event_routes::add_manual_gift, "engine"),
    R("/api/events/history", "DELETE", "A", Need::store, &event_routes::reset_event_history, "engine"),
    R("/api/events/history/export", "GET", "A", Need::store, &event_routes::export_event_history, "engine"),
    R("/api/configuration/export", "POST", "LOA", Need::store,
      &configuration_routes::export_package, "configuration", 4'096),
    R("/api/configuration/export/left-out/{id}", "GET", "LA", Need::nothing, &configuration_routes::export_left_out,
      "configuration"),
    R("/api/configuration/status", "GET", "LA", Need::runtime, &configuration_routes::status, "configuration"),
    R("/api/configuration/preview", "POST", "LOA", Need::runtime,
      &configuration_routes::preview, "configuration", 268'500'992),
    R("/api/configuration/restore", "POST", "LOA", Need::store, &configuration_routes::restore, "configuration", 4'096),
    R("/api/configuration/cancel", "POST", "LOA", Need::nothing, &configuration_routes::cancel, "configuration", 4'096),
    R("/api/events/history/import", "POST", "A", Need::store,
      &event_routes::import_event_history, "engine", runtime::history_texts::kLongestFileBytes),
    R("/api/migrations/v3.8.2", "POST", "A", Need::store, &event_routes::import_v382_export, "engine", 20'971'520),
    R("/api/events/history/{kind}/{id}", "DELETE", "A", Need::store, &event_routes::remove_history_item, "engine"),
    R("/api/events/{id}/approve", "POST", "A", Need::store, &event_routes::approve_event, "engine"),
    R("/api/events/{id}/ignore", "POST", "A", Need::store, &event_routes::ignore_event, "engine"),
    R("/api/events/{id}/replay", "POST", "A", Need::store, &event_routes::replay_event, "engine"),
    R("/webhooks/gank", "POST", "", Need::nothing, &event_routes::gank_webhook, "connectors", 524'288),
    R("/api/system/update", "GET", "L", Need::updater, &system_routes::get_update_status, "system"),
    R("/api/system/update/check", "POST", "LOA", Need::updater, &system_routes::check_update, "system"),
    R("/api/system/update/download", "POST", "LOA", Need::updater, &system_routes::download_update, "system"),
    R("/api/system/update/install", "POST", "LOA", Need::updater | Need::shutdown,
      &system_routes::install_update, "system"),
    R("/api/system/support", "GET", "L", Need::support, &system_routes::get_support_status, "system"),
    R("/api/system/support/report", "POST", "LOA", Need::support,
      &system_routes::submit_support_report, "system", 65'536),
    R("/api/system/support/diagnostics", "POST", "LOA", Need::support,
      &system_routes::send_diagnostics, "system", 4'096),
    R("/api/system/support/crash/dismiss", "POST", "LOA", Need::nothing, &system_routes::dismiss_crash, "system"),
    R("/api/system/shutdown", "POST", "L", Need::nothing, &shutdown_route, "server"),
    R("/api/obs/layout", "GET", "", Need::store, &obs_routes::get_layout, "overlay_features"),
    R("/api/obs/layout", "PUT", "A", Need::store, &obs_routes::put_layout, "overlay_features"),
    R("/api/obs/preview", "GET", "", Need::nothing, &obs_routes::get_preview, "overlay_features"),
    R("/api/obs/preview", "PUT", "A", Need::runtime, &obs_routes::preview_source, "overlay_features"),
};

}  // namespace

// The span points into kRoutes and copies nothing. The array is a constant at namespace scope, so
// it is ready before any code runs and lasts until the program ends: a caller may keep the span or
// pointers to its rows. The rows are const, so guards and limits cannot be altered through it at
// run time. The length comes from the array itself, so a new row needs no count kept beside it.
// kRoutes sits in an unnamed namespace, which makes this function the way other files reach the
// table.
std::span<const RouteSpec> route_table() { return kRoutes; }

}  // namespace korvanel::server
