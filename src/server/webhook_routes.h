// The Gank webhook: POST /webhooks/gank with the "gank-signature" header.
// A signed membership payment becomes a membership money event, handed to
// the engine within the request; every verified payload is kept as a raw
// frame. A delivery whose signature was accepted before within the time
// window is a replay: answered as a duplicate, nothing stored again.
#pragma once

#include "server/http.h"

namespace korvanel::server::event_routes {

Awaitable<Reply> gank_webhook(ServerState& state, Request& request);

}  // namespace korvanel::server::event_routes
