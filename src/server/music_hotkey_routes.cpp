// The skip hotkey's routes: its state for the dashboard (polled every two
// seconds) and the dashboard's recording of a new key combination, during
// which the hotkey thread stops watching the keys.
#include <utility>

#include "core/async/mutex.h"
#include "core/json.h"
#include "donation_music/hotkey.h"
#include "music_runtime/music_state.h"
#include "runtime/app_runtime.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/state.h"

namespace korvanel::server::music_hotkey_routes {

Awaitable<Reply> get_hotkey(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const auto music = runtime::music::music_of(*state.runtime);
    const auto status = donation_music::hotkey::hotkey_status(*music->hotkey);
    nlohmann::ordered_json body;
    body["state"] = status.state;
    body["binding"] = status.binding;
    Response response;
    response.body = body.dump();
    response.set_header("content-type", "application/json");
    co_return response;
}

Awaitable<Reply> post_capture(ServerState& state, Request& request) {
    auto read = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    const nlohmann::json& body = *std::get<0>(read);
    // Exactly one key: a body the dashboard did not mean is refused whole.
    if (!body.is_object()) co_return json_shape_refusal("invalid type: expected an object with the field `active`");
    for (const auto& [key, value] : body.items()) {
        if (key != "active") co_return json_shape_refusal("unknown field `" + key + "`, expected `active`");
    }
    if (!body.contains("active")) co_return json_shape_refusal("missing field `active`");
    if (!body["active"].is_boolean()) co_return json_shape_refusal("active: invalid type, expected a boolean");
    const bool active = body["active"].get<bool>();
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const auto music = runtime::music::music_of(*state.runtime);
    auto handle = music->hotkey;
    // A capture and a settings save never interleave: the save applies its
    // binding to the same thread under this lock.
    const auto lock = music->settings_lock;
    async::AsyncMutex::Guard held;
    if (lock) {
        auto taken = co_await lock->lock();
        held = std::move(taken);
    }
    // Waits up to two seconds for the thread's answer: off the io threads.
    auto job = [handle, active] { return donation_music::hotkey::begin_capture(*handle, active); };
    const auto begun = co_await run_blocking(std::move(job));
    if (!begun.ok()) co_return bad_request_from_error(begun.error());
    co_return json_response(nlohmann::json{{"ok", true}});
}

}  // namespace korvanel::server::music_hotkey_routes
