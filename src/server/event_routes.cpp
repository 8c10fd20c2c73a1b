/*
 * Carries out timer orders and records donations typed in by hand. Both handlers take a request
 * through the same steps: the body reader, a second parse that notices repeated keys, a record
 * reader, the route guards, the value checks, and then one job on the blocking pool. The job does
 * its store work under a RealtimeHold and returns the held wake-ups beside its result; the handler
 * sends them after the await, before it looks at success or failure. A typed amount is first
 * rewritten as plain decimal text, and that text is what gets parsed, checked and stored. Nothing
 * is kept here between requests.
 */
#include "server/event_routes.h"

#include <array>

#include "core/decimal.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "engine_records/event_seconds.h"
#include "engine_records/timer_state.h"
#include "runtime/app_runtime.h"
#include "runtime/events.h"
#include "runtime/realtime.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "runtime/request_limits.h"
#include "server/refusals.h"
#include "server/state.h"
#include "store/timer_transactions.h"

namespace korvanel::server::event_routes {

namespace {

// Matched exactly and with case against the path, so "Start" is refused. The matched name is
// passed on unchanged to apply_timer_action, which must know it too.
constexpr std::array<std::string_view, 5> kTimerActions = {"start", "resume", "pause", "reset", "adjust"};

// The server's JSON reader keeps the last of repeated keys; the records
// refuse them, so the body is read once more with its duplicates noted.
// Called only after read_json_body accepted the body.
std::variant<JsonDocument, Response> reparse(const Request& request) {
    auto document = parse_json_document(request.body);
    if (!document.ok()) return refusal_text_response(400, refusals::kNotJson, document.error().message());
    return std::move(*document);
}

// Blanks inside an amount as people type them: space, no-break space,
// narrow no-break space.
std::string without_blanks(std::string_view text) {
    // Each blank is matched as a whole UTF-8 sequence of one, two or three bytes, which is why the
    // loop header has no increment. Other bytes are copied singly, leaving foreign characters
    // intact for the caller to refuse.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
        } else if (text.substr(i, 2) == "\xC2\xA0") {
            i += 2;
        } else if (text.substr(i, 3) == "\xE2\x80\xAF") {
            i += 3;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::string strip_leading_zeros(std::string text) {
    // Text made only of zeros becomes empty and "0.5" becomes ".5"; normalize_manual_amount
    // repairs both, so use this only where that follows.
    const auto first = text.find_first_not_of('0');
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
}

// The decimal separator's position, or npos when every separator groups.
std::size_t decimal_separator(const std::string& text) {
    const auto point = text.rfind('.');
    const auto comma = text.rfind(',');
    // With both kinds present the later one is decimal: in "1.234,56" the point is at 1 and the
    // comma at 5, so 5 is returned.
    if (point != std::string::npos && comma != std::string::npos) return std::max(point, comma);
    const auto last = point != std::string::npos ? point : comma;
    if (last == std::string::npos) return last;
    // With one kind, the digits behind its last occurrence decide. "12,50" has 5 - 2 - 1 = 2, so
    // the comma is decimal; "1,000" has 5 - 1 - 1 = 3, so it groups. Text without separators has
    // already returned, which keeps this subtraction from working on npos.
    const std::size_t after = text.size() - last - 1;
    return after == 1 || after == 2 ? last : std::string::npos;
}


}  // namespace

// Settles only the JSON shape. A field that was not sent stays empty and reaches
// apply_timer_action that way; whether an action needs seconds is not decided here.
Result<TimerBody> read_timer_body(const JsonDocument& document) {
    TimerBody body;
    KV_TRY(auto reader, JsonReader::open(document, "TimerBody"));
    KV_TRY_STATUS(reader.optional("seconds", body.seconds));
    KV_TRY_STATUS(reader.optional("reason", body.reason));
    KV_TRY_STATUS(reader.finish());
    return body;
}

// Checks presence and type, not sense: an empty amount string passes here and is refused later by
// normalize_manual_amount.
Result<ManualMoney> read_manual_money(const JsonDocument& document) {
    ManualMoney body;
    KV_TRY(auto reader, JsonReader::open(document, "ManualMoney"));
    KV_TRY_STATUS(reader.required("amount", body.amount));
    KV_TRY_STATUS(reader.required("currency", body.currency));
    KV_TRY_STATUS(reader.finish());
    return body;
}

std::optional<std::string> normalize_manual_amount(std::string_view amount, std::string_view currency) {
    const std::string text = without_blanks(text::trim_unicode(amount));
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        // Only ASCII digits and the two separators survive, so "-5" and "1e3" are no amounts and
        // no sign can reach the parser.
        if (!(c >= '0' && c <= '9') && c != ',' && c != '.') return std::nullopt;
    }
    std::string upper(currency);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // VND amounts are whole, so separators are simply dropped: "50.000" gives "50000", and "1,5"
    // gives "15".
    if (upper == "VND") {
        std::string digits;
        for (const char c : text) {
            if (c >= '0' && c <= '9') digits.push_back(c);
        }
        if (digits.empty()) return std::nullopt;
        digits = strip_leading_zeros(std::move(digits));
        return digits.empty() ? "0" : digits;
    }
    // For "1.234,56" the separator is at 5: the point at 1 is skipped, the comma becomes a point,
    // and the result is "1234.56". When the position is npos no index equals it and every
    // separator is skipped.
    const std::size_t separator = decimal_separator(text);
    std::string rebuilt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == separator) rebuilt.push_back('.');
        else if (text[i] >= '0' && text[i] <= '9') rebuilt.push_back(text[i]);
    }
    rebuilt = strip_leading_zeros(std::move(rebuilt));
    if (rebuilt.empty()) return "0";
    // "0,50" has become ".50" by now; the zero is put back, and the trimming below makes it "0.5".
    if (rebuilt.front() == '.') rebuilt.insert(rebuilt.begin(), '0');
    // Zeros may be trimmed only behind a point, or "100" would shrink to "1". The point also stops
    // the loop: "12.00" goes to "12." and then to "12".
    if (rebuilt.find('.') != std::string::npos) {
        while (rebuilt.back() == '0') rebuilt.pop_back();
        if (rebuilt.back() == '.') rebuilt.pop_back();
    }
    return rebuilt.empty() ? "0" : rebuilt;
}

Awaitable<Reply> timer_action(ServerState& state, Request& request) {
    TimerBody body;
    auto read = read_json_body(request, JsonBodyOptions{.optional = true});
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    // Without a body both fields stay empty, so an action can be posted bare.
    if (std::get<0>(read).has_value()) {
        auto document = reparse(request);
        if (auto* refusal = std::get_if<Response>(&document)) co_return std::move(*refusal);
        auto parsed = read_timer_body(std::get<JsonDocument>(document));
        if (!parsed.ok()) co_return json_shape_refusal(parsed.error().message());
        body = std::move(*parsed);
    }
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const std::string* action = request.param("action");
    if (action == nullptr ||
        std::find(kTimerActions.begin(), kTimerActions.end(), *action) == kTimerActions.end()) {
        co_return bad_request(refusals::kTimerAction);
    }
    // The limit counts bytes, so accented letters use up more than one each.
    if (body.reason && body.reason->size() > runtime::request_limits::kReasonBytes) co_return bad_request(refusals::kReasonTooLong);

    // The variable shares its name with the namespace. `runtime::` still means the namespace,
    // because a name before :: is never looked up as a variable.
    auto runtime = state.runtime;
    auto job = [runtime, name = *action, body] {
        // The state goes out at the place its transaction took, behind the
        // donations recorded before it, woken from the io worker that answers.
        runtime::RealtimeHold hold;
        auto apply = [&](const store::InOrder& in_order) {
            return store::timer_transactions::apply_timer_action(*runtime->store, runtime->session_id, name,
                                                                  body.seconds, body.reason, in_order);
        };
        auto publish = [&](const runtime::TimerState& applied) { runtime::publish_timer_state(*runtime, applied); };
        auto applied = runtime::publish_in_turn(runtime->realtime, apply, publish);
        return std::make_pair(std::move(applied), hold.release());
    };
    auto [applied, held] = co_await run_blocking(std::move(job));
    // Sent before the result is judged, so the failure returns below cannot drop what the job held
    // back.
    held.send();
    if (!applied.ok()) {
        // Only a refusal of the order itself is the streamer's to read; a
        // storage or lock failure is ours.
        if (store::timer_transactions::is_timer_action_refusal(applied.error())) {
            co_return bad_request_from_error(applied.error());
        }
        co_return internal_error(applied.error());
    }
    co_return json_response(runtime::to_json(*applied));
}

Awaitable<Reply> add_manual_money(ServerState& state, Request& request) {
    auto read = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    auto document = reparse(request);
    if (auto* refusal = std::get_if<Response>(&document)) co_return std::move(*refusal);
    auto parsed = read_manual_money(std::get<JsonDocument>(document));
    if (!parsed.ok()) co_return json_shape_refusal(parsed.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const ManualMoney& body = *parsed;

    std::string currency = text::trim_unicode(body.currency);
    for (char& c : currency) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // The size counts bytes, and "€" is three bytes in UTF-8, so the letter test is needed as
    // well. No list of currencies is consulted here.
    const bool letters = currency.size() == 3 &&
                         std::all_of(currency.begin(), currency.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!letters || body.amount.size() > runtime::request_limits::kAmountBytes) co_return bad_request(refusals::kManualInvalid);
    const auto normalized = normalize_manual_amount(body.amount, currency);
    if (!normalized) co_return bad_request(refusals::kAmountInvalid);
    const auto value = parse_amount(*normalized);
    // An amount refusal carries its own message for the user; any other parse failure shares the
    // answer for zero and negative values. The ok() test must stay in front, since value holds
    // nothing after a failure.
    if (!value.ok() && runtime::is_amount_refusal(value.error())) co_return bad_request_from_error(value.error());
    if (!value.ok() || value->is_negative() || value->is_zero()) co_return bad_request(refusals::kAmountPositive);

    runtime::MoneyEvent event;
    event.type = runtime::MoneyEventType::donation;
    event.source = "manual";
    // A fresh id for each request, so two equal donations typed one after the other remain two
    // events.
    event.external_id = "manual:" + new_uuid_v4();
    event.original_money = runtime::OriginalMoney{*normalized, currency};
    event.quantity = 1;
    event.allow_zero_amount = false;
    event.occurred_at = time::now_utc_precise();
    // Keeps the amount as typed beside its rewritten form, for example "1.234,50" and "1234.5", so
    // a misread separator can be traced.
    event.raw = Json{{"origin", "manual_money"},
                     {"amount", body.amount},
                     {"currency", currency},
                     {"normalizedAmount", *normalized}};

    auto runtime = state.runtime;
    auto job = [runtime, event = std::move(event)]() mutable {
        // The sessions are woken from the io worker that answers, not from
        // the request pool the store's next transaction waits for.
        runtime::RealtimeHold hold;
        auto outcome =
            runtime::events::process_money_event(*runtime, std::move(event), runtime::events::AmountRefusal::answer);
        return std::make_pair(std::move(outcome), hold.release());
    };
    auto [outcome, held] = co_await run_blocking(std::move(job));
    held.send();
    // Processing can still refuse an amount that parsed well above. AmountRefusal::answer is
    // passed so that this comes back as an error to be told to the user, apart from internal
    // failures.
    if (!outcome.ok() && runtime::is_amount_refusal(outcome.error())) co_return bad_request_from_error(outcome.error());
    if (!outcome.ok()) co_return internal_error(outcome.error());
    co_return json_response(runtime::to_json(*outcome), 201);
}

}  // namespace korvanel::server::event_routes
