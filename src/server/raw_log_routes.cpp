/*
 * Serves two routes over the raw frames stored for the current session: one lists them, the other
 * turns a stored frame back into a money event and processes it again. Both settle the request's
 * parameters first, then the route guards, and go to the store on the blocking pool. Listing is
 * bounded by row count and payload bytes; a replay marks its row after processing has succeeded.
 */
#include "server/raw_log_routes.h"

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "engine_records/event_seconds.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/supervision.h"
#include "runtime/request_limits.h"
#include "server/blocking.h"
#include "server/state.h"
#include "store/store.h"

namespace korvanel::server::connector_routes {

namespace {

// Serves as the default and as the upper bound: list_raw_logs clamps a requested limit to it.
constexpr std::uint32_t kDefaultLimit = runtime::request_limits::kRawFramesMax;
// The rows are bounded by count and, since one frame may hold megabytes, by
// the total size of their payloads too; the newest frame is always listed.
constexpr std::size_t kListPayloadBudget = 8 * 1024 * 1024;

constexpr std::string_view kNotReplayable = "Raw event không phải event tiền/membership lossless được hỗ trợ.";

// An empty member means the parameter was not given; a limit that cannot be read is refused in
// read_query and does not arrive here as empty.
struct RawLogQuery {
    std::optional<std::string> source;
    std::optional<std::uint64_t> limit;
};

// A decimal with an optional leading "+", within the unsigned 64-bit range.
std::optional<std::uint64_t> read_limit(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. For 18446744073709551615 the last step
        // compares 1844674407370955161 with (UINT64_MAX - 5) / 10, which is equal, and accepts;
        // with a final 6 the bound drops to 1844674407370955160 and the text is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::variant<RawLogQuery, Response> read_query(const Request& request) {
    RawLogQuery q;
    auto source = request.query_value("source");
    if (!source.ok()) return query_refusal(source.error().message());
    q.source = *source;
    auto limit = request.query_value("limit");
    if (!limit.ok()) return query_refusal(limit.error().message());
    if (*limit) {
        q.limit = read_limit(**limit);
        if (!q.limit) return query_refusal("limit: invalid digit found in string");
    }
    return q;
}

}  // namespace

Awaitable<Reply> list_raw_logs(ServerState& state, Request& request) {
    auto query = read_query(request);
    if (auto* refusal = std::get_if<Response>(&query)) co_return std::move(*refusal);
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const auto& q = std::get<RawLogQuery>(query);
    // Clamped as 64 bits and narrowed afterwards, so 4294967297 becomes the maximum instead of
    // wrapping to 1. A limit of 0 becomes 1.
    const std::uint32_t limit =
        !q.limit ? kDefaultLimit : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*q.limit, 1, kDefaultLimit));
    auto runtime = state.runtime;
    // The job refers to locals of this coroutine, so they must stay in place until it has
    // finished.
    auto rows = co_await run_blocking([&] {
        return store::list_raw_logs(*runtime->store, runtime->session_id, q.source, limit);
    });
    if (!rows.ok()) co_return internal_error(rows.error());
    nlohmann::json logs = nlohmann::json::array();
    std::size_t bytes = 0;
    for (const auto& row : *rows) {
        bytes += row.payload.size();
        // Stops at the first row that passes the budget, without trying smaller ones after it.
        // Payloads of 5, 2 and 3 MiB add up to 5, 7 and 10, so two rows are listed; a first row of
        // 9 MiB is listed alone.
        if (!logs.empty() && bytes > kListPayloadBudget) break;
        logs.push_back(store::raw_log_row_json(row));
    }
    nlohmann::json answer = {{"exportedAt", time::format_rfc3339_millis(time::now_utc())},
                             {"sessionId", runtime->session_id},
                             {"logs", std::move(logs)}};
    co_return json_response(answer);
}

Awaitable<Reply> replay_raw_log(ServerState& state, Request& request) {
    const std::string* id = request.param("id");
    if (id == nullptr) co_return query_refusal("missing path parameter `id`");
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto runtime = state.runtime;
    const std::string log_id = *id;
    auto row = co_await run_blocking([&] { return store::load_raw_log(*runtime->store, runtime->session_id, log_id); });
    if (!row.ok()) co_return internal_error(row.error());
    // Stays empty in three cases that share one 422 answer: no row was found, its payload is not
    // JSON, or replay_money_event gives no event for it.
    std::optional<runtime::MoneyEvent> event;
    if (*row) {
        // With exceptions turned off, broken JSON comes back as a discarded value, which has to be
        // checked before use.
        const auto payload = nlohmann::json::parse((*row)->payload, nullptr, false);
        if (!payload.is_discarded()) event = runtime::connectors::replay_money_event((*row)->source, payload);
    }
    if (!event) co_return api_error(422, "raw_event_not_replayable", std::string(kNotReplayable));
    // Copied before the event is moved into processing, because marking the row needs it
    // afterwards.
    const std::string external_id = event->external_id;
    // Named first: g++ 12 destroys a by-value argument built inside a co_await expression twice.
    auto processing = runtime::connectors::process_money_event(*runtime, std::move(*event),
                                                               runtime::events::AmountRefusal::answer);
    auto outcome = co_await std::move(processing);
    // A refused amount is answered as a bad request, so it must be told apart before the general
    // error check turns it into an internal error.
    if (!outcome.ok() && runtime::is_amount_refusal(outcome.error())) co_return bad_request_from_error(outcome.error());
    if (!outcome.ok()) co_return internal_error(outcome.error());
    // Comes after processing, so a failed replay leaves the row unmarked.
    auto marked = co_await run_blocking([&] {
        return store::mark_raw_log_normalized(*runtime->store, external_id, runtime->session_id, log_id);
    });
    if (!marked.ok()) co_return internal_error(marked.error());
    co_return json_response(*outcome);
}

}  // namespace korvanel::server::connector_routes
