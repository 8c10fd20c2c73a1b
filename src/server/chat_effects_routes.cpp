/*
 * Answers the dashboard's requests to view, save and preview the emote wall. Strict readers turn
 * each body into typed values and refuse unknown keys before the engine sees anything. Storing
 * settings and building the view go through run_blocking, whose jobs hold shared pointers so the
 * state outlives the wait. A save carries the revision it was edited from, and a conflict becomes
 * a 409. After a stored save the handler publishes the enabled flag first and then builds the same
 * view a read gives.
 */
#include "server/chat_effects_routes.h"

#include "alert_media/media.h"
#include "chat_effects/engine.h"
#include "chat_effects/feature.h"
#include "chat_effects/settings.h"
#include "core/json.h"
#include "runtime/app_runtime.h"
#include "alert_runtime/media_index.h"
#include "runtime/realtime.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/state.h"

namespace korvanel::server::chat_effects_routes {
namespace {

// Tells the streamer that another tab changed the settings and to reload before saving; it goes
// out with the 409 of put_emote_wall.
constexpr std::string_view kSettingsChanged = "Thiết lập đã đổi ở tab khác. Tải lại trước khi lưu.";

struct EmoteWallUpdate {
    std::uint64_t revision = 0;
    chat_effects::EmoteWallSettings settings;
};

// Both keys required, nothing else allowed, no key twice.
Result<EmoteWallUpdate> read_update(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto reader, JsonReader::open(doc, "EmoteWallUpdate"));
    reader.refuse_null();
    // Only an object's keys are checked: items() on an array yields indexes as keys, so [1] would
    // otherwise be refused for an unknown field `0`.
    if (reader.value().is_object()) {
        for (const auto& [key, _] : reader.value().items()) {
            if (key != "revision" && key != "settings")
                return Error("json_unknown_field",
                             "unknown field `" + key + "`, expected `revision` or `settings`");
        }
    }
    EmoteWallUpdate update;
    KV_TRY_STATUS(reader.required("revision", update.revision));
    KV_TRY(auto settings, reader.required_record("settings", "EmoteWallSettings"));
    KV_TRY(update.settings, chat_effects::read_settings(settings));
    KV_TRY_STATUS(reader.finish());
    return update;
}

// {"rule": EmoteWallRule}, nothing else.
Result<chat_effects::EmoteWallRule> read_preview(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto reader, JsonReader::open(doc, "EmoteWallPreview"));
    reader.refuse_null();
    if (reader.value().is_object()) {
        for (const auto& [key, _] : reader.value().items()) {
            if (key != "rule") return Error("json_unknown_field", "unknown field `" + key + "`, expected `rule`");
        }
    }
    KV_TRY(auto rule_reader, reader.required_record("rule", "EmoteWallRule"));
    KV_TRY(auto rule, chat_effects::read_rule(rule_reader));
    KV_TRY_STATUS(reader.finish());
    return rule;
}

// The engine's status with the alert media library and the connected
// overlays. Blocking: the media folders are scanned.
Result<Json> emote_wall_view(runtime::AppRuntime& rt) {
    const auto wall = chat_effects::emote_wall_of(rt);
    Json view = chat_effects::status_snapshot(*wall);
    // A failed sync fails the whole view although the status is already in hand; put_emote_wall
    // has its own answer for that case.
    KV_TRY(auto library, runtime::alerts::sync_portable_media_index(rt));
    view["media"] = alert_media::to_json(library);
    view["outputs"] = chat_effects::output_count(*wall);
    return view;
}

}  // namespace

Awaitable<Reply> get_emote_wall(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt] { return emote_wall_view(*rt); };
    auto view = co_await run_blocking(std::move(job));
    if (!view.ok()) co_return internal_error(view.error());
    co_return json_response(*view);
}

Awaitable<Reply> put_emote_wall(ServerState& state, Request& request) {
    // Only the refusal is used from this call; read_update parses request.body itself. The body is
    // judged before the guards, so a malformed one gets its shape refusal first.
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto update = read_update(request.body);
    if (!update.ok()) co_return json_shape_refusal(update.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto wall = chat_effects::emote_wall_of(*rt);
    auto save = [wall, u = std::move(*update)] {
        return chat_effects::update_settings(*wall, u.settings, u.revision);
    };
    auto saved = co_await run_blocking(std::move(save));
    if (!saved.ok()) {
        if (saved.error().code() == "settings_changed")
            co_return api_error(409, "settings_changed", std::string(kSettingsChanged));
        co_return bad_request_from_error(saved.error());
    }
    // Read back from the engine because the update was moved into the save job. Publishing comes
    // before the view is built, so a failed media scan cannot hold back news of a stored save.
    const bool enabled = chat_effects::wall_enabled(*wall);
    runtime::publish_emote_wall_updated(*rt, Json{{"enabled", enabled}});
    auto job = [rt] { return emote_wall_view(*rt); };
    auto view = co_await run_blocking(std::move(job));
    if (view.ok()) co_return json_response(*view);
    // The save is stored: answering an error here would send the dashboard
    // back with its old revision into a conflict. The view without the
    // media library still carries the new revision.
    Json minimal = chat_effects::status_snapshot(*wall);
    // Keeps the `outputs` field of the full view, which leaves `media` as the one field this
    // answer lacks.
    minimal["outputs"] = chat_effects::output_count(*wall);
    co_return json_response(minimal);
}

Awaitable<Reply> preview_emote_wall(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    // The rule comes from the body, with no revision and no save, so an edit can be tried on the
    // overlays before it is stored.
    auto rule = read_preview(request.body);
    if (!rule.ok()) co_return json_shape_refusal(rule.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // No input or output: the send on the effect channel never waits.
    auto sent = chat_effects::run_preview(*chat_effects::emote_wall_of(*state.runtime), *rule);
    if (!sent.ok()) co_return bad_request_from_error(sent.error());
    co_return json_response(Json{{"ok", true}});
}

}  // namespace korvanel::server::chat_effects_routes
