#include "throwing_sticker/warudo/bridge_client.h"

#include <algorithm>
#include <cmath>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/time.h"
#include "core/net/websocket_client.h"
#include "runtime/connectors/sealed.h"
#include "store/store.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/paid/paid_throws.h"

namespace korvanel::throwing_sticker::warudo {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Defined here, after websocket_client.h is included, so the type behind client.socket is complete
// where the members are moved or destroyed.
WarudoClient::WarudoClient() = default;
WarudoClient::~WarudoClient() = default;
WarudoClient::WarudoClient(WarudoClient&&) noexcept = default;
WarudoClient& WarudoClient::operator=(WarudoClient&&) noexcept = default;

namespace {

// Nesting depth handed to parse_json, both for messages from the bridge and for mesh media.
constexpr std::size_t kBridgePeerDepth = 128;
// A longer model list fails the whole status with a protocol error, while the two limits below
// only cut the surplus off.
constexpr std::size_t kMaxModels = 32;
constexpr std::size_t kMaxExpressions = 128;
constexpr std::size_t kMaxCachedMedia = 32;


// The writes go through a volatile pointer so the compiler may not drop them as dead stores. The
// zeroing has to come before clear(), which sets the size that bounds the loop to 0.
void bridge_wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

// Milliseconds rounded to the microsecond.
double ms_since(Clock::time_point start) {
    // Example: 0.0012345678 s becomes 1234.5678 microseconds, is rounded to 1235 and returned as
    // 1.235 ms.
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return std::round(std::max(0.0, s) * 1'000'000) / 1000;
}

// JSON has no NaN or infinity, so such a value goes out as null.
Json bridge_number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Gives nullptr for a value that is not an object as well as for a missing key, so callers can
// look into unchecked replies. The pointer leads into `object` and holds only while that value
// lives unchanged.
const Json* bridge_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// Strict on the type: a missing key, 1 or "true" all count as false.
bool is_true(const Json& object, std::string_view key) {
    const Json* v = bridge_member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A missing key and a value of another type both give nothing, so comparing the result with an
// expected word fails for either.
std::optional<std::string> text_of(const Json& object, std::string_view key) {
    const Json* v = bridge_member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// An integer sent without a fraction.
std::optional<std::int64_t> bridge_integer_of(const Json& object, std::string_view key) {
    const Json* v = bridge_member(object, key);
    if (!v) return std::nullopt;
    // Unsigned values are tested first because is_number_integer() is true for them too, and
    // reading one above INT64_MAX as signed would turn it negative. A value such as 3.0 is a
    // floating number and gives nothing.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// The only protocol number accepted, asked for in the hello and in each reply that claims success.
bool protocol_one(const Json& message) {
    const auto p = bridge_integer_of(message, "protocol");
    return p && *p == 1;
}

// 64 digits are 32 bytes, the length pairing_key generates. Upper and lower case both pass.
bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A throw is stale once the counter it was stamped with has moved on: the chat generation for a
// chat throw, the epoch of its trigger kind for a paid one. A request with neither mark is never
// stale.
bool stale(const StateData& data, const ThrowRequest& request) {
    if (request.chat_mark && *request.chat_mark != data.chat_generation) return true;
    if (request.paid_origin) {
        const auto& origin = *request.paid_origin;
        // kind is used as an index on the next line, so one outside the array counts as stale
        // instead of being read.
        if (origin.kind >= data.trigger_epochs.size()) return true;
        if (origin.generation != data.trigger_epochs[origin.kind]) return true;
    }
    return false;
}

// A UTF-8 text without control characters (below 32, 127 to 159).
bool clean_text(const std::string& text) {
    // Goes byte by byte. The bytes of a multi-byte character are all 0x80 or above, so the test
    // for low values cannot hit one by mistake.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) return false;
        // U+0080..U+009F is 0xC2 0x80..0x9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            // The second byte matters only after 0xC2. After another lead byte the same range
            // belongs to ordinary letters: 0xC3 0x89 is É and passes.
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return false;
        }
    }
    return true;
}

// Both bounds are included, and a value outside them becomes null instead of being clamped: with 0
// to 1.8, 1.8 stays and 1.9 is null.
Json ranged(const Json& object, std::string_view key, double lo, double hi) {
    const Json* v = bridge_member(object, key);
    if (!v || !v->is_number()) return nullptr;
    const double d = v->get<double>();
    if (!std::isfinite(d) || d < lo || d > hi) return nullptr;
    return d;
}

// The upper bound is included: with hi = 128, 128 is kept, while 129, -1 and 2.0 become null.
Json non_negative_integer(const Json& object, std::string_view key, std::int64_t hi = INT64_MAX) {
    const auto v = bridge_integer_of(object, key);
    if (!v || *v < 0 || *v > hi) return nullptr;
    return *v;
}

Json boolean(const Json& object, std::string_view key) {
    const Json* v = bridge_member(object, key);
    if (!v || !v->is_boolean()) return nullptr;
    return *v;
}

// Lets through only words from the list, so a text the list does not name reaches the state as
// null.
Json bridge_one_of(const Json& object, std::string_view key, std::initializer_list<std::string_view> words) {
    const auto v = text_of(object, key);
    if (!v) return nullptr;
    for (auto w : words) {
        if (*v == w) return *v;
    }
    return nullptr;
}

// Takes the value over as it came, whatever its type; a missing key gives null.
Json copied(const Json& object, std::string_view key) {
    const Json* v = bridge_member(object, key);
    return v ? *v : Json(nullptr);
}

void set_state(ThrowingStickerState& state, std::string_view code) { set_output_state(state, code); }

}  // namespace

// ---- Pairing key ------------------------------------------------------------------

Result<std::string> pairing_key(ThrowingStickerState& state, bool create) {
    KV_TRY(auto stored, store::get_setting_text(state.store(), kPairingSettingsKey));
    // A stored value that does not parse, does not open with the sealing key or is not 64 hex
    // digits is treated like none at all: without `create` the caller gets
    // "warudo_setup_required", with it a new key is made and saved under the same settings key.
    if (stored) {
        auto parsed = parse_json(*stored, 4);
        if (parsed.ok() && parsed->is_string()) {
            auto opened = runtime::connectors::decrypt_stored_token(state.sealing_key(), parsed->get_ref<const std::string&>());
            if (opened.ok()) {
                if (is_hex64(*opened)) return std::move(*opened);
                bridge_wipe(*opened);
            }
        }
        bridge_wipe(*stored);
    }
    if (!create) return Error::coded("warudo_setup_required");
    // 32 bytes give 64 hex digits, the form is_hex64 demands when the key is read back.
    auto raw = random_bytes(32);
    if (!raw.ok()) return Error::coded("warudo_setup_failed");
    std::string key = hex_encode(*raw);
    bridge_wipe(*raw);
    auto sealed = runtime::connectors::encrypt_stored_token(state.sealing_key(), key);
    if (!sealed.ok()) {
        bridge_wipe(key);
        return sealed.error();
    }
    // The sealed text is stored as a JSON string, which is why the reading above parses it first.
    // The key is handed out only after it was saved; otherwise the caller would hold one that the
    // next connect could not find.
    auto saved = store::put_setting_text(state.store(), kPairingSettingsKey, write_sorted(Json(*sealed)));
    if (!saved.ok()) {
        bridge_wipe(key);
        return saved.error();
    }
    return key;
}

// ---- Connection -------------------------------------------------------------------

asio::awaitable<Result<Json>> next_message(WarudoClient& client, SteadyTime deadline) {
    // Loops only to skip binary frames. The time left is worked out anew against the same deadline
    // each round, so such frames cannot stretch the wait: with 5 s to go, a binary frame after 2 s
    // leaves 3 s for the next read.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast cuts to whole milliseconds, so with less than 1 ms left this already counts as
        // a timeout.
        if (left.count() <= 0) co_return Error::coded("warudo_timeout");
        if (!client.socket) co_return Error::coded("warudo_disconnected");
        auto reading = client.socket->read(left);
        auto frame = co_await std::move(reading);
        if (!frame.ok()) {
            // A read that ran out of time keeps its own code; any other read failure is reported
            // as a lost connection.
            if (frame.error().code() == "websocket_read_timeout") co_return Error::coded("warudo_timeout");
            co_return Error::coded("warudo_disconnected");
        }
        if (frame->binary) continue;
        auto parsed = parse_json(frame->data, kBridgePeerDepth);
        if (!parsed.ok()) co_return Error::coded("warudo_protocol_error");
        co_return std::move(*parsed);
    }
}

asio::awaitable<Result<WarudoClient>> connect(ThrowingStickerSettings settings, ThrowingStickerState& state) {
    // Passes false so that connecting never creates a key; without a usable stored one it ends
    // here, before a socket is opened.
    auto key = pairing_key(state, false);
    if (!key.ok()) co_return key.error();
    net::HeaderList headers;
    headers.emplace_back("Authorization", "Bearer " + *key);
    bridge_wipe(*key);
    const std::string url = "ws://127.0.0.1:" + std::to_string(settings.warudo_port) + std::string(kBridgePath);
    auto opening = net::WebSocketClient::connect(url, std::move(headers), kWait);
    auto opened = co_await std::move(opening);
    if (!opened.ok()) co_return Error::coded("warudo_unreachable");
    WarudoClient client;
    client.socket = std::move(*opened);
    client.socket->set_message_limit(kMessageLimit);
    // The bridge speaks first: nothing is sent until its hello has arrived within kWait.
    auto reading = next_message(client, Clock::now() + kWait);
    auto first = co_await std::move(reading);
    // Every refusal after the socket is open goes through here, so the connection is abandoned
    // before the error is returned.
    auto refuse = [&](std::string_view code) -> Error {
        client.socket->abandon();
        return Error::coded(code);
    };
    if (!first.ok()) co_return refuse(first.error().code());
    // Tested before the hello, because a busy answer would otherwise fail the next check and be
    // shown as missing setup.
    if (text_of(*first, "error") == std::optional<std::string>("warudo_busy")) co_return refuse("warudo_busy");
    if (text_of(*first, "type") != std::optional<std::string>("hello") || !protocol_one(*first)) {
        co_return refuse("warudo_setup_required");
    }
    // A flag the hello leaves out reads as false. send_throw then refuses the throws that need it,
    // or uses the slower form with full media and a wait for each answer.
    client.capabilities.pipelined_throws = is_true(*first, "pipelinedThrows");
    client.capabilities.media_references = is_true(*first, "mediaReferences");
    client.capabilities.impact_effects = is_true(*first, "impactEffects");
    client.capabilities.impact_forces = is_true(*first, "impactForces");
    client.capabilities.body_reaction = is_true(*first, "bodyReaction");
    client.capabilities.explosion_audio = is_true(*first, "explosionAudio");
    co_return std::move(client);
}

asio::awaitable<Result<SentMessage>> send_message(WarudoClient& client, Json request) {
    const auto start = Clock::now();
    SentMessage out;
    out.request_id = new_uuid_v4();
    // Replaces any id the caller put in. The same id goes back in SentMessage, as it is what the
    // reply is recognised by.
    request["id"] = out.request_id;
    std::string text = write_sorted(request);
    const double serialize_ms = ms_since(start);
    // Must be read here, since the text is moved into the write below.
    out.bytes = text.size();
    if (!client.socket) co_return Error::coded("warudo_disconnected");
    const auto send_start = Clock::now();
    auto writing = client.socket->write_text(std::move(text));
    auto sent = co_await std::move(writing);
    if (!sent.ok()) co_return Error::coded("warudo_disconnected");
    const double send_ms = ms_since(send_start);
    // A write that took longer than the limit counts as lost: the bridge
    // stalled and its reply cannot be waited for sensibly.
    if (send_ms > std::chrono::duration<double, std::milli>(kWait).count()) co_return Error::coded("warudo_timeout");
    out.timing = Json{{"serializeMs", serialize_ms}, {"socketSendMs", send_ms}};
    co_return out;
}

// Sends one question and reads until the reply with its id comes. Acknowledgements of earlier
// throws may arrive in between and are booked on the way, so client.pending and
// client.acknowledged can differ after the call.
asio::awaitable<Result<Json>> request(WarudoClient& client, ThrowingStickerState& state, Json body) {
    auto sending = send_message(client, std::move(body));
    auto sent = co_await std::move(sending);
    if (!sent.ok()) co_return sent.error();
    for (;;) {
        // The limit starts afresh for each message, so acknowledgements arriving in between
        // lengthen the total wait.
        auto reading = next_message(client, Clock::now() + kWait);
        auto message = co_await std::move(reading);
        if (!message.ok()) co_return message.error();
        if (text_of(*message, "id") == std::optional<std::string>(sent->request_id)) {
            // The error is looked at before "ok", and the bridge's word passes through
            // known_error_code before it becomes this program's code.
            if (auto error = text_of(*message, "error")) co_return Error::coded(known_error_code(*error));
            if (is_true(*message, "ok") && protocol_one(*message)) co_return std::move(*message);
            co_return Error::coded("warudo_protocol_error");
        }
        // Only ids in pending or ignored_ids are accepted here; a message with another id ends the
        // request with a protocol error.
        auto handled = handle_ack(client, state, *message);
        if (!handled.ok()) co_return handled.error();
    }
}

// Asks the bridge to drop its throws, then empties the local lists whether or not it answered.
// Failures are not reported as errors: the result is simply empty unless a valid reply came.
asio::awaitable<std::optional<Json>> clear(WarudoClient& client, ThrowingStickerState& state) {
    std::optional<Json> reply;
    // The whole exchange is bounded: the reply is given up after 500 ms.
    const auto limit = Clock::now() + kClearLimit;
    auto sending = send_message(client, Json{{"type", "clear"}});
    auto sent = co_await std::move(sending);
    if (sent.ok()) {
        for (;;) {
            // The one limit taken above serves every round, so acknowledgements arriving in
            // between do not extend it as they do in request().
            auto reading = next_message(client, limit);
            auto message = co_await std::move(reading);
            if (!message.ok()) break;
            if (text_of(*message, "id") == std::optional<std::string>(sent->request_id)) {
                if (is_true(*message, "ok") && protocol_one(*message)) reply = std::move(*message);
                break;
            }
            if (!handle_ack(client, state, *message).ok()) break;
        }
    }
    // These throws have had their answer already, so only the pending ones below need their ids
    // remembered.
    client.acknowledged.clear();
    // Answers to these throws may still be on their way. handle_ack swallows an id on this list;
    // without it a late answer would look unknown and end as a protocol error. Beyond kIgnoredIds
    // the oldest ids go first.
    for (auto& p : client.pending) client.ignored_ids.push_back(p.request_id);
    client.pending.clear();
    while (client.ignored_ids.size() > kIgnoredIds) client.ignored_ids.pop_front();
    co_return reply;
}

// Only writes "interrupted" events and leaves both lists as they are. It has to run before
// clear(), which removes the job ids it needs.
void fail_pending(WarudoClient& client, ThrowingStickerState& state, std::string_view reason) {
    auto data = state.lock();
    const Json fields{{"reason", std::string(reason)}};
    for (const auto& t : client.acknowledged) preparation::push_flight_event(data->trace, t.job_id, "interrupted", fields);
    for (const auto& t : client.pending) preparation::push_flight_event(data->trace, t.job_id, "interrupted", fields);
}

// Passes on just these three codes. Any other text, or none, gives an empty string, which
// refresh_status stores as the warning and so removes an earlier one.
std::string view_issue(const Json& model) {
    const auto issue = text_of(model, "viewIssue");
    if (issue && (*issue == "warudo_model_offscreen" || *issue == "warudo_props_hidden" || *issue == "warudo_no_camera")) {
        return *issue;
    }
    return {};
}

// Takes a status reply apart in three steps: the document for the dashboard, the outcomes of
// acknowledged throws, and last the throws that waited too long. Also used for a throw's answer
// when that carries a model list.
void apply_status(WarudoClient& client, ThrowingStickerState& state, const Json& reply) {
    // Rebuilt from each status, so media the bridge no longer lists is sent in full again. Without
    // the capability the set stays empty.
    client.known_media.clear();
    if (client.capabilities.media_references) {
        if (const Json* cached = bridge_member(reply, "cachedMedia"); cached && cached->is_array()) {
            std::size_t seen = 0;
            for (const auto& entry : *cached) {
                // Counts entries looked at, not entries kept, so values that are not strings use
                // up the limit too.
                if (seen++ >= kMaxCachedMedia) break;
                if (entry.is_string()) client.known_media.insert(entry.get<std::string>());
            }
        }
    }
    Json doc = Json::object();
    doc["models"] = copied(reply, "models");
    doc["frameMs"] = copied(reply, "frameMs");
    doc["active"] = copied(reply, "active");
    doc["bridgeVersion"] = copied(reply, "bridgeVersion");
    doc["contactMode"] = bridge_one_of(reply, "contactMode", {"native_colliders", "render_bones"});
    doc["surfaceBuildMs"] = non_negative_integer(reply, "surfaceBuildMs");
    // With infinite bounds the only test left is that the number is finite.
    doc["activeFrameMaxMs"] = ranged(reply, "activeFrameMaxMs", -INFINITY, INFINITY);
    doc["surfaceBuilds"] = non_negative_integer(reply, "surfaceBuilds");
    doc["ownsPhysics"] = boolean(reply, "ownsPhysics");
    doc["reactionPresentation"] = bridge_one_of(reply, "reactionPresentation", {"camera_render"});
    doc["reactingMuscles"] = non_negative_integer(reply, "reactingMuscles", 128);
    // Stays null when the reply has no impact object. When it has one, every key is present and a
    // bad value is null on its own.
    Json contact = nullptr;
    if (const Json* impact = bridge_member(reply, "lastImpact"); impact && impact->is_object()) {
        contact = Json{{"targetKinematic", boolean(*impact, "targetKinematic")},
                       {"recoil", ranged(*impact, "recoil", 0, 1.8)},
                       {"explosionForce", ranged(*impact, "explosionForce", 0, 2)},
                       {"spring", ranged(*impact, "spring", 0, 100'000'000)},
                       {"damper", ranged(*impact, "damper", 0, 100'000'000)},
                       {"pin", ranged(*impact, "pin", 0, 1)}};
    }
    doc["lastContact"] = std::move(contact);
    Json body = nullptr;
    if (const Json* b = bridge_member(reply, "bodyReaction"); b && b->is_object()) {
        body = Json{{"active", boolean(*b, "active")},
                    {"hits", non_negative_integer(*b, "hits")},
                    {"peakDisplacement", ranged(*b, "peakDisplacement", 0, 100)},
                    {"peakSpeed", ranged(*b, "peakSpeed", 0, 1000)}};
    }
    doc["bodyReaction"] = std::move(body);
    Json camera = nullptr;
    if (const Json* c = bridge_member(reply, "camera"); c && c->is_object()) {
        camera = Json{{"available", boolean(*c, "available")}, {"propsVisible", boolean(*c, "propsVisible")}};
    }
    doc["camera"] = std::move(camera);

    const auto now = state.clock().steady();
    auto data = state.lock();
    // The warning is not worked out from this part of the reply, so the previous one is carried
    // over; refresh_status overwrites it once it has chosen a model.
    doc["warning"] = data->warudo_bridge.is_object() ? copied(data->warudo_bridge, "warning") : Json(nullptr);
    data->warudo_bridge = std::move(doc);
    // The "id" in these entries is compared with the job id, not with the request id of the
    // message that carried the throw. An entry without one matches nothing.
    auto find_acknowledged = [&](const Json& entry) {
        const auto id = text_of(entry, "id");
        return id ? std::find_if(client.acknowledged.begin(), client.acknowledged.end(),
                                 [&](const PendingThrow& t) { return t.job_id == *id; })
                  : client.acknowledged.end();
    };
    // Throws still in flight: only their timings go into the trace, and they stay in the list.
    if (const Json* active = bridge_member(reply, "activeTimings"); active && active->is_array()) {
        for (const auto& entry : *active) {
            const auto it = find_acknowledged(entry);
            if (it != client.acknowledged.end()) preparation::apply_bridge_outcome(data->trace, it->job_id, entry, false);
        }
    }
    if (const Json* completed = bridge_member(reply, "completed"); completed && completed->is_array()) {
        for (const auto& entry : *completed) {
            const auto it = find_acknowledged(entry);
            // Unknown jobs are passed over. As a finished throw is erased just below, a completion
            // the bridge reports again in a later status is not counted twice.
            if (it == client.acknowledged.end()) continue;
            // Moved out first, because erase() ends the life of the list entry while its request
            // is still needed for the trace.
            PendingThrow done = std::move(*it);
            client.acknowledged.erase(it);
            preparation::apply_bridge_outcome(data->trace, done.job_id, entry, true);
            const auto reason = text_of(entry, "reason").value_or("");
            const auto trace_now = state.trace_clock();
            // Only "completed" counts as thrown, with a head hit on top when the entry says so.
            // "capacity" counts as trimmed, and any other or missing reason is recorded as
            // cancelled by "input_disabled".
            if (reason == "completed") {
                ++data->thrown;
                if (is_true(entry, "hit")) ++data->head_hits;
                data->last_reason.clear();
                preparation::record_stage(data->trace, done.request, "completed", "", {}, false, trace_now);
            } else if (reason == "capacity") {
                ++data->trimmed;
                preparation::record_stage(data->trace, done.request, "cancelled", "capacity", {}, false, trace_now);
            } else {
                preparation::record_stage(data->trace, done.request, "cancelled", "input_disabled", {}, false, trace_now);
            }
        }
    }
    // Runs after the completions above, so a throw that is overdue but reported finished in this
    // same reply still counts as finished.
    for (auto it = client.acknowledged.begin(); it != client.acknowledged.end();) {
        if (check_completion(*it, now)) {
            ++it;
            continue;
        }
        preparation::push_flight_event(data->trace, it->job_id, "unconfirmed", Json{{"reason", "completion_timeout"}});
        it = client.acknowledged.erase(it);
    }
}

// Cancels stale throws, asks for the status, chooses the model and sets the output state from it.
// `settings` is taken by value and so stays in the coroutine's frame across the waits.
asio::awaitable<Status> refresh_status(WarudoClient& client, ThrowingStickerState& state,
                                       ThrowingStickerSettings settings) {
    // The job ids are copied under the lock and the cancels sent after it is released, because
    // request() waits and may change both lists through handle_ack. A cancelled throw stays listed
    // until the bridge reports it or its time runs out.
    std::vector<std::string> cancels;
    {
        auto data = state.lock();
        for (const auto* list : {&client.acknowledged, &client.pending}) {
            for (const auto& t : *list) {
                if (stale(*data, t.request)) cancels.push_back(t.job_id);
            }
        }
    }
    for (const auto& job : cancels) {
        auto asking = request(client, state, Json{{"type", "cancel"}, {"jobId", job}});
        auto cancelled = co_await std::move(asking);
        if (!cancelled.ok()) co_return cancelled.error();
    }
    auto asking = request(client, state, Json{{"type", "status"}, {"modelId", settings.warudo_model_id}});
    auto reply = co_await std::move(asking);
    if (!reply.ok()) co_return reply.error();
    // Applied before the model list is judged, so completions in the reply are booked even when
    // the list is then refused.
    apply_status(client, state, *reply);
    const Json* models = bridge_member(*reply, "models");
    if (!models || !models->is_array() || models->size() > kMaxModels) co_return Error::coded("warudo_protocol_error");
    // Points into `reply`, which must stay unchanged until the end of this coroutine.
    const Json* selected = nullptr;
    // A configured id must be found in the list; there is no falling back to another model.
    // Without one, a model is taken only when it is the sole one.
    if (!settings.warudo_model_id.empty()) {
        for (const auto& m : *models) {
            if (text_of(m, "id") == std::optional<std::string>(settings.warudo_model_id)) {
                selected = &m;
                break;
            }
        }
    } else if (models->size() == 1) {
        selected = &(*models)[0];
    }
    // Worked out after apply_status, so throws this reply has finished no longer count as open.
    const bool open = !client.pending.empty() || !client.acknowledged.empty();
    if (!selected) {
        if (open) {
            fail_pending(client, state, "model_unavailable");
            auto clearing = clear(client, state);
            co_await std::move(clearing);
        }
        // Two or more models ask the streamer to select one. An empty list, or a single model that
        // is not the configured one, gives "warudo_no_model".
        set_state(state, models->size() >= 2 ? "warudo_select_model" : "warudo_no_model");
        co_return ok_status();
    }
    if (!is_true(*selected, "supported")) {
        if (open) {
            fail_pending(client, state, "model_unsupported");
            auto clearing = clear(client, state);
            co_await std::move(clearing);
        }
        set_state(state, "warudo_unsupported_model");
        co_return ok_status();
    }
    const auto id = text_of(*selected, "id");
    const auto generation = bridge_integer_of(*selected, "generation");
    if (!id || !is_hyphenated_uuid(*id) || !generation) co_return Error::coded("warudo_protocol_error");
    // An empty model_id means no model was chosen on this client yet, so there is nothing to
    // clear. The generation counts as well: the same id going from generation 3 to 4 is a change.
    if (!client.model_id.empty() && (client.model_id != *id || client.model_generation != *generation)) {
        fail_pending(client, state, "model_changed");
        auto clearing = clear(client, state);
        co_await std::move(clearing);
        set_state(state, "warudo_model_changed");
        client.model_changed = true;
    }
    // Reached only with a supported model. The early returns above keep the old id and generation,
    // so the same model coming back unaltered is not taken for a change.
    client.model_id = *id;
    client.model_generation = *generation;
    std::vector<std::string> expressions;
    if (const Json* list = bridge_member(*selected, "expressions"); list && list->is_array()) {
        for (const auto& e : *list) {
            // Counts accepted names only, so skipped entries do not use up the limit.
            if (expressions.size() >= kMaxExpressions) break;
            if (!e.is_string()) continue;
            const auto& text = e.get_ref<const std::string&>();
            // The limit is in bytes, so a name with accents or Japanese letters reaches it with
            // fewer characters. Names that fail are left out, not shortened.
            if (text.size() <= 128 && clean_text(text)) expressions.push_back(text);
        }
    }
    {
        auto data = state.lock();
        data->warudo_expressions = std::move(expressions);
        // The lock was released after apply_status wrote this document, so its type is checked
        // again before a key is set.
        if (!data->warudo_bridge.is_object()) data->warudo_bridge = Json::object();
        data->warudo_bridge["warning"] = view_issue(*selected);
    }
    set_state(state, is_true(*reply, "surfacePreparing") ? "warudo_preparing" : "ready");
    co_return ok_status();
}

// ---- Throw delivery -------------------------------------------------------------

std::string sha256_hex(const ThrowRequest& request, std::string_view media, bool is_mesh) {
    // The id covers the media bytes, the colour and one last byte for mesh or image, so the same
    // picture in another colour gets an id of its own and is not taken for the one the bridge has
    // cached.
    std::string input;
    input.reserve(media.size() + request.color.size() + 1);
    input.append(media);
    input.append(request.color);
    input.push_back(is_mesh ? '\1' : '\0');
    return crypto::sha256_hex(input);
}

// The part of a throw that is the same with and without the media itself. The impact effect and
// colour come from the request; size, recoil, sound and expression come from the settings.
Json throw_request_json(const ThrowingStickerSettings& s, const ThrowRequest& request, bool from_left,
                        std::string_view job_id, std::string_view media_id) {
    const auto& effect = request.impact_effect;
    // With sound off, "volume" and "explosionVolume" both go out as 0, while the volume inside
    // "impactEffect" is still sent as the request has it.
    const bool sound = s.impact_sound.enabled;
    // The body's push follows the streamer's own force when the body
    // reaction is switched on; otherwise the bridge's usual push.
    const double body_force = s.recoil > 0 ? (s.warudo_body_reaction.enabled ? s.warudo_body_reaction.force : 0.75) : 0.0;
    // For bodyForce, recoil 0 gives 0 whatever the body reaction says. Recoil 0.5 gives 0.75 with
    // the reaction off, and 1.2 when it is on with a force of 1.2.
    return Json{
        {"type", "throw"},
        {"jobId", std::string(job_id)},
        {"modelId", s.warudo_model_id},
        {"size", bridge_number_or_null(s.size)},
        {"durationMs", s.duration_ms},
        {"recoil", bridge_number_or_null(s.recoil)},
        {"recoverySeconds", bridge_number_or_null(s.recovery_seconds)},
        {"volume", bridge_number_or_null(sound ? s.impact_sound.volume : 0.0)},
        {"sound", std::string(to_text(s.impact_sound.preset))},
        {"left", from_left},
        {"expression", s.expression},
        {"expressionSeconds", bridge_number_or_null(s.expression_seconds)},
        {"mediaId", std::string(media_id)},
        {"color", request.color},
        {"impactEffect", Json{{"enabled", effect.enabled},
                              {"size", bridge_number_or_null(effect.size)},
                              {"durationMs", effect.duration_ms},
                              {"color", effect.color},
                              {"force", bridge_number_or_null(effect.force)},
                              {"volume", bridge_number_or_null(effect.volume)}}},
        {"autoExpression", s.warudo_auto_expression.value_or(false)},
        {"bodyForce", bridge_number_or_null(body_force)},
        {"explosionVolume", bridge_number_or_null(effect.enabled && sound ? effect.volume : 0.0)},
    };
}

Result<Json> media_json(const ThrowRequest& request, const ThrowingStickerSettings& settings, std::string_view media,
                        bool is_mesh, bool from_left, std::string_view job_id) {
    // Checked first, so an oversized file is neither hashed nor encoded.
    if (media.size() > kMaxMediaBytes) return Error::coded("warudo_media_too_large");
    Json out = throw_request_json(settings, request, from_left, job_id, sha256_hex(request, media, is_mesh));
    if (!is_mesh) {
        out["kind"] = "image";
        out["png"] = base64_encode(media);
        return out;
    }
    auto parsed = parse_json(media, kBridgePeerDepth);
    if (!parsed.ok() || !parsed->is_object()) return Error::coded("warudo_invalid_media");
    out["kind"] = "mesh";
    // A preset wins over point data: a mesh that has both sends only the preset name, and an
    // unknown name is refused.
    if (const auto preset = text_of(*parsed, "preset")) {
        if (*preset != "pipe" && *preset != "ball" && *preset != "bomb") return Error::coded("warudo_invalid_media");
        out["preset"] = *preset;
    } else {
        out["positions"] = copied(*parsed, "positions");
    }
    return out;
}

// True means the throw is still within its time, not that it has completed. The age is cut to
// whole seconds, so 9.9 s counts as 9, and an age equal to the limit is already overdue.
bool check_completion(const PendingThrow& acknowledged, SteadyTime now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - acknowledged.sent_at) < kCompletionLimit;
}

// Books one message as the answer to a throw without reading from the socket. An error status
// means the exchange itself went wrong: an unknown id or a malformed answer. A throw the bridge
// turned down is recorded and returns ok, so the connection carries on.
Status handle_ack(WarudoClient& client, ThrowingStickerState& state, const Json& message) {
    const auto id = text_of(message, "id");
    if (id) {
        const auto ignored = std::find(client.ignored_ids.begin(), client.ignored_ids.end(), *id);
        if (ignored != client.ignored_ids.end()) {
            // One answer is expected for each request, so the id is used up here.
            client.ignored_ids.erase(ignored);
            return ok_status();
        }
    }
    const auto it = id ? std::find_if(client.pending.begin(), client.pending.end(),
                                      [&](const PendingThrow& t) { return t.request_id == *id; })
                       : client.pending.end();
    if (it == client.pending.end()) return Error::coded("warudo_protocol_error");
    // Taken out of pending before the answer is judged, so the throw frees its slot whether the
    // bridge accepted it or not.
    PendingThrow sent = std::move(*it);
    client.pending.erase(it);
    if (const auto error = text_of(message, "error")) {
        const std::string code(known_error_code(*error));
        {
            auto data = state.lock();
            preparation::apply_bridge_timing(data->trace, sent.job_id, sent.request, message, state.trace_clock());
            preparation::push_flight_event(data->trace, sent.job_id, "failed", Json{{"reason", code}});
        }
        // Called after the block above has given the lock back; it gets the state, not the locked
        // data.
        paid::record_paid_outcome(state, sent.request, code);
        return ok_status();
    }
    if (!(is_true(message, "ok") && protocol_one(message))) return Error::coded("warudo_protocol_error");
    const auto now = state.clock().steady();
    const auto trace_now = state.trace_clock();
    {
        auto data = state.lock();
        preparation::record_stage(data->trace, sent.request, "launched", "", {}, false, trace_now);
        // The trace may hold no record for this request; then the timings in this block are
        // skipped and the throw is still booked below.
        if (Json* record = preparation::find_preparation(data->trace, sent.request)) {
            (*record)["dispatchMs"] = sent.dispatch_offset_ms;
            const auto dispatch = bridge_integer_of(message, "bridgeDispatchMs");
            (*record)["bridgeDispatchMs"] = dispatch && *dispatch >= 0 && *dispatch <= 60'000 ? Json(*dispatch) : Json(nullptr);
            (*record)["ackMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(now - sent.request.created).count();
            const auto rendered = bridge_integer_of(message, "renderedAtMs");
            const auto at = text_of(*record, "at");
            if (rendered && at) {
                if (auto parsed = time::parse_rfc3339_millis(*at); parsed.ok()) {
                    // Compares the bridge's render time with the record's own "at", both in Unix
                    // milliseconds: an "at" of 1,000,000 and a render at 1,000,250 give 250. A
                    // negative result or one above 60,000 is not stored.
                    const std::int64_t d = *rendered - time::to_unix_millis(*parsed);
                    if (d >= 0 && d <= 60'000) {
                        // The first render time is written once and then kept, while lastRenderMs
                        // is replaced by each later one.
                        const auto first = record->find("firstRenderMs");
                        if (first == record->end() || first->is_null()) (*record)["firstRenderMs"] = d;
                        (*record)["lastRenderMs"] = d;
                    }
                }
            }
        }
        preparation::apply_bridge_timing(data->trace, sent.job_id, sent.request, message, trace_now);
        const Json* timing = bridge_member(message, "timing");
        // A duplicate is moved to acknowledged like any other throw; only the name of the event
        // differs.
        const bool duplicate = timing && is_true(*timing, "duplicate");
        preparation::push_flight_event(data->trace, sent.job_id, duplicate ? "duplicate" : "created", Json::object());
    }
    // From here on the throw is found by its job id. sent_at is left alone, so the completion
    // limit runs from the sending, not from this answer.
    sent.request_id.clear();
    sent.dispatch_offset_ms = 0;
    client.acknowledged.push_back(std::move(sent));
    return ok_status();
}

// Sends one throw: checks what the bridge can do, builds the message, makes room, writes it and
// puts the throw into pending. With pipelining it returns before the answer; otherwise it waits
// for one.
asio::awaitable<Status> send_throw(WarudoClient& client, ThrowingStickerState& state, ThrowRequest request,
                                   ThrowingStickerSettings settings, ThrowMedia media, bool from_left) {
    const std::string job_id = new_uuid_v4();
    const auto& caps = client.capabilities;
    const auto& effect = request.impact_effect;
    // The capability checks come before begin_flight, so a throw refused here leaves no flight in
    // the trace.
    if (settings.recoil != 0 && !caps.body_reaction) co_return Error::coded("warudo_updating");
    if (effect.enabled) {
        if (!caps.impact_effects) co_return Error::coded("warudo_updating");
        // A force that is not finite is sent as null, so it does not ask for this capability.
        if (std::isfinite(effect.force) && effect.force > 0 && !caps.impact_forces) co_return Error::coded("warudo_updating");
        if (settings.impact_sound.enabled && effect.volume != 0 && !caps.explosion_audio) co_return Error::coded("warudo_updating");
    }
    const auto payload_start = Clock::now();
    // Only a view: the bytes belong to `media`, which lives in the coroutine's frame for the whole
    // call. A null pointer gives empty media.
    const std::string_view bytes = media.bytes ? std::string_view(*media.bytes) : std::string_view();
    {
        // The flight is opened before the payload is built, so that the failures below have an
        // entry to be written to.
        auto data = state.lock();
        preparation::begin_flight(data->trace, request, job_id, media.mesh, Json::object());
    }
    // Takes the state lock itself, so each call stands outside the blocks that already hold it.
    auto flight_failed = [&](std::string_view code) {
        auto data = state.lock();
        preparation::push_flight_event(data->trace, job_id, "failed",
                                       Json{{"reason", std::string(known_error_code(code))}});
    };
    const std::string media_id = sha256_hex(request, bytes, media.mesh);
    bool remote_reference = false;
    Json body;
    // When the last status listed this media, only its id goes over and the picture or mesh stays
    // behind.
    if (caps.media_references && client.known_media.count(media_id) > 0) {
        body = throw_request_json(settings, request, from_left, job_id, media_id);
        remote_reference = true;
    } else {
        // Sending new media can change what the bridge keeps, so the list is dropped and media
        // goes out in full until the next status fills it again.
        client.known_media.clear();
        auto full = media_json(request, settings, bytes, media.mesh, from_left, job_id);
        if (!full.ok()) {
            flight_failed(full.error().code());
            co_return full.error();
        }
        body = std::move(*full);
    }
    // Names the model generation seen by the last refresh_status, so that has to run before the
    // first throw.
    body["modelGeneration"] = client.model_generation;
    const double payload_ms = ms_since(payload_start);
    const auto backpressure_start = Clock::now();
    if (caps.pipelined_throws) {
        body["compactAck"] = true;
        // Reads answers until there is room for one more. If the limit were 4, the loop would run
        // at 4 pending and stop at 3, so the new throw makes 4 again.
        while (client.pending.size() > kMaxUnacknowledged - 1) {
            auto reading = next_message(client, Clock::now() + kWait);
            auto message = co_await std::move(reading);
            if (!message.ok()) {
                flight_failed(message.error().code());
                co_return message.error();
            }
            auto handled = handle_ack(client, state, *message);
            if (!handled.ok()) co_return handled.error();
        }
    }
    // Counts throws waiting for an answer together with those still flying. An accepted answer
    // only moves a throw from one list to the other, so the loop above lowers this sum only
    // through throws the bridge refused.
    if (client.pending.size() + client.acknowledged.size() > kMaxInFlight - 1) {
        flight_failed("warudo_capacity");
        co_return Error::coded("warudo_capacity");
    }
    // The throw's age at dispatch, counted from the creation of the request, so time spent queued
    // and waiting for room is included.
    const auto dispatch_offset =
        std::chrono::duration_cast<std::chrono::milliseconds>(state.clock().steady() - request.created).count();
    {
        auto data = state.lock();
        preparation::merge_flight_timings(data->trace, job_id,
                                          Json{{"payloadMs", payload_ms},
                                               {"backpressureMs", ms_since(backpressure_start)},
                                               {"dispatchOffsetMs", std::max<std::int64_t>(0, dispatch_offset)}});
    }
    auto sending = send_message(client, std::move(body));
    auto sent = co_await std::move(sending);
    if (!sent.ok()) {
        flight_failed(sent.error().code());
        co_return sent.error();
    }
    {
        auto data = state.lock();
        preparation::record_wire_size(data->trace, request, remote_reference, sent->bytes);
        preparation::push_flight_event(data->trace, job_id, "awaiting_ack",
                                       Json{{"wireBytes", sent->bytes},
                                            {"remoteReference", remote_reference},
                                            {"mediaBytes", bytes.size()}});
        preparation::merge_flight_timings(data->trace, job_id, sent->timing);
    }
    // Added only after the write succeeded, so a failed send leaves nothing in pending. Nothing is
    // read between the write and this step, so the answer cannot arrive before its entry exists.
    PendingThrow pending;
    // `effect` refers into the request moved here and must not be read below.
    pending.request = std::move(request);
    pending.job_id = job_id;
    pending.sent_at = state.clock().steady();
    pending.request_id = sent->request_id;
    pending.dispatch_offset_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, dispatch_offset));
    client.pending.push_back(std::move(pending));
    // The answer is picked up later by whichever call next reads from the socket.
    if (caps.pipelined_throws) co_return ok_status();
    auto reading = next_message(client, Clock::now() + kWait);
    auto message = co_await std::move(reading);
    if (!message.ok()) co_return message.error();
    auto handled = handle_ack(client, state, *message);
    if (!handled.ok()) co_return handled.error();
    // An answer with a model list doubles as a status. handle_ack has to run first, so that this
    // throw is already in acknowledged when the outcomes in the same message are looked up.
    if (const Json* models = bridge_member(*message, "models"); models && models->is_array()) apply_status(client, state, *message);
    co_return ok_status();
}

}  // namespace korvanel::throwing_sticker::warudo
