/*
 * Opens and authorises a VTube Studio session, exchanges requests and answers on it, and keeps the
 * model's state current. A request is sent and the socket is then read until the answer with its
 * id arrives; events that come in between update the session on the way. Requests on one session
 * must therefore run one after another, or one would discard the other's answer.
 * connect_and_authorize comes first, since it supplies the socket, the token and the starting
 * model state. The session object and an expression marker in the store carry what later calls
 * depend on.
 */
#include "throwing_sticker/vts/vts_session.h"

#include <cmath>
#include <numbers>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/watch.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/net/websocket_client.h"
#include "store/store.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/vts/vts_connection.h"

namespace korvanel::throwing_sticker::vts {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSessionTarget = "korvanel::throwing_sticker";
constexpr std::size_t kPeerDepth = 64;


// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) {
    // Writing through volatile keeps the compiler from dropping the zeros as stores nobody reads.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

// Gives null for a missing key and for a value that is not an object, so peer data can be probed
// without checks. The pointer leads into the object and is good only while that lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// A missing key and a value of another type look the same to the caller; number_member works
// likewise.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> number_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

bool true_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The first `count` characters of UTF-8 text (a broken sequence ends it).
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t i = 0, seen = 0;
    while (i < text.size() && seen < count) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 0xC3 shifted right by 5 is 6, so two bytes. A byte that
        // cannot lead a character counts as one.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        i += len;
        ++seen;
    }
    // A character cut off at the end can push i past the text.
    return text.substr(0, std::min(i, text.size()));
}

// Accepts whole numbers in either form: 50 and 50.0 give 50, while 50.5 gives none. Unsigned
// values above the signed range are refused rather than wrapped.
std::optional<std::int64_t> error_id_of(const Json& data) {
    const Json* v = member(data, "errorID");
    if (v == nullptr || !v->is_number()) return std::nullopt;
    if (v->is_number_integer()) {
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        return v->get<std::int64_t>();
    }
    const double d = v->get<double>();
    // The bounds lie just inside the 64-bit range, about 9.22e18, because converting a double
    // outside it is undefined.
    if (!std::isfinite(d) || std::floor(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// Sends one request and reads until its answer or the deadline. It takes every message off the
// socket, so nothing else may read from the session meanwhile. A timeout leaves the connection
// open; an answer that comes later is skipped by its id.
asio::awaitable<Result<Json>> call_until(VtsSession& session, std::string request_id, std::string_view message_type,
                                         Json data, SteadyTime deadline) {
    if (!session.socket) co_return Error::coded("vts_disconnected");
    const std::string text = envelope_text(request_id, message_type, data);
    auto sent = co_await session.socket->send(text);
    if (!sent.ok()) co_return Error::coded("vts_disconnected");
    std::string expected(message_type);
    // ItemListRequest becomes ItemListResponse; the 7 is the length of "Request".
    if (const auto at = expected.rfind("Request"); at != std::string::npos) expected.replace(at, 7, "Response");
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return Error::coded("vts_timeout");
        // The cast rounds down, so 0.4 ms left would become a wait of zero; the extra millisecond
        // prevents a busy loop.
        auto next = co_await session.socket->next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
        if (!next.ok()) co_return Error::coded("vts_disconnected");
        if (!*next) continue;  // the limit is checked above
        auto parsed = parse_json(**next, kPeerDepth);
        if (!parsed.ok()) co_return Error::coded("vts_invalid_response");
        const Json& answer = *parsed;
        // Events are taken out before the id check, which would otherwise throw them away as
        // answers to something else.
        if (handle_event(session, answer, std::chrono::steady_clock::now())) continue;
        const auto id = text_member(answer, "requestID");
        if (id != request_id) continue;  // a late answer to an abandoned request
        const auto type = text_member(answer, "messageType");
        const Json* payload = member(answer, "data");
        // Looked at once the id matches, so an error for an abandoned request cannot fail this
        // one. A missing error id ends as the general rejection.
        if (type == "APIError") {
            const auto error_id = payload ? error_id_of(*payload) : std::nullopt;
            log::warn(kSessionTarget, "Throwing Sticker VTS rejected request",
                      {{"operation", std::string(message_type)},
                       {"error_id", error_id ? std::to_string(*error_id) : std::string("null"), false}});
            co_return Error::coded(api_error_code(error_id));
        }
        if (type != expected) co_return Error::coded("vts_invalid_response");
        // An answer without data still succeeds, with null, so callers must check the shape of
        // what they get.
        co_return payload ? *payload : Json(nullptr);
    }
}

}  // namespace

VtsSession::VtsSession() = default;
VtsSession::~VtsSession() = default;
VtsSession::VtsSession(VtsSession&&) noexcept = default;
VtsSession& VtsSession::operator=(VtsSession&&) noexcept = default;

// Null data is sent as an empty object.
std::string envelope_text(std::string_view request_id, std::string_view message_type, const Json& data) {
    return write_sorted(Json{{"apiName", "VTubeStudioPublicAPI"},
                             {"apiVersion", "1.0"},
                             {"requestID", std::string(request_id)},
                             {"messageType", std::string(message_type)},
                             {"data", data.is_null() ? Json::object() : data}});
}

// Folds the peer's error numbers into the codes the rest of the program compares. None of them is
// retryable in vts_recovery, and unknown numbers count as a plain rejection.
std::string api_error_code(std::optional<std::int64_t> id) {
    if (!id) return "vts_request_rejected";
    switch (*id) {
        case 8: case 9: case 50: case 760: return "vts_permission_required";
        case 51: return "vts_permission_pending";
        case 753: case 800: case 903: case 1101: return "vts_menu_open";
        case 754: case 756: return "vts_scene_full";
        default: return "vts_request_rejected";
    }
}

// The caller picks the id, and the 24 hours amount to no time limit.
asio::awaitable<Result<Json>> call(VtsSession& session, std::string request_id, std::string_view message_type,
                                   Json data) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(24);
    auto answer = co_await call_until(session, std::move(request_id), message_type, std::move(data), deadline);
    co_return answer;
}

// A fresh id for each request is what lets call_until tell a late answer from the current one. The
// deadline is set before sending, so the time spent there counts too.
asio::awaitable<Result<Json>> await_response(VtsSession& session, std::string_view message_type, Json data,
                                             std::chrono::seconds limit) {
    std::string id = new_uuid_v4();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto answer = co_await call_until(session, std::move(id), message_type, std::move(data), deadline);
    co_return answer;
}

// Handles up to `limit` waiting messages and stops at the first quiet spell. The wait applies to
// each message, so 10 messages at 20 ms can take close to 200 ms. Late answers are read and
// dropped here as well.
asio::awaitable<Status> drain_events(VtsSession& session, std::size_t limit, std::chrono::milliseconds wait) {
    if (!session.socket) co_return Error::coded("vts_disconnected");
    for (std::size_t i = 0; i < limit; ++i) {
        auto next = co_await session.socket->next(wait);
        if (!next.ok()) co_return Error::coded("vts_disconnected");
        if (!*next) break;
        auto parsed = parse_json(**next, kPeerDepth);
        if (!parsed.ok()) co_return Error::coded("vts_invalid_response");
        (void)handle_event(session, *parsed, std::chrono::steady_clock::now());
    }
    co_return ok_status();
}

// ---- Model state ----------------------------------------------------------------

void apply_model_state(VtsSession& session, const Json& data) {
    std::string id;
    const Json* loaded = member(data, "modelLoaded");
    // An explicit false means no model and an empty id. If the field is missing, the id is still
    // taken but the model is not marked as loaded.
    const bool not_loaded = loaded != nullptr && loaded->is_boolean() && !loaded->get<bool>();
    if (!not_loaded) id = text_member(data, "modelID").value_or("");
    session.model_loaded = !not_loaded && loaded != nullptr && loaded->is_boolean();
    // Expression, parameter names, outline and name belong to one model, so they go when the id
    // changes. Events for the same model, such as moves, leave them alone.
    if (id != session.cache_model_id) {
        session.cache_model_id = id;
        session.active_expression.reset();
        session.parameter_names.clear();
        session.outline.reset();
        session.outline_at.reset();
        session.model_name.clear();
    }
    session.model_id = id;
    // Filled just once per model, as move events may come without a name.
    if (session.model_name.empty()) session.model_name = first_characters(text_member(data, "modelName").value_or(""), 128);
    if (const Json* position = member(data, "modelPosition")) {
        if (const auto r = number_member(*position, "rotation"); r && std::isfinite(*r)) {
            // Degrees to radians: 90 becomes about 1.571. Without a usable position the last
            // rotation stays.
            session.model_rotation = *r * std::numbers::pi / 180;
        }
    }
}

// Measures the model's box from its hull, along axes turned by its rotation r in radians. A
// missing field, a bad point or a result out of range gives no outline at all, so the caller can
// keep the previous one.
std::optional<VtsModelOutline> apply_model_outline(const Json& data, double r) {
    const Json* window = member(data, "windowSize");
    if (window == nullptr) return std::nullopt;
    const auto w = number_member(*window, "x"), h = number_member(*window, "y");
    if (!w || !h || *w < 64 || *w > 16384 || *h < 64 || *h > 16384) return std::nullopt;
    const Json* hull = member(data, "convexHull");
    if (hull == nullptr || !hull->is_array() || hull->size() < 3 || hull->size() > 1024) return std::nullopt;
    // Scales by the shorter side so that both axes share one unit. In a 1920 by 1080 window s is
    // 2160, and the corner (1, 1) becomes (0.889, -0.5), with y now pointing down.
    const double s = 2 * std::min(*w, *h);
    double lu = INFINITY, gu = -INFINITY, lv = INFINITY, gv = -INFINITY;
    for (const auto& point : *hull) {
        const auto x = number_member(point, "x"), y = number_member(point, "y");
        if (!x || !y) return std::nullopt;
        const double px = *x * *w / s, py = -*y * *h / s;
        // Coordinates along the turned axes, so the box fits the model itself and does not grow as
        // it tilts. The centre taken from it below is in these turned axes too.
        const double u = px * std::cos(r) + py * std::sin(r), v = py * std::cos(r) - px * std::sin(r);
        if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
        lu = std::min(lu, u), gu = std::max(gu, u), lv = std::min(lv, v), gv = std::max(gv, v);
    }
    const auto id = text_member(data, "modelID");
    if (!id) return std::nullopt;
    VtsModelOutline o;
    o.model_id = *id;
    o.model_name = first_characters(text_member(data, "modelName").value_or(""), 128);
    o.center_x = (lu + gu) / 2;
    o.center_y = (lv + gv) / 2;
    o.width = gu - lu;
    o.height = gv - lv;
    o.rotation = r;
    o.aspect = *w / *h;
    auto finite_small = [](double v) { return std::isfinite(v) && std::abs(v) < 10000; };
    if (o.model_id.empty() || o.model_id.size() > 128 || o.model_name.size() > 256) return std::nullopt;
    if (!finite_small(o.center_x) || !finite_small(o.center_y) || !finite_small(o.rotation)) return std::nullopt;
    // Written as a negated range so that NaN fails as well.
    if (!(o.height >= 0.001 && o.height <= 100 && o.width >= 0.001 && o.width <= 100)) return std::nullopt;
    // Stricter than the window check above: 64 by 16384 passes there but is refused here.
    if (!(o.aspect >= 0.05 && o.aspect <= 20)) return std::nullopt;
    return o;
}

// True means the message was an event and is used up, even when its content was ignored. False
// lets call_until go on to treat it as an answer.
bool handle_event(VtsSession& session, const Json& message, SteadyTime now) {
    const auto type = text_member(message, "messageType");
    if (!type) return false;
    static const Json empty = Json::object();
    const Json* data = member(message, "data");
    const Json& d = data ? *data : empty;
    if (*type == "ModelLoadedEvent" || *type == "ModelMovedEvent") {
        apply_model_state(session, d);
        return true;
    }
    if (*type == "ModelOutlineEvent") {
        // An outline can still arrive for a model that has just been replaced, or without an id;
        // it must not be stored for the current one.
        if (text_member(d, "modelID") != session.cache_model_id) return true;
        if (auto outline = apply_model_outline(d, session.model_rotation)) {
            // The same factors as in query_model_and_window, from the aspect alone: 16:9 gives
            // width 0.5625 and height 1, and an aspect of 0.5 gives width 1 and height 0.5.
            session.width_factor = std::min(1 / outline->aspect, 1.0);
            session.height_factor = std::min(outline->aspect, 1.0);
            session.outline = std::move(outline);
            session.outline_at = now;
        }
        return true;
    }
    return false;
}

// Refreshes the size factors and the model state, and tells whether a model is loaded. A 1920 by
// 1080 window gives height 1 and width 0.5625; a missing or zero size keeps the earlier factors.
asio::awaitable<Result<bool>> query_model_and_window(VtsSession& session) {
    Json none = Json::object();
    KV_CO_TRY(auto stats, co_await await_response(session, "StatisticsRequest", std::move(none), 3s));
    const auto w = number_member(stats, "windowWidth"), h = number_member(stats, "windowHeight");
    if (w && h && *w > 0 && *h > 0) {
        const double m = std::min(*w, *h);
        session.height_factor = m / *h;
        session.width_factor = m / *w;
    }
    Json again = Json::object();
    KV_CO_TRY(auto model, co_await await_response(session, "CurrentModelRequest", std::move(again), 3s));
    apply_model_state(session, model);
    co_return true_member(model, "modelLoaded");
}

Frame frame_of(const VtsModelOutline& o) {
    Frame f;
    f.model_id = o.model_id;
    f.name = o.model_name;
    f.center = {o.center_x, o.center_y};
    f.width = o.width;
    f.height = o.height;
    f.rotation = o.rotation;
    f.aspect = o.aspect;
    return f;
}

// ---- Connect and authorise ------------------------------------------------------

namespace {

// A token is granted to this name and developer, so asking for it and authenticating with it must
// send the same pair.
Json identity() { return Json{{"pluginName", std::string(kPluginName)}, {"pluginDeveloper", std::string(kPluginDeveloper)}}; }

// Takes the token already sealed and stores it as a JSON string. An empty string stands for no
// token and makes the next start ask again.
Status store_token_text(store::Store& store, std::string_view sealed) {
    return store::put_setting_text(store, kAuthTokenKey, write_sorted(Json(std::string(sealed))));
}

bool plain_ascii_token(const std::string& token) {
    if (token.empty() || token.size() > 64) return false;
    for (const unsigned char c : token) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Switches off an expression that an earlier session left on. It needs cache_model_id set, and a
// marker for another model is left until that model is the current one. The marker is emptied
// last, so a failed request leaves it for the next start.
asio::awaitable<Status> clean_up_expression(VtsSession& session, store::Store& store) {
    KV_CO_TRY(auto marker, read_expression_marker(store));
    if (!marker || marker->first.empty() || marker->first != session.cache_model_id) co_return ok_status();
    Json ask = Json{{"details", false}};
    KV_CO_TRY(auto states, co_await await_response(session, "ExpressionStateRequest", std::move(ask), 3s));
    bool active = false;
    if (const Json* list = member(states, "expressions"); list && list->is_array()) {
        for (const auto& e : *list) {
            if (text_member(e, "file") == marker->second && true_member(e, "active")) active = true;
        }
    }
    if (active) {
        Json off = Json{{"expressionFile", marker->second}, {"active", false}, {"fadeTime", 0.1}};
        KV_CO_TRY_STATUS(co_await await_response(session, "ExpressionActivationRequest", std::move(off), 3s));
    }
    co_return write_expression_marker(store, "", "");
}

// Runs the start in a fixed order: socket, token, authentication, image permission, model state,
// events. The token is handed out by reference so that the caller can wipe it on every way out.
asio::awaitable<Result<VtsSession>> authorize(ThrowingStickerSettings settings, ThrowingStickerState& state,
                                              std::string& token) {
    VtsSession session;
    session.store = &state.store();
    KV_CO_TRY(auto socket, co_await Connection::open(settings.vts_port, kMaxMessageBytes));
    session.socket = std::move(socket);

    KV_CO_TRY(auto stored, store::get_setting_text(state.store(), kAuthTokenKey));
    std::string sealed;
    if (stored) {
        // A value that is not a JSON text counts as no token: asking again
        // mends it, where refusing would need the streamer to clear it.
        auto parsed = parse_json(*stored, 4);
        if (parsed.ok() && parsed->is_string()) sealed = parsed->get<std::string>();
    }
    if (!sealed.empty()) {
        auto opened = runtime::connectors::decrypt_stored_token(state.sealing_key(), sealed);
        // A stored token that cannot be opened ends the start instead of prompting for a new one.
        if (!opened.ok()) co_return Error::coded("vts_token_unreadable");
        token = std::move(*opened);
    } else {
        set_output_state(state, "authorizing");
        Json ask = identity();
        auto answer = co_await await_response(session, "AuthenticationTokenRequest", std::move(ask), 300s);
        if (!answer.ok()) {
            // Renamed because a plain vts_timeout is retryable: with its own code, an unanswered
            // prompt is not repeated automatically.
            if (answer.error().code() == "vts_timeout") co_return Error::coded("vts_authorization_timeout");
            co_return answer.error();
        }
        if (auto t = text_member(*answer, "authenticationToken")) token = std::move(*t);
        if (answer->is_object()) {
            // The copy inside the parsed answer goes too.
            const auto raw = answer->find("authenticationToken");
            if (raw != answer->end() && raw->is_string()) wipe(raw->get_ref<std::string&>());
        }
        if (!plain_ascii_token(token)) co_return Error::coded("vts_permission_required");
        auto sealed_token = runtime::connectors::encrypt_stored_token(state.sealing_key(), token);
        if (!sealed_token.ok()) co_return sealed_token.error();
        // Sealed and saved before its first use, so a drop during authentication does not cost the
        // streamer another prompt.
        KV_CO_TRY_STATUS(store_token_text(state.store(), *sealed_token));
    }

    Json auth = identity();
    auth["authenticationToken"] = token;
    auto authenticated = co_await await_response(session, "AuthenticationRequest", std::move(auth), 5s);
    if (!authenticated.ok()) co_return authenticated.error();
    if (!true_member(*authenticated, "authenticated")) {
        // A clear refusal empties the stored token, so the next start asks for a new one. An error
        // answer, handled above, leaves it in place.
        KV_CO_TRY_STATUS(store_token_text(state.store(), ""));
        co_return Error::coded("vts_permission_required");
    }

    // Custom images are needed just when shared_obs is off. The prompt may stay open for 300
    // seconds, and its timeout and refusal get their own codes to set them apart from those of the
    // token.
    if (!settings.shared_obs) {
        set_output_state(state, "vts_image_permission");
        Json ask = Json{{"requestedPermission", "LoadCustomImagesAsItems"}};
        auto granted = co_await await_response(session, "PermissionRequest", std::move(ask), 300s);
        if (!granted.ok()) {
            const std::string& code = granted.error().code();
            if (code == "vts_timeout") co_return Error::coded("vts_image_permission_timeout");
            if (code == "vts_permission_required") co_return Error::coded("vts_image_permission_required");
            co_return granted.error();
        }
        bool ok = false;
        if (const Json* list = member(*granted, "permissions"); list && list->is_array()) {
            for (const auto& p : *list) {
                if (text_member(p, "name") == "LoadCustomImagesAsItems" && true_member(p, "granted")) ok = true;
            }
        }
        if (!ok) co_return Error::coded("vts_image_permission_required");
    }

    Json none = Json::object();
    KV_CO_TRY(auto model, co_await await_response(session, "CurrentModelRequest", std::move(none), 3s));
    // Set by hand first, because the clean-up compares the marker with it. If the model is loaded,
    // apply_model_state then sees an unchanged id and fills in the rest.
    session.cache_model_id = text_member(model, "modelID").value_or("");
    KV_CO_TRY_STATUS(co_await clean_up_expression(session, state.store()));
    apply_model_state(session, model);

    if (settings.vts_auto_follow) {
        bool all = true;
        for (const char* event : {"ModelLoadedEvent", "ModelMovedEvent", "ModelOutlineEvent"}) {
            Json config = std::string_view(event) == "ModelOutlineEvent" ? Json{{"draw", false}} : Json::object();
            Json ask = Json{{"eventName", event}, {"subscribe", true}, {"config", std::move(config)}};
            auto subscribed = co_await await_response(session, "EventSubscriptionRequest", std::move(ask), 3s);
            // The first failed subscription stops the others but not the start: the session is
            // returned with events_subscribed false.
            if (!subscribed.ok()) {
                all = false;
                break;
            }
        }
        session.events_subscribed = all;
    }
    co_return session;
}

}  // namespace

// Owns the plain token for the whole start. The wiper is declared after it, so it runs while the
// string still exists, on success, error or exception.
asio::awaitable<Result<VtsSession>> connect_and_authorize(ThrowingStickerSettings settings, ThrowingStickerState& state) {
    std::string token;
    struct Wiper {
        std::string& t;
        ~Wiper() { wipe(t); }
    } wiper{token};
    auto session = co_await authorize(std::move(settings), state, token);
    co_return session;
}

// ---- The expression marker --------------------------------------------------------

Result<std::optional<std::pair<std::string, std::string>>> read_expression_marker(store::Store& store) {
    // The marker is a JSON array of model id and file. An absent or null setting gives none, but a
    // cleared marker comes back as two empty strings, which is why clean_up_expression tests for
    // an empty id.
    KV_TRY(auto text, store::get_setting_text(store, kExpressionMarkerKey));
    if (!text) return std::optional<std::pair<std::string, std::string>>{};
    auto parsed = parse_json(*text, 4);
    if (parsed.ok() && parsed->is_null()) return std::optional<std::pair<std::string, std::string>>{};
    if (!parsed.ok() || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() ||
        !(*parsed)[1].is_string()) {
        // An unreadable marker would end every session start for good, and
        // only a working session could replace it: it counts as none and is
        // overwritten at the next activation.
        log::warn(kSessionTarget, "Throwing Sticker VTS expression marker unreadable; ignored");
        return std::optional<std::pair<std::string, std::string>>{};
    }
    return std::optional<std::pair<std::string, std::string>>{
        std::pair{(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>()}};
}

// Two empty strings clear the marker; the setting itself stays in the store.
Status write_expression_marker(store::Store& store, std::string_view model_id, std::string_view file) {
    return store::put_setting_text(store, kExpressionMarkerKey,
                                   write_sorted(Json::array({std::string(model_id), std::string(file)})));
}

}  // namespace korvanel::throwing_sticker::vts
