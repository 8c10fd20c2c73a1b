// The throwing sticker's routes: its status and settings, and the socket of
// its overlay page in OBS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "server/http.h"

namespace korvanel::server::throwing_routes {

// GET /api/throwing-sticker: the feature's status document.
Awaitable<Reply> get_status(ServerState& state, Request& request);
// PUT /api/throwing-sticker: {settings, revision}; 409 settings_changed
// for a stale revision.
Awaitable<Reply> put_settings(ServerState& state, Request& request);
// POST /api/throwing-sticker/sample: queues one test throw; 409
// throw_not_ready when the feature is off or its output is not ready.
Awaitable<Reply> sample_throw(ServerState& state, Request& request);
// POST /api/throwing-sticker/sample-command: {command} queues what that
// saved command throws; refusals are 400 invalid_request.
Awaitable<Reply> sample_command(ServerState& state, Request& request);
struct SampleCommandBody {
    std::string command;
};
// Strict: only `command`, once; or an array of that one text.
Result<SampleCommandBody> read_sample_command_body(std::string_view text);

// GET /api/throwing-sticker/image/{id} and /mesh/{id}: the media handed to
// the overlay with a throw; 404 with an empty body for an unknown id.
Awaitable<Reply> serve_image(ServerState& state, Request& request);
Awaitable<Reply> serve_mesh(ServerState& state, Request& request);
// GET /api/throwing-sticker/explosion-audio: the explosion sound.
Awaitable<Reply> explosion_audio(ServerState& state, Request& request);
// The asset library: GET /api/throwing-sticker/assets lists it (no guard);
// POST uploads the first part of a multipart form (two uploads at a time,
// 4 MiB for the part, 15 s to read it); DELETE /assets/{id} removes one.
// Refusals are 400 invalid_request with the library's sentence.
Awaitable<Reply> list_assets(ServerState& state, Request& request);
Awaitable<Reply> upload_asset(ServerState& state, Request& request);
Awaitable<Reply> delete_asset(ServerState& state, Request& request);
// GET /ws/throwing-sticker: one overlay page.
Awaitable<Reply> overlay_socket(ServerState& state, Request& request);

// POST /api/throwing-sticker/retry: asks VTube Studio for the permission
// again after a refusal; {"ok": true}.
Awaitable<Reply> retry_authorization(ServerState& state, Request& request);
// POST /api/throwing-sticker/calibrate: opens or closes a calibration window.
Awaitable<Reply> calibrate(ServerState& state, Request& request);
// POST /api/throwing-sticker/calibration/geometry: a region drawn on the
// dashboard; 409 calibration_changed for a stale revision.
Awaitable<Reply> calibration_geometry(ServerState& state, Request& request);

// The body of the calibrate route, read strictly (no unknown or repeated
// key), or as an array of one to three booleans.
struct CalibrationBody {
    bool enabled = false;
    bool overlay = false;
    bool direct = false;
};
Result<CalibrationBody> read_calibration_body(std::string_view text);

// POST /api/throwing-sticker/warudo/setup: its body is read strictly; the
// installer is not in this build, so a body that reads is answered 501.
Awaitable<Reply> setup_warudo(ServerState& state, Request& request);
struct WarudoSetupBody {
    std::optional<std::string> folder;  // none: the installer looks for Warudo
};
Result<WarudoSetupBody> read_warudo_setup_body(std::string_view text);

// The `error` of a "geometryAck": null when accepted.
std::optional<std::string> geometry_ack_error(const Status& outcome);

}  // namespace korvanel::server::throwing_routes
