// Membership prices and drafts: PUT /api/membership-valuations, DELETE
// /api/membership-valuations/{id}, POST /api/membership-drafts/approve and
// POST /api/memberships/gift.
#pragma once

#include "server/http.h"

namespace korvanel::server::event_routes {

Awaitable<Reply> upsert_membership_valuation(ServerState& state, Request& request);
Awaitable<Reply> delete_membership_valuation(ServerState& state, Request& request);
Awaitable<Reply> approve_membership_drafts(ServerState& state, Request& request);
Awaitable<Reply> add_manual_gift(ServerState& state, Request& request);

}  // namespace korvanel::server::event_routes
