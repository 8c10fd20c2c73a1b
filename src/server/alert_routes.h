// The alert routes: the settings document, the media library and the
// starter image and sound files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "alert_media/media.h"
#include "alerts/settings.h"

#include "server/http.h"

namespace korvanel::server::alert_routes {

// GET /api/settings/alerts: the session's document (the defaults when none
// is stored; nothing is written), field order.
Awaitable<Reply> get_alert_settings(ServerState& state, Request& request);
// GET /api/alerts/kinds: for each platform the kinds its sources' events
// take, each with the variant it starts with, and the kinds of each source.
Awaitable<Reply> alert_kinds(ServerState& state, Request& request);
// GET /api/alerts/media: the stored uploads merged with the portable folders,
// and the upload's size and length limits.
Awaitable<Reply> get_alert_media(ServerState& state, Request& request);
// PUT /api/settings/alerts: the whole document, checked and normalised.
Awaitable<Reply> put_alert_settings(ServerState& state, Request& request);
// POST /api/alerts/{platform}/{kind}/preview
Awaitable<Reply> preview_alert(ServerState& state, Request& request);
// GET /api/alerts/pending: the presented alerts still on screen.
Awaitable<Reply> pending_alerts(ServerState& state, Request& request);
// GET /api/alerts/queue
Awaitable<Reply> alert_queue(ServerState& state, Request& request);
// The media library: upload, one file, rename, delete, rescan and the
// portable folder in the file manager.
Awaitable<Reply> upload_alert_media(ServerState& state, Request& request);
Awaitable<Reply> serve_alert_media(ServerState& state, Request& request);
Awaitable<Reply> rename_alert_media(ServerState& state, Request& request);
Awaitable<Reply> delete_alert_media(ServerState& state, Request& request);
Awaitable<Reply> refresh_alert_media(ServerState& state, Request& request);
Awaitable<Reply> open_alert_media_folder(ServerState& state, Request& request);

// GET /alert-starters/{file} and GET /alert-sounds/{file}.
Awaitable<Reply> serve_starter_image(ServerState& state, Request& request);
Awaitable<Reply> serve_starter_sound(ServerState& state, Request& request);

// The embedded starter image served under a catalog file name (a retired
// name answers with its replacement), or 404 "Không tìm thấy media.".
Reply serve_starter_art(std::string_view file_name);

// An uploaded file's path: root joined with a name of ASCII letters,
// digits, "-", "." and "_" that is one normal path component; none else.
std::optional<std::filesystem::path> stored_media_path(const std::filesystem::path& root, std::string_view file_name);
// Clears every media and chime reference equal to `id`.
void clear_media_references(alerts::AlertSettings& settings, std::string_view id);
// Whether every reference names a starter file or an asset of its kind.
bool media_references_resolve(const alerts::AlertSettings& settings,
                              const std::vector<alert_media::AlertMediaAsset>& assets);

}  // namespace korvanel::server::alert_routes
