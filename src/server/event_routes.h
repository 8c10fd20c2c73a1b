// The engine's timer and manual-money routes: POST /api/timer/{action} and
// POST /api/events/manual, with their request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "server/http.h"

namespace korvanel::server {
struct ServerState;
}

namespace korvanel::server::event_routes {

// POST /api/timer/{action}: optional; without a Content-Type there is no body.
struct TimerBody {
    std::optional<std::int64_t> seconds;
    std::optional<std::string> reason;
};
// POST /api/events/manual.
struct ManualMoney {
    std::string amount;
    std::string currency;
};

// The record readers: unknown keys skipped, a repeated key, a missing
// required key or a wrong JSON type refused with the key's path.
Result<TimerBody> read_timer_body(const JsonDocument& document);
Result<ManualMoney> read_manual_money(const JsonDocument& document);

// The typed amount as decimal text (point as separator, no grouping, no
// leading zeros, no trailing fraction zeros), or none when it is not an
// amount. For VND every point and comma groups digits; otherwise the last
// separator is the decimal one when both kinds appear, and a lone kind is
// decimal only when one or two digits follow its last occurrence.
std::optional<std::string> normalize_manual_amount(std::string_view amount, std::string_view currency);

Awaitable<Reply> timer_action(ServerState& state, Request& request);
Awaitable<Reply> add_manual_money(ServerState& state, Request& request);

}  // namespace korvanel::server::event_routes
