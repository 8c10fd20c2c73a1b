// The preview lives in one in-memory slot of the server state, behind its
// own mutex. The mutex is a plain one and is held only for the lease test,
// the slot update, the throwing sticker's status read and the publication,
// none of which waits, so no coroutine ever holds it across a suspension;
// holding it through the publication keeps "obs.preview" events in the order
// the slot changed.
#include "core/ids.h"
#include "server/obs_routes.h"

#include <chrono>

#include "core/json.h"
#include "obs_layout/obs_layout.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "server/blocking.h"
#include "server/state.h"
#include "store/obs_layout_settings.h"
#include "throwing_sticker/feature.h"
#include "throwing_sticker/status.h"

namespace korvanel::server::obs_routes {

namespace {

// The preview slot among the server state's slots.
constexpr std::size_t kPreviewSlot = 0;

constexpr std::string_view kLayoutConflict = "B\xE1\xBB\x91 c\xE1\xBB\xA5" "c \xC4\x91\xC3\xA3 \xC4\x91\xE1\xBB\x95i \xE1\xBB\x9F c\xE1\xBB\xAD" "a s\xE1\xBB\x95 kh\xC3\xA1" "c. T\xE1\xBA\xA3i l\xE1\xBA\xA1i b\xE1\xBB\x91 c\xE1\xBB\xA5" "c tr\xC6\xB0\xE1\xBB\x9B" "c khi s\xE1\xBB\xAD" "a.";
constexpr std::string_view kPreviewBusy = "C\xE1\xBB\xAD" "a s\xE1\xBB\x95 kh\xC3\xA1" "c \xC4\x91" "ang c\xC4\x83n OBS. H\xC3\xA3y k\xE1\xBA\xBFt th\xC3\xBA" "c \xE1\xBB\x9F c\xE1\xBB\xAD" "a s\xE1\xBB\x95 \xC4\x91\xC3\xB3 tr\xC6\xB0\xE1\xBB\x9B" "c.";

// The preview request's own refusals; the layout's are the validation's.
constexpr std::string_view kOwnerInvalid = "obs_preview_owner_invalid";
constexpr std::string_view kSelectedInvalid = "obs_preview_layer_invalid";

// A layout refused by the validation keeps the validation's own code, so a
// page can say which rule it broke in its own language; the message stays
// the program's sentence.
ApiError refused_layout(const Error& error) { return api_error(400, error.code(), error.message()); }

Response record_response(std::string text) {
    Response response = text_response(200, std::move(text));
    response.set_header("content-type", "application/json");
    return response;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct PreviewRequest {
    std::string owner;
    std::optional<obs_layout::Layout> layout;
    std::optional<std::string> selected;
};

// Strict like the layout: undeclared and repeated keys refuse the body; null
// layout or selected is the same as absent.
Result<PreviewRequest> read_preview_request(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    if (!doc.value.is_object()) {
        return Error("json_wrong_type", "invalid type: " + std::string(json_type_name(doc.value)) +
                                            ", expected struct LayoutPreviewRequest");
    }
    for (const auto& [key, value] : doc.value.items()) {
        if (key != "owner" && key != "layout" && key != "selected") {
            return Error("json_unknown_field", "unknown field `" + key + "`");
        }
    }
    KV_TRY(auto r, JsonReader::open(doc, "LayoutPreviewRequest"));
    PreviewRequest out;
    KV_TRY_STATUS(r.required("owner", out.owner));
    const Json* layout = nullptr;
    Json layout_value;
    KV_TRY_STATUS(r.optional("layout", layout_value));
    if (!layout_value.is_null()) layout = &layout_value;
    KV_TRY_STATUS(r.optional("selected", out.selected));
    if (layout != nullptr) {
        auto read = obs_layout::read_layout_value(*layout);
        if (!read.ok()) return Error(read.error().code(), "layout: " + read.error().message());
        out.layout = std::move(*read);
    }
    // Keys given twice inside the layout are seen only in the text form.
    for (const auto& d : doc.duplicates) {
        if (d.object_pointer.starts_with("/layout")) return Error("json_duplicate_field", "layout: duplicate field `" + d.key + "`");
    }
    return out;
}

Json member_or_null(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() ? *it : Json(nullptr);
}

// The avatar region the throwing-sticker source is aligned to, copied from
// its settings as they stand.
Json throwing_region(runtime::AppRuntime& rt) {
    Json settings;
    if (const auto sticker = throwing_sticker::throwing_sticker_of(rt)) {
        const Json status = throwing_sticker::status_json(*sticker);
        settings = member_or_null(status, "settings");
    }
    if (!settings.is_object()) settings = nullptr;
    return Json{{"software", member_or_null(settings, "software")},
                {"point", member_or_null(settings, "obsTarget")},
                {"width", member_or_null(settings, "portraitWidth")},
                {"height", member_or_null(settings, "portraitHeight")}};
}

}  // namespace

Awaitable<Reply> get_layout(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt] { return store::features::load_obs_layout(*rt->store); };
    auto loaded = co_await run_blocking(std::move(job));
    if (!loaded.ok()) co_return internal_error(loaded.error());
    co_return record_response(obs_layout::to_text(*loaded));
}

Awaitable<Reply> put_layout(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto layout = obs_layout::read_layout(std::string_view(request.body));
    if (!layout.ok()) co_return json_shape_refusal(layout.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (auto valid = obs_layout::validate_layout(*layout); !valid.ok()) co_return refused_layout(valid.error());
    auto rt = state.runtime;
    auto job = [rt, l = *layout] { return store::features::save_obs_layout(*rt->store, l); };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved.ok()) co_return internal_error(saved.error());
    if (saved->outcome == store::features::ObsLayoutSave::Outcome::conflict) {
        co_return api_error(409, "obs_layout_conflict", std::string(kLayoutConflict));
    }
    runtime::publish_obs_layout(*rt, obs_layout::to_json(saved->layout));
    co_return record_response(obs_layout::to_text(saved->layout));
}

Awaitable<Reply> get_preview(ServerState& state, Request& request) {
    Json answer;
    {
        StateSlot& slot = *state.slots[kPreviewSlot];
        std::lock_guard lock(slot.mutex);
        const Json& v = slot.value;
        const std::int64_t expires = v.is_object() ? v.value("expiresAt", std::int64_t{0}) : 0;
        if (now_ms() < expires) answer = member_or_null(v, "payload");
    }
    co_return json_response(answer);
}

Awaitable<Reply> preview_source(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto read = read_preview_request(request.body);
    if (!read.ok()) co_return json_shape_refusal(read.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    PreviewRequest preview = std::move(*read);
    if (!is_uuid_text(preview.owner)) co_return api_error(400, std::string(kOwnerInvalid), "Invalid preview owner");
    if (preview.layout) {
        if (auto valid = obs_layout::validate_layout(*preview.layout); !valid.ok()) co_return refused_layout(valid.error());
        preview.layout = obs_layout::upgrade_layout(std::move(*preview.layout));
    }
    if (preview.selected && !obs_layout::is_source_id(*preview.selected)) {
        co_return api_error(400, std::string(kSelectedInvalid), "Invalid layer");
    }
    runtime::AppRuntime& rt = *state.runtime;

    Json payload;
    {
        StateSlot& slot = *state.slots[kPreviewSlot];
        std::lock_guard lock(slot.mutex);
        Json& v = slot.value;
        const std::int64_t now = now_ms();
        const std::int64_t expires = v.is_object() ? v.value("expiresAt", std::int64_t{0}) : 0;
        const std::string owner = v.is_object() ? v.value("owner", std::string()) : std::string();
        if (now < expires && owner != preview.owner) {
            co_return api_error(409, "obs_preview_busy", std::string(kPreviewBusy));
        }
        const std::int64_t new_expires = preview.layout ? now + kPreviewLeaseMs : 0;
        if (preview.layout) {
            const bool throwing = preview.selected && *preview.selected == "throwing-sticker";
            payload = Json{{"expiresAt", new_expires},
                           {"layout", obs_layout::to_json(*preview.layout)},
                           {"selected", preview.selected ? Json(*preview.selected) : Json(nullptr)},
                           {"throwingRegion", throwing ? throwing_region(rt) : Json(nullptr)}};
        }
        v = Json{{"owner", preview.owner}, {"expiresAt", new_expires}, {"payload", payload}};
        runtime::publish_obs_preview(rt, payload);
    }
    co_return json_response(payload);
}

}  // namespace korvanel::server::obs_routes
