/*
 * Reads and writes one stored language setting and answers requests with {"language": L}. A read
 * falls back to "vi" when there is no runtime, no store, a failed read or nothing stored. A write
 * passes the shape checks, then the route guards, then the store in a blocking job, and the new
 * language is published only once the store call has succeeded.
 */
#include "server/language_routes.h"

#include "core/json.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/state.h"
#include "store/store.h"

namespace korvanel::server::language_routes {

namespace {

// A Selection is exactly {"language": "vi" | "en"}; the parsed value keeps
// only the last of a repeated key, so the document says whether one was.
std::optional<std::string> read_selection(const JsonDocument& document, std::string& why) {
    const nlohmann::json& body = document.value;
    // {"language": "vi", "language": "en"} would otherwise pass as plain "en", because the parsed
    // value no longer shows the first entry.
    if (document.has_duplicate("", "language")) {
        why = "duplicate field `language`";
        return std::nullopt;
    }
    if (!body.is_object()) {
        why = "invalid type: expected struct Selection";
        return std::nullopt;
    }
    for (const auto& [key, value] : body.items()) {
        if (key != "language") {
            why = "unknown field `" + key + "`, expected `language`";
            return std::nullopt;
        }
    }
    const auto it = body.find("language");
    // The loop has already turned away other keys, so the only object that gets this answer is the
    // empty one, {}.
    if (it == body.end()) {
        why = "missing field `language`";
        return std::nullopt;
    }
    // The match is exact, so "EN" is refused. The type is tested first, and a number or null gets
    // the same message as a wrong string.
    if (!it->is_string() || (*it != "vi" && *it != "en")) {
        why = "language: unknown variant, expected `vi` or `en`";
        return std::nullopt;
    }
    return it->get<std::string>();
}

nlohmann::json selection(std::string_view language) { return nlohmann::json{{"language", language}}; }

}  // namespace

std::string current_ui_language(runtime::AppRuntime* runtime) {
    if (runtime == nullptr || !runtime->store) return "vi";
    // A stored value that is not a known language reads as the default.
    auto stored = store::get_ui_language(*runtime->store);
    // Two layers: the outer result says whether the read worked, the inner optional whether a
    // value was there. Both must hold before the double dereference.
    if (!stored.ok() || !stored->has_value()) return "vi";
    return **stored;
}

nlohmann::json load_ui_language(runtime::AppRuntime* runtime) {
    return nlohmann::json{{"type", "ui.language"}, {"payload", selection(current_ui_language(runtime))}};
}

Awaitable<Reply> get_language(ServerState& state, Request& request) {
    auto runtime = state.runtime;
    auto job = [runtime] { return current_ui_language(runtime.get()); };
    const std::string language = co_await run_blocking(std::move(job));
    co_return json_response(selection(language));
}

Awaitable<Reply> put_language(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto document = parse_json_document(request.body);
    if (!document.ok()) co_return json_shape_refusal(document.error().message());
    std::string why;
    const auto language = read_selection(*document, why);
    if (!language) co_return json_shape_refusal(why);
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto runtime = state.runtime;
    auto job = [runtime, language = *language] { return store::put_ui_language(*runtime->store, language); };
    auto stored = co_await run_blocking(std::move(job));
    if (!stored.ok()) co_return internal_error(stored.error());
    // Published after the store call succeeded, so listeners are not told of a language that was
    // not saved.
    runtime::publish_language(*runtime, selection(*language));
    co_return json_response(selection(*language));
}

}  // namespace korvanel::server::language_routes
