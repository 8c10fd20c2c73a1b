// The throwing sticker's status and settings routes and its overlay socket.
//
// The overlay socket serves one OBS page: the page gets the dashboard
// language first, then its "config", and whatever the feature queues for it
// (throws, clears, finishes); it reports its canvas and visibility in "ping"
// messages, the life of each throw and, while the streamer calibrates, the
// marker and the region drawn with the mouse.
//
// One coroutine per page reads the four sources (the realtime channel, the
// page's queue, the socket and a 2-second interval) and is the only writer
// to the socket. A page that stops reading cannot hold one of the eight
// places: every send, the greeting too, must be written within 1 second or
// the page is dropped.

#include "server/throwing_routes.h"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async/channel.h"
#include "core/json.h"
#include "core/text.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime_channel.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/multipart.h"
#include "server/page_socket.h"
#include "server/state.h"
#include "throwing_sticker/assets/asset_library.h"
#include "throwing_sticker/calibration.h"
#include "throwing_sticker/chat/chat_commands.h"
#include "throwing_sticker/feature.h"
#include "throwing_sticker/impact_effect/explosion_audio.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/refusals.h"
#include "throwing_sticker/settings/records.h"
#include "throwing_sticker/settings/settings_table.h"
#include "throwing_sticker/startup.h"
#include "throwing_sticker/status.h"
#include "throwing_sticker/warudo/plugin_install.h"

namespace korvanel::server::throwing_routes {

namespace asio = boost::asio;
namespace ts = throwing_sticker;
using namespace std::chrono_literals;

namespace {

// Given to the upgrade as the largest message a page may send. Page messages are small records of
// ids, sizes and points, so 2 KiB leaves room.
constexpr std::size_t kThrowingMaxPageMessage = 2048;
// Keep the silence limit well above the keep-alive interval: three intervals of 2 seconds make 6,
// which still fits in 7, so one late beat does not cost a page its place.
constexpr PageSocketLimits kThrowingLimits{.keep_alive = 2s, .silence_limit = 7s, .send_limit = 1s};
constexpr auto kCanvasLimit = 10s;

namespace refusals = ts::refusals;

using Clock = std::chrono::steady_clock;

// Null without a runtime. Otherwise it returns the feature's shared pointer, which the handlers
// copy into their blocking jobs to keep the feature alive there.
std::shared_ptr<ts::ThrowingStickerState> feature_of(const ServerState& state) {
    return state.runtime ? ts::throwing_sticker_of(*state.runtime) : nullptr;
}

// ---- The overlay session ----------------------------------------------------

class OverlaySession : public PageSocketSession {
public:
    // The members are initialised in the order they are declared, so runtime_ is filled before
    // feature_ is looked up through it. Swapping the two declarations would read an empty pointer.
    OverlaySession(std::shared_ptr<runtime::AppRuntime> runtime, std::shared_ptr<WebSocketSession> socket)
        : PageSocketSession(std::move(socket), kThrowingLimits),
          runtime_(std::move(runtime)),
          feature_(ts::throwing_sticker_of(*runtime_)) {}

    // Registration comes first because it gives the page its id and its queue. The realtime
    // subscription follows before serve starts, so a language change during the greeting is
    // already waiting in the channel. A page without a registration has no id, and is aborted
    // before serve is reached.
    asio::awaitable<void> run() {
        auto registration = ts::register_overlay(*feature_);
        if (!registration) {
            // A ninth page: dropped without a word.
            socket().abort();
            co_return;
        }
        id_ = registration->id;
        queue_ = std::move(registration->queue);
        realtime_ = runtime::subscribe(runtime_->realtime);
        co_await serve();
    }

private:
    // The language is sent before anything from the queue, so the page can show its first "config"
    // in the right language.
    asio::awaitable<bool> greet() override { co_return co_await send_current_language(runtime_); }

    // Starts one forwarder for each channel; both write into the same page events and get the same
    // end signal. The receivers are moved away, so this can run once per session and the members
    // must not be used afterwards.
    void start_sources(const PageEvents& out, const async::ShutdownSignal& ended) override {
        const auto executor = socket().executor();
        asio::co_spawn(executor, forward_language(std::move(realtime_), out, ended), asio::detached);
        asio::co_spawn(executor, forward_queue(std::move(queue_), out, ended), asio::detached);
    }

    // What was missed may have changed the language.
    asio::awaitable<bool> on_lagged() override { co_return co_await send_current_language(runtime_); }

    // The text is taken by value because handle_text keeps a reference to it across its
    // suspensions; this coroutine's frame owns it until then. Every message counts as activity,
    // even one that is ignored afterwards.
    asio::awaitable<bool> on_page(std::string text) override {
        note_activity();
        co_return co_await handle_text(text);
    }

    // A page that never reports its canvas is no OBS page.
    bool still_wanted(Clock::time_point now) const override {
        // The limit is inclusive and counts from the connection: a page silent about its canvas is
        // wanted at exactly 10 seconds and no longer after that. One valid "ping" ends this test
        // for the rest of the session.
        return canvas_seen_ || now - connected_at() <= kCanvasLimit;
    }

    // Gives the registered place back, using the id from run.
    void let_go() override { ts::unregister_overlay(*feature_, id_); }

    // Sorts a page message by its type. A message that is not JSON, not an object or has a wrong
    // member is ignored and answered with true. False can come from one place, the sending of the
    // geometry acknowledgement. An unknown type also falls through to true.
    asio::awaitable<bool> handle_text(const std::string& text) {
        auto parsed = parse_json_document(text);
        if (!parsed.ok() || !parsed->value.is_object()) co_return true;
        const JsonDocument& doc = *parsed;
        const Json& message = doc.value;
        const auto type_it = message.find("type");
        if (type_it == message.end() || !type_it->is_string()) co_return true;
        const std::string type = type_it->get<std::string>();
        // The known types run from "ping" and "done" with 4 letters to "geometry" with 8, so other
        // lengths are dropped before the comparisons. A new type outside this range needs the
        // limits changed too.
        if (type.size() < 4 || type.size() > 8) co_return true;

        // Gives no value for a member that is missing or not a string, so the branches below treat
        // both cases alike.
        const auto text_member = [&](std::string_view key) -> std::optional<std::string> {
            const auto it = message.find(key);
            if (it == message.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };

        if (type == "ping") {
            const auto w = message.find("canvasWidth");
            const auto h = message.find("canvasHeight");
            const auto v = message.find("visible");
            // Accepts whole numbers from 64 to 8192, both ends included. 1920 passes; 63, 8193, -5
            // and 1920.0 do not, the last because it is parsed as a floating-point number. The
            // range also makes the cast to 32 bits below lossless.
            const auto side = [&](nlohmann::json::const_iterator it) {
                return it != message.end() && it->is_number_unsigned() && it->get<std::uint64_t>() >= 64 &&
                       it->get<std::uint64_t>() <= 8192;
            };
            // One bad member drops the entire ping: neither canvas nor visibility changes, and the
            // 10-second limit keeps running.
            if (!side(w) || !side(h) || (v != message.end() && !v->is_boolean())) co_return true;
            canvas_seen_ = true;
            // A ping without "visible" counts as visible, so a page that cannot tell is not taken
            // for hidden.
            ts::output_presence::report_visibility(*feature_, id_, v == message.end() || v->get<bool>());
            ts::set_overlay_canvas(*feature_, id_, static_cast<std::uint32_t>(w->get<std::uint64_t>()),
                                   static_cast<std::uint32_t>(h->get<std::uint64_t>()));
        } else if (type == "ready" || type == "impact") {
            const auto id = text_member("id");
            if (!id) co_return true;
            if (type == "ready") ts::mark_overlay_ready(*feature_, id_, *id);
            else ts::record_overlay_impact(*feature_, id_, *id);
        } else if (type == "done") {
            const auto id = text_member("id");
            if (!id) co_return true;
            // The error is noted before the throw is completed, while the throw is still open
            // under this id.
            if (const auto error = text_member("error")) ts::note_overlay_error(*feature_, id_, *id, *error);
            const auto ok = message.find("ok");
            // A throw succeeded only when "ok" is the boolean true. Missing, false, 1 and "true"
            // all complete it as failed.
            ts::complete_overlay_throw(*feature_, id_, *id, ok != message.end() && ok->is_boolean() && ok->get<bool>());
        } else if (type == "target") {
            const auto point_it = message.find("point");
            if (point_it == message.end()) co_return true;
            auto point = ts::read_point(*point_it);
            if (!point.ok()) co_return true;
            // Everything is captured by value, so the job does not depend on this coroutine's
            // locals.
            auto job = [feature = feature_, id = id_, p = *point] { return ts::set_overlay_target(*feature, id, p); };
            Status placed = co_await run_blocking(std::move(job));
            (void)placed;  // the page is not told; its next "config" shows the marker
        } else if (type == "geometry") {
            co_return co_await on_geometry(doc);
        }
        co_return true;
    }

    // Commits the region a page has drawn and always answers with an acknowledgement, whether the
    // reading, the commit or neither failed. The whole document is passed in, not just the
    // message, because the geometry reader needs it.
    asio::awaitable<bool> on_geometry(const JsonDocument& doc) {
        const Json& message = doc.value;
        const auto it = message.find("geometry");
        // A null for the reference below to bind to when the member is missing, so the reader
        // handles a missing geometry and an explicit null in the same way.
        const Json absent = nullptr;
        const Json& value = it == message.end() ? absent : *it;
        auto geometry = ts::read_geometry_member(doc, value, "geometry");
        Status outcome = geometry.ok() ? Status{} : Status(geometry.error());
        if (geometry.ok()) {
            // The page's id goes along with the region. The HTTP route commits through the same
            // function with no id.
            auto job = [feature = feature_, id = id_, g = *geometry] {
                return ts::calibration::commit_region(*feature, g, id);
            };
            outcome = co_await run_blocking(std::move(job));
        }
        // Read after the commit, so the page gets the revision in force now, also when its own
        // region was refused. The inner block releases the feature's lock before the send: holding
        // it while the coroutine is suspended would block everyone else for as long as the page
        // takes to read.
        std::uint64_t revision = 0;
        {
            auto data = feature_->lock();
            revision = data->calibration_revision;
        }
        const auto error = geometry_ack_error(outcome);
        Json ack = Json{{"type", "geometryAck"},
                        {"calibrationRevision", revision},
                        {"error", error ? Json(*error) : Json(nullptr)}};
        std::string text = write_sorted(ack);
        co_return co_await send(std::move(text));
    }

    std::shared_ptr<runtime::AppRuntime> runtime_;
    std::shared_ptr<ts::ThrowingStickerState> feature_;
    // Empty until run has registered the page; every call into the feature names the page by it.
    std::string id_;
    async::Receiver<Json> queue_;
    runtime::RealtimeReceiver realtime_;
    // Set by the first valid ping and never cleared.
    bool canvas_seen_ = false;
};

}  // namespace

namespace {

// The settings check's refusals are answered under their own codes, so the
// editor says them in the page's language; the message stays the program's
// sentence. Every other failure of a save is a plain bad request.
bool is_settings_refusal(const Error& error) { return !ts::tables::refusal_sentence(error.code()).empty(); }

// Used both when the body is read and when the settings are saved, so the same refusal looks the
// same from either step.
ApiError settings_refusal(const Error& error) { return api_error(400, error.code(), error.message()); }

// A conflict whose code stays what clients know it by, and whose reason says
// which of the feature's sentences it is.
ApiError conflict_answer(std::string code, const document::Refusal& refusal) {
    ApiError answer = api_error(409, std::move(code), std::string(refusal.sentence));
    answer.reason = std::string(refusal.code);
    return answer;
}

}  // namespace

// Turns the outcome of a commit into the sentence for the page, or nothing on success. The
// changed-calibration case is recognised by the error's message, not its code. All other failures,
// a geometry that does not read included, share the "not saved" sentence, so no internal text
// reaches the page.
std::optional<std::string> geometry_ack_error(const Status& outcome) {
    if (outcome.ok()) return std::nullopt;
    if (outcome.error().message() == "calibration_changed") return std::string(refusals::kRegionChanged.sentence);
    return std::string(refusals::kRegionNotSaved.sentence);
}

Awaitable<Reply> get_status(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto feature = feature_of(state);
    co_return json_response(ts::status_json(*feature));
}

Awaitable<Reply> put_settings(ServerState& state, Request& request) {
    // The body first: a body that does not read is refused before the guards.
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    // The settings are read from the raw text again; the parsed body above serves just to refuse
    // what is not readable JSON.
    auto update = ts::settings::read_settings_update(request.body);
    if (!update.ok()) {
        // A count too large for its record is refused as the check refuses 13.
        if (is_settings_refusal(update.error())) co_return settings_refusal(update.error());
        co_return json_shape_refusal(update.error().message());
    }
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto feature = feature_of(state);

    // The update carries the revision the client last saw, and a save can be refused as
    // "settings_changed" instead of overwriting newer settings. The status is read in the same job
    // after the save, so the answer already shows the new settings. The lambda is mutable because
    // the settings are moved out of it.
    auto job = [feature, u = std::move(*update)]() mutable -> Result<Json> {
        KV_TRY_STATUS(ts::update_settings(*feature, std::move(u.settings), u.revision));
        return ts::status_json(*feature);
    };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved.ok()) {
        // The order matters: the conflict is a 409 that tells the client to reload, the known
        // refusals keep their own codes, and the rest becomes a plain 400.
        if (saved.error().message() == "settings_changed") {
            co_return conflict_answer("settings_changed", refusals::kSettingsChanged);
        }
        if (is_settings_refusal(saved.error())) co_return settings_refusal(saved.error());
        co_return bad_request(saved.error().message());
    }
    co_return json_response(*saved);
}

namespace {

// Two uploads at a time for the whole process; a third is refused at once.
constexpr int kUploadSlots = 2;
// The limit for one uploaded file, the same as the picture limit, and applied to meshes as well.
constexpr std::size_t kMaxUploadPart = refusals::kImageMaxBytes;
// Allowed once for reaching the file part and once more for its data, so a slow upload can hold
// its slot for about 30 seconds of reading.
constexpr auto kPartReadLimit = 15s;
// Changed by try_take and the UploadSlot destructor alone, which keeps it between 0 and
// kUploadSlots.
std::atomic<int> uploads_in_use{0};

// One taken upload slot, given back when the last holder lets go: the
// request while it reads, then the blocking job until it ends.
class UploadSlot {
public:
    // Takes a slot without ever going over the limit. A failed exchange reloads held, so the loop
    // tests the current count again. With 1 in use, two requests may both read 1; one raises it to
    // 2, the other then sees 2, leaves the loop and gets null.
    static std::shared_ptr<UploadSlot> try_take() {
        int held = uploads_in_use.load();
        while (held < kUploadSlots) {
            if (uploads_in_use.compare_exchange_weak(held, held + 1)) return std::make_shared<UploadSlot>();
        }
        return nullptr;
    }
    // Public because make_shared needs it, but it does not count. Take slots through try_take: an
    // object made directly would lower the count at its end without having raised it.
    UploadSlot() = default;
    // A copy would give the same slot back twice, so a slot is shared through its shared pointer
    // instead.
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;
    ~UploadSlot() { uploads_in_use.fetch_sub(1); }
};

// The length test keeps the subtraction from wrapping below zero. Upper and lower case count
// alike, so "Cup.OBJ" is a mesh; the name ".obj" alone also passes.
bool ends_with_obj(std::string_view name) {
    return name.size() >= 4 && text::ascii_iequals(name.substr(name.size() - 4), ".obj");
}

// The display name of an upload: the file name's last path segment, at most
// 64 characters. Only ever shown and stored as text, never used as a path.
std::string upload_name(const std::optional<std::string>& file_name) {
    // A part without a file name gets a fixed name. A name that ends in a slash is different: its
    // last segment is empty and so is the result.
    if (!file_name) return "Vật mới";
    // Both separators are looked for, since some clients send a Windows path: "C:\art\cup.png"
    // becomes "cup.png". The cut that follows counts code points, so an accented letter is never
    // split in the middle.
    const auto slash = file_name->find_last_of("/\\");
    const std::string_view last =
        slash == std::string::npos ? std::string_view(*file_name) : std::string_view(*file_name).substr(slash + 1);
    return text::truncate_code_points(last, 64);
}

}  // namespace

Awaitable<Reply> list_assets(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto store = state.runtime->store;
    // The listing reads the store, so it runs on a blocking thread.
    auto job = [store] { return ts::assets::list_assets(*store); };
    auto listed = co_await run_blocking(std::move(job));
    if (!listed.ok()) co_return internal_error(listed.error());
    co_return json_response(*listed);
}

// Reads the first file part as it arrives and hands a copy to the library for checking and
// storing. The boundary and the guards are checked before a slot is taken, so a refused request
// never uses one. Every early return gives the slot back, because the local shared pointer is then
// its last holder.
Awaitable<Reply> upload_asset(ServerState& state, Request& request) {
    const auto boundary = multipart::boundary_of(request);
    if (!boundary) co_return multipart::boundary_refusal();
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto slot = UploadSlot::try_take();
    if (!slot) co_return bad_request(refusals::kUploadBusy);

    // A route without a streamed body (tests that call the handler) reads
    // the body it was given.
    auto stream = request.body_stream;
    // Called anew in each round, because the received bytes grow with every read.
    auto received = [&] { return stream ? stream->received() : std::string_view(request.body); };
    // Without a stream the body counts as complete. The loops below rely on the form reader not
    // asking for more in that case, since stream is then null.
    auto complete = [&] { return !stream || stream->complete(); };

    multipart::FormReader form(*boundary);
    multipart::Part part;
    // One deadline for the whole loop, not one per read, so a client sending a byte at a time
    // cannot stretch it.
    const auto head_deadline = Clock::now() + kPartReadLimit;
    for (;;) {
        // A broken form is refused as unreadable, and a form that ends before a part as missing
        // its file. Otherwise more bytes are awaited and the head is tried again from the larger
        // buffer.
        auto step = form.next_head(received(), complete(), part);
        if (!step.ok()) co_return bad_request(refusals::kUploadUnreadable);
        if (*step == multipart::FormReader::Step::end) co_return bad_request(refusals::kUploadMissing);
        if (*step == multipart::FormReader::Step::ready) break;
        auto more = co_await stream->read_more(head_deadline);
        if (!more.ok()) co_return bad_request(refusals::kUploadUnreadable);
    }
    // The kind is chosen from the file name alone: "cup.obj" is a mesh, and everything else, a
    // part without a name included, is an image. The library then checks the content against it.
    const std::string kind = part.file_name && ends_with_obj(*part.file_name) ? "mesh" : "image";
    std::string name = upload_name(part.file_name);

    std::string_view data;
    // A fresh deadline, so time spent on the head is not taken from the data.
    const auto data_deadline = Clock::now() + kPartReadLimit;
    for (;;) {
        auto step = form.part_data(received(), complete(), data);
        if (!step.ok()) co_return bad_request(refusals::kUploadTooLarge);
        if (*step == multipart::FormReader::Step::ready) break;
        auto more = co_await stream->read_more(data_deadline);
        if (!more.ok()) {
            // A timeout is told apart so the streamer hears that the connection was slow. Every
            // other read failure here is reported as too large.
            if (more.error().code() == "request_body_timeout") {
                co_return bad_request(refusals::kUploadSlow);
            }
            co_return bad_request(refusals::kUploadTooLarge);
        }
    }
    // Exactly the limit is still accepted. This tests the part's own size, which the limit on the
    // whole request body does not do.
    if (data.size() > kMaxUploadPart) co_return bad_request(refusals::kUploadPartTooLarge);

    auto store = state.runtime->store;
    // The data is a view into the request's buffer, so the job gets its own copy of the bytes. It
    // also gets its own share of the slot, which keeps the place taken during the checks.
    auto job = [store, slot, name = std::move(name), kind, bytes = std::string(data)]() mutable {
        auto answer = ts::assets::validate_upload(*store, name, kind, bytes);
        // Released before the job returns, so the place is free again by the time the client can
        // read the answer.
        slot.reset();
        return answer;
    };
    // Leaves the job as the one holder. Without this the slot would stay taken until the handler
    // itself ended.
    slot.reset();
    auto stored = co_await run_blocking(std::move(job));
    if (!stored.ok()) {
        // The library's and the mesh reader's refusals all start so; a picture's check names its code.
        if (stored.error().code().starts_with("throwing_asset_") || stored.error().message().starts_with("image_")) {
            // The library's own code (a full library, a picture's check) says which refusal it is.
            co_return with_reason_of(bad_request(stored.error().message()), stored.error());
        }
        co_return internal_error(stored.error());
    }
    co_return json_response(*stored);
}

Awaitable<Reply> delete_asset(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto feature = feature_of(state);
    const std::string* id = request.param("id");
    // A missing route parameter becomes an empty id and is left for the library to answer. The
    // call gets the whole feature and not just the store, unlike the listing.
    auto job = [feature, id = id ? *id : std::string()] { return ts::assets::delete_asset(*feature, id); };
    auto deleted = co_await run_blocking(std::move(job));
    if (!deleted.ok()) co_return with_reason_of(bad_request(deleted.error().message()), deleted.error());
    co_return json_response(Json{{"ok", true}});
}

Awaitable<Reply> overlay_socket(ServerState& state, Request& request) {
    // A plain request is answered before the guards run, since there is no socket to open.
    if (!request.websocket_upgrade) co_return text_response(400, "Connection header did not include 'upgrade'");
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    WebSocketUpgrade upgrade;
    upgrade.max_message_bytes = kThrowingMaxPageMessage;
    // The function captures the runtime and not the state or the request, because it runs after
    // this handler has returned. The session is held by this coroutine until run ends.
    upgrade.run = [runtime = state.runtime](std::shared_ptr<WebSocketSession> socket) -> Awaitable<void> {
        auto session = std::make_shared<OverlaySession>(runtime, std::move(socket));
        co_await session->run();
    };
    co_return upgrade;
}

Awaitable<Reply> sample_throw(ServerState& state, Request& request) {
    // Whatever body is sent is ignored.
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto feature = feature_of(state);
    auto queued = ts::test_throw_readiness(*feature);
    if (!queued.ok()) {
        // Both cases share the 409 and its code; the reason and the sentence tell a feature that
        // is switched off from one that is not ready.
        co_return conflict_answer("throw_not_ready",
                               queued.error().message() == "disabled" ? refusals::kEnableFirst : refusals::kNotReadyYet);
    }
    co_return json_response(Json{{"queued", true}});
}

namespace {
// Looks the id up among the overlay's media and sends a copy of the bytes. A missing feature, a
// missing id and an unknown id all give the same empty 404. The content type is set by the route,
// not by what was found.
Reply serve_media(ServerState& state, Request& request, std::string_view content_type, bool nosniff) {
    auto feature = feature_of(state);
    const std::string* id = request.param("id");
    auto bytes = feature && id ? ts::overlay_media(*feature, *id) : nullptr;
    if (!bytes) return text_response(404, "");
    Response response;
    response.status = 200;
    response.set_header("Content-Type", std::string(content_type));
    // Not to be kept by the browser, so every use asks again and an id that is gone gives a 404.
    response.set_header("Cache-Control", "no-store");
    if (nosniff) response.set_header("X-Content-Type-Options", "nosniff");
    response.body = *bytes;
    return response;
}
}  // namespace

Awaitable<Reply> serve_image(ServerState& state, Request& request) {
    co_return serve_media(state, request, "image/png", false);
}

Awaitable<Reply> serve_mesh(ServerState& state, Request& request) {
    // The mesh is sent as JSON with nosniff, so a browser keeps to the declared type.
    co_return serve_media(state, request, "application/json", true);
}

// Accepts two shapes. An array is read by position, so [true,false] sets enabled and overlay and
// leaves direct at its default. An object is read by name and must have "enabled", with the other
// two optional. The first problem ends the reading, and no partly filled body is returned.
Result<CalibrationBody> read_calibration_body(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    const Json& v = doc.value;
    CalibrationBody out;
    // Takes the key separately, so the array form names the member in its error just as the object
    // form does.
    auto boolean = [](const Json& value, std::string_view key, bool& into) -> Status {
        if (!value.is_boolean()) {
            return Error("json_wrong_type", std::string(key) + ": invalid type: " + std::string(json_type_name(value)) +
                                                ", expected a boolean");
        }
        into = value.get<bool>();
        return ok_status();
    };
    if (v.is_array()) {
        if (v.empty() || v.size() > 3) return Error("json_invalid_length", "invalid length " + std::to_string(v.size()) + ", expected 1 to 3 values");
        KV_TRY_STATUS(boolean(v[0], "enabled", out.enabled));
        if (v.size() > 1) KV_TRY_STATUS(boolean(v[1], "overlay", out.overlay));
        if (v.size() > 2) KV_TRY_STATUS(boolean(v[2], "direct", out.direct));
        return out;
    }
    if (!v.is_object()) return Error("json_not_record", "invalid type: " + std::string(json_type_name(v)) + ", expected struct Calibration");
    // The parsed object holds one value per key, so a repeated key can be seen only in the
    // document's list of duplicates. It is refused, since otherwise one of the two values would be
    // dropped silently.
    if (!doc.duplicates.empty()) return Error("json_duplicate_field", "duplicate field `" + doc.duplicates.front().key + "`");
    bool seen_enabled = false;
    for (const auto& [key, value] : v.items()) {
        if (key == "enabled") {
            KV_TRY_STATUS(boolean(value, key, out.enabled));
            seen_enabled = true;
        } else if (key == "overlay") {
            KV_TRY_STATUS(boolean(value, key, out.overlay));
        } else if (key == "direct") {
            KV_TRY_STATUS(boolean(value, key, out.direct));
        } else {
            // Unknown names are refused, so a misspelt "overlays" is an error instead of a silent
            // default.
            return Error("json_unknown_field", "unknown field `" + key + "`, expected one of `enabled`, `overlay`, `direct`");
        }
    }
    if (!seen_enabled) return Error("json_missing_field", "missing field `enabled`");
    return out;
}

// Like the calibration body, it takes an array or an object, but the folder is optional: {},
// {"folder":null} and [null] all leave it unset. An empty array is refused, because the array form
// needs exactly one value.
Result<WarudoSetupBody> read_warudo_setup_body(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    const Json& v = doc.value;
    WarudoSetupBody out;
    auto folder = [&](const Json& value) -> Status {
        if (value.is_null()) return ok_status();
        if (!value.is_string()) {
            return Error("json_wrong_type",
                         "folder: invalid type: " + std::string(json_type_name(value)) + ", expected a string or null");
        }
        out.folder = value.get<std::string>();
        return ok_status();
    };
    if (v.is_array()) {
        if (v.size() != 1) return Error("json_invalid_length", "invalid length " + std::to_string(v.size()) + ", expected 1 value");
        KV_TRY_STATUS(folder(v[0]));
        return out;
    }
    if (!v.is_object()) return Error("json_not_record", "invalid type: " + std::string(json_type_name(v)) + ", expected struct WarudoSetup");
    if (!doc.duplicates.empty()) return Error("json_duplicate_field", "duplicate field `" + doc.duplicates.front().key + "`");
    for (const auto& [key, value] : v.items()) {
        if (key != "folder") return Error("json_unknown_field", "unknown field `" + key + "`, expected `folder`");
        KV_TRY_STATUS(folder(value));
    }
    return out;
}

// The body is read and its shape checked before the guards, as in the other routes here that take
// a body. The installation works on files, so it runs on a blocking thread.
Awaitable<Reply> setup_warudo(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto setup = read_warudo_setup_body(request.body);
    if (!setup.ok()) co_return json_shape_refusal(setup.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto feature = feature_of(state);
    ts::warudo::install::WarudoSetup asked{setup->folder};
    auto job = [feature, asked]() -> Status { return ts::warudo::install::setup_job(*feature, asked); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) {
        const Error& e = done.error();
        // The installer's refusals are sentences for the streamer; its own
        // codes are mapped by the dashboard; anything else is ours.
        if (e.code() == ts::warudo::install::kRefusedCode) co_return bad_request(e.message());
        // This sends the code itself as the message, while the case above sends the sentence. The
        // refusal code is compared first, so its sentence wins even if the code should share this
        // prefix.
        if (e.code().starts_with("warudo_")) co_return bad_request(e.code());
        co_return internal_error(e);
    }
    co_return json_response(Json{{"ok", true}});
}

// The command is required and must be a string: ["!x"] and {"command":"!x"} mean the same. An
// empty string passes here, and its meaning is left to the command handling.
Result<SampleCommandBody> read_sample_command_body(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    const Json& v = doc.value;
    SampleCommandBody out;
    // Matters for the object form, where {} reaches the end without a command. The array form has
    // already proved its one value by its length.
    bool seen = false;
    auto command = [&](const Json& value) -> Status {
        if (!value.is_string()) {
            return Error("json_wrong_type",
                         "command: invalid type: " + std::string(json_type_name(value)) + ", expected a string");
        }
        out.command = value.get<std::string>();
        seen = true;
        return ok_status();
    };
    if (v.is_array()) {
        if (v.size() != 1) return Error("json_invalid_length", "invalid length " + std::to_string(v.size()) + ", expected 1 value");
        KV_TRY_STATUS(command(v[0]));
        return out;
    }
    if (!v.is_object()) return Error("json_not_record", "invalid type: " + std::string(json_type_name(v)) + ", expected struct SampleCommand");
    if (!doc.duplicates.empty()) return Error("json_duplicate_field", "duplicate field `" + doc.duplicates.front().key + "`");
    for (const auto& [key, value] : v.items()) {
        if (key != "command") return Error("json_unknown_field", "unknown field `" + key + "`, expected `command`");
        KV_TRY_STATUS(command(value));
    }
    if (!seen) return Error("json_missing_field", "missing field `command`");
    return out;
}

Awaitable<Reply> sample_command(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto sample = read_sample_command_body(request.body);
    if (!sample.ok()) co_return json_shape_refusal(sample.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto feature = feature_of(state);
    // The command's library asset is looked up in the store.
    auto job = [feature, text = sample->command]() -> Status { return ts::chat::sample_command(*feature, text); };
    auto queued = co_await run_blocking(std::move(job));
    if (!queued.ok()) {
        const std::string& text = queued.error().message();
        // A full queue and a mesh that waits for the overlay have their own sentences. Every other
        // failure is told as not ready.
        if (text == "queue_full") co_return bad_request(refusals::kQueueFull);
        co_return bad_request(text == "obs_waiting" ? refusals::kMeshNeedsOverlay : refusals::kSampleNotReady);
    }
    co_return json_response(Json{{"queued", true}});
}

Awaitable<Reply> retry_authorization(ServerState& state, Request& request) {
    // Whatever body is sent is ignored.
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto feature = feature_of(state);
    // Runs on a blocking thread and keeps the feature alive through its captured pointer. Its
    // failures are the program's own and not the client's, hence the internal error below.
    auto job = [feature]() -> Status { return ts::retry_vts_authorization(*feature); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return internal_error(done.error());
    co_return json_response(Json{{"ok", true}});
}

Awaitable<Reply> calibrate(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto calibration = read_calibration_body(request.body);
    if (!calibration.ok()) co_return json_shape_refusal(calibration.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto feature = feature_of(state);
    auto job = [feature, c = *calibration]() -> Result<Json> {
        // Overlay and direct together go to the shared output. All other combinations use the
        // plain calibration, which is told about overlay alone: [true,false,true] becomes
        // set_calibration with enabled true and overlay false. The status is read in the same job,
        // so the answer shows the new state.
        if (c.overlay && c.direct) {
            KV_TRY_STATUS(ts::shared_output::set_calibrating(*feature, c.enabled));
        } else {
            KV_TRY_STATUS(ts::set_calibration(*feature, c.enabled, c.overlay));
        }
        return ts::status_json(*feature);
    };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) {
        const std::string& text = done.error().message();
        // A feature that is switched off gets a sentence saying what to do first. Other messages
        // are passed on unchanged.
        if (text == "disabled") co_return bad_request(refusals::kEnableBeforeCalibrating);
        co_return bad_request(text);
    }
    co_return json_response(*done);
}

Awaitable<Reply> calibration_geometry(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto geometry = ts::read_geometry_text(request.body);
    if (!geometry.ok()) co_return json_shape_refusal(geometry.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto feature = feature_of(state);
    auto job = [feature, g = *geometry]() -> Result<Json> {
        // No page id is given, because the region comes from a request and not from an overlay
        // page. The commit is the same one the socket uses.
        KV_TRY_STATUS(ts::calibration::commit_region(*feature, g, std::nullopt));
        return ts::status_json(*feature);
    };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) {
        // The same message that geometry_ack_error tests for. Here it becomes a 409 with a reason,
        // so the client can tell an outdated region from a bad one.
        if (done.error().message() == "calibration_changed") {
            co_return conflict_answer("calibration_changed", refusals::kRegionChanged);
        }
        co_return bad_request(done.error().message());
    }
    co_return json_response(*done);
}

Awaitable<Reply> explosion_audio(ServerState& state, Request& request) {
    (void)state;
    (void)request;
    Response response;
    response.status = 200;
    response.set_header("Content-Type", "audio/wav");
    // The sound does not depend on the state or the request, so caches may keep it for 86400
    // seconds, which is one day. The media routes above forbid storing instead.
    response.set_header("Cache-Control", "public, max-age=86400");
    response.body = ts::impact_effect::explosion_wav();
    co_return response;
}

}  // namespace korvanel::server::throwing_routes
