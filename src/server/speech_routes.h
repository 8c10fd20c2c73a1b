// The speech routes of the alert editor and the overlay: the voice lists,
// the AI engine's status and the spoken audio files of the speech cache.
#pragma once

#include "server/http.h"

namespace korvanel::server::alert_routes {

// GET /api/alerts/voices: both voice lists (a list that cannot be read is
// empty), the custom voices folder and the engine status.
Awaitable<Reply> list_voices(ServerState& state, Request& request);
// POST /api/alerts/tts/prewarm: 202 at once; the warm-up runs detached on a
// blocking thread and does nothing while an installation runs.
Awaitable<Reply> prewarm_tts(ServerState& state, Request& request);
// GET /api/alerts/tts/status
Awaitable<Reply> tts_status(ServerState& state, Request& request);
Awaitable<Reply> install_tts(ServerState& state, Request& request);
// GET /api/alerts/tts/{file}: "<64 hex>.wav" from the speech cache.
Awaitable<Reply> serve_tts_file(ServerState& state, Request& request);

// Whether a file segment names a speech cache file: 68 bytes, 64 hex digits
// (either case), then ".wav" exactly.
bool is_tts_file_name(std::string_view name);

}  // namespace korvanel::server::alert_routes
