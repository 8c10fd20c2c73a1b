/*
 * Runs a loopback WebSocket server that plays the bridge's side of the protocol for tests. One
 * background thread runs the io_context: it accepts connections, checks the handshake, sends a
 * hello and answers each request of the single owner from a scripted state. Replies pass through a
 * per-connection queue, so the coroutines never write to the socket directly. The test thread
 * changes the script and reads the recorded requests, headers and close codes under one mutex;
 * connections and their queues belong to the io thread. Props advance only when status requests
 * arrive, not with time.
 */
#include "warudo_stand_in.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/time.h"

namespace korvanel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Completion results arrive as a tuple with the error code first, so the coroutines test ec where
// plain use_awaitable would throw.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

// A throw in flight. polls counts the status requests seen since the launch and decides when the
// prop completes.
struct Prop {
    std::string job_id;
    int polls = 0;
};

struct Connection;

}  // namespace

// Shared by the public methods and the io thread, which also holds a reference to it while it
// runs. io comes first because the acceptor is constructed on it and must be destroyed before it.
struct WarudoStandIn::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    // Not recursive: code that holds it must not call a public method that takes it again.
    mutable std::mutex mutex;
    Script script;
    std::size_t connections = 0;
    std::vector<int> closes;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Json> log;
    std::string last_status;
    // io thread only
    Connection* owner = nullptr;
    // The deque remembers the order for dropping the oldest id and the set answers lookups; the
    // two must change together.
    std::deque<std::string> seen_jobs;
    std::set<std::string> seen_set;
    std::deque<std::string> media;  // cached media ids, oldest first
    std::vector<Prop> props;
    std::deque<Json> completed;
    std::uint64_t launched = 0;
    std::list<std::weak_ptr<Connection>> all;
};

namespace {

using Outgoing = std::variant<std::string, int>;  // a text frame, or a close with that code

// Must be owned by a shared_ptr, because send() calls shared_from_this(). Use it on the io thread
// only, as the queue and flags have no lock.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(websocket::stream<beast::tcp_stream> s, WarudoStandIn::Impl& i) : ws(std::move(s)), impl(i) {}
    websocket::stream<beast::tcp_stream> ws;
    WarudoStandIn::Impl& impl;
    std::deque<Outgoing> queue;
    bool writing = false;
    bool closed = false;
    std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();

    // While a drain is writing, a new item is only queued and that drain picks it up. The drain
    // holds its own reference, so a refused connection lives on until its close is sent, although
    // serve has already returned.
    void send(Outgoing out) {
        queue.push_back(std::move(out));
        if (!writing) asio::co_spawn(impl.io, drain(shared_from_this()), asio::detached);
    }
    static asio::awaitable<void> drain(std::shared_ptr<Connection> self) {
        self->writing = true;
        while (!self->queue.empty() && !self->closed) {
            Outgoing next = std::move(self->queue.front());
            self->queue.pop_front();
            if (auto* text = std::get_if<std::string>(&next)) {
                self->ws.text(true);
                auto [ec, n] = co_await self->ws.async_write(asio::buffer(*text), nothrow);
                // A failed write ends the loop, drops what is still queued and also stops the
                // silence watch.
                if (ec) self->closed = true;
            } else {
                const int code = std::get<int>(next);
                {
                    std::lock_guard lock(self->impl.mutex);
                    // Recorded before the close handshake starts, so closes_sent() may list a code
                    // that the client has not received yet.
                    self->impl.closes.push_back(code);
                }
                auto closing = self->ws.async_close(static_cast<websocket::close_code>(code), nothrow);
                co_await std::move(closing);
                // Nothing queued behind a close is ever sent, since the loop ends here and a later
                // drain finds closed set.
                self->closed = true;
                beast::get_lowest_layer(self->ws).close();
            }
        }
        self->writing = false;
    }
};

// Only an absent member gives the fallback; one that is present but null comes back as null.
Json member_or(const Json& o, const char* key, Json fallback) {
    const auto it = o.find(key);
    return it == o.end() ? fallback : *it;
}

bool is_hex(std::string_view s, std::size_t n) {
    // The cast matters because isxdigit is undefined for negative char values, which bytes above
    // 127 can be.
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Checks only the 8-4-4-4-12 shape with hex digits in either case, not the version or variant
// bits.
bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// Thrown by the checks and caught in handle(), which turns the code into an error reply. The
// connection stays open.
struct Refused {
    std::string code;
};

// A checked number: absent takes `lo`; outside the range is refused.
double number(const Json& o, const char* key, double lo, double hi, const char* code = "warudo_invalid_request") {
    // Null counts as absent, and both bounds are allowed: for size, 0.04 and 0.3 pass and 0.31 is
    // refused. NaN is false in both comparisons, so isfinite has to catch it.
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return lo;
    if (!it->is_number()) throw Refused{code};
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < lo || v > hi) throw Refused{code};
    return v;
}

// Looks only at the first 24 bytes: the 8-byte signature, the length and type of the first chunk
// (4 bytes each), then width at 16 and height at 20. The 2 MiB limit applies to the decoded bytes,
// not to the base64 text.
void check_png(const std::string& base64) {
    auto bytes = base64_decode(base64);
    if (!bytes.ok() || bytes->size() < 24 || bytes->size() > 2'097'152) throw Refused{"warudo_invalid_request"};
    static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
    if (bytes->compare(0, 8, kSignature) != 0) throw Refused{"warudo_invalid_request"};
    // Reads four bytes with the highest first: 00 00 04 00 gives 1024, the largest side allowed.
    // The inner cast keeps bytes above 127 from being sign-extended.
    auto be = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t((*bytes)[at])) << 24) | (std::uint32_t(std::uint8_t((*bytes)[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t((*bytes)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*bytes)[at + 3]));
    };
    const auto w = be(16), h = be(20);
    if (w < 1 || w > 1024 || h < 1 || h > 1024) throw Refused{"warudo_invalid_request"};
}

// The measurements are fixed so that tests can compare them exactly. A null reason means the prop
// is still in flight, and the report then has neither reason nor lifetimeMs.
Json report(const std::string& job, bool hit, const char* reason) {
    Json r{{"id", job},
           {"timingVersion", 1},
           {"createdAtMs", 1'700'000'000'000},
           {"hit", hit},
           {"flightToContactMs", 312.25},
           {"firstUnityUpdateMs", 4.5},
           {"impactHandlingMs", 0.75},
           {"reactionApplied", hit},
           {"bodyReactionApplied", hit},
           {"bodyDeltaVelocity", 0.125},
           {"contactRegion", hit ? Json("head") : Json(nullptr)},
           {"contactDeltaVelocity", 1.25},
           {"contactAngularVelocity", 0.5},
           {"hitRegionPeakDegrees", 12.5},
           {"adjacentPeakDegrees", 4.25},
           {"distantPeakDegrees", 1.125},
           {"hitRegionPeakDisplacement", 0.0625},
           {"visibleReactionObserved", hit},
           {"visibleTimingVersion", 2},
           {"visibleObservationPhase", "camera_post_render"},
           {"visibleHitRegionPeakDegrees", 11.75},
           {"visibleAdjacentPeakDegrees", 3.5},
           {"visibleDistantPeakDegrees", 1.0},
           {"contactToVisibleReactionMs", 16.5},
           {"visibleSamples", 42}};
    if (reason != nullptr) {
        r["reason"] = reason;
        r["lifetimeMs"] = 1912.5;
    }
    return r;
}

// An empty id is accepted only when there is exactly one model, as the choice would otherwise be
// ambiguous. The result points into the script, so it is valid only while the caller holds the
// mutex.
const Json* pick_model(const Json& models, const std::string& id) {
    if (id.empty()) return models.size() == 1 ? &models[0] : nullptr;
    for (const auto& m : models) {
        if (m.value("id", "") == id) return &m;
    }
    return nullptr;
}

// The caller must hold the mutex. The lists can be padded through the script to make the reply
// larger, but the counts stay real: two props with pad_active 3 give active 2 and five entries in
// activeTimings.
Json status_reply(WarudoStandIn::Impl& impl) {
    const auto& s = impl.script;
    Json active = Json::array(), objects = Json::array();
    for (const auto& p : impl.props) {
        active.push_back(report(p.job_id, false, nullptr));
        objects.push_back(p.job_id);
    }
    for (std::size_t i = 0; i < s.pad_active; ++i) active.push_back(report(new_uuid_v4(), false, nullptr));
    Json completed = Json::array();
    for (const auto& c : impl.completed) completed.push_back(c);
    for (std::size_t i = 0; i < s.pad_completed; ++i) completed.push_back(report(new_uuid_v4(), true, "completed"));
    Json cached = Json::array();
    for (const auto& m : impl.media) cached.push_back(m);
    return Json{{"protocol", 1},
                {"ok", true},
                {"bridgeVersion", s.bridge_version},
                {"active", impl.props.size()},
                {"cachedMedia", cached},
                {"camera", Json{{"available", true}, {"propsVisible", true}}},
                {"launched", impl.launched},
                {"hits", impl.launched},
                {"finished", impl.completed.size()},
                {"trimmed", 0},
                {"frameMs", 16.67},
                {"contactMode", "render_bones"},
                {"surfacePreparing", s.surface_preparing},
                {"surfaceBuildMs", 120},
                {"surfaceTriangles", 20000},
                {"surfaceParts", 12},
                {"surfaceBuilds", 1},
                {"focused", true},
                {"targetFps", 60},
                {"effectBudget", 24},
                {"activeFrameMaxMs", 18.25},
                {"ownsPhysics", !impl.props.empty()},
                {"ownedExpression", ""},
                {"lastImpact", nullptr},
                {"reactionPeakDegrees", 0},
                {"reactionPresentation", "camera_render"},
                {"bodyReaction", Json{{"active", false}, {"hits", 0}, {"peakDisplacement", 0}, {"peakSpeed", 0}}},
                {"reactingMuscles", 0},
                {"objects", objects},
                {"activeTimings", active},
                {"completed", completed},
                {"models", s.models}};
}

// The report is made before the erase because it needs the job id. Later props move down by one,
// so a loop must look at the same index again. Only the newest 128 reports are kept, which also
// caps the finished count.
void end_prop(WarudoStandIn::Impl& impl, std::size_t index, const char* reason, bool hit) {
    impl.completed.push_back(report(impl.props[index].job_id, hit, reason));
    while (impl.completed.size() > 128) impl.completed.pop_front();
    impl.props.erase(impl.props.begin() + static_cast<std::ptrdiff_t>(index));
}

void clear_all(WarudoStandIn::Impl& impl) {
    while (!impl.props.empty()) end_prop(impl, 0, "cancelled", false);
}

// Makes every check before it changes any state, so a refused throw leaves nothing behind and its
// job id can be used again. The result travels through timing or a Refused; the returned object is
// always empty.
Json handle_throw(WarudoStandIn::Impl& impl, const Json& r, Json& timing) {
    const auto& s = impl.script;
    const std::string job = member_or(r, "jobId", "").is_string() ? r["jobId"].get<std::string>() : "";
    if (!is_uuid(job)) throw Refused{"warudo_invalid_request"};
    // Comes before the model checks, so repeating an accepted job is still acknowledged after the
    // model has changed. Nothing is launched a second time.
    if (impl.seen_set.count(job) > 0) {
        timing["duplicate"] = true;
        return Json::object();
    }
    const std::string model_id = r.value("modelId", "");
    const Json* model = pick_model(s.models, model_id);
    // With several models an empty or unknown id means that the client has to choose; with one
    // model or none, the same failure is reported as no model.
    if (!model) throw Refused{s.models.size() > 1 ? "warudo_select_model" : "warudo_no_model"};
    if (!model->value("supported", false)) throw Refused{"warudo_unsupported_model"};
    if (member_or(r, "modelGeneration", nullptr) != (*model)["generation"]) throw Refused{"warudo_model_changed"};
    number(r, "size", 0.04, 0.3);
    number(r, "durationMs", 600, 2400);
    number(r, "recoil", 0, 1.8);
    number(r, "recoverySeconds", 0.4, 3);
    number(r, "volume", 0, 1);
    number(r, "expressionSeconds", 0.2, 5);
    number(r, "bodyForce", 0, 2);
    const double explosion = number(r, "explosionVolume", 0, 1);
    if (r.value("expression", "").size() > 128) throw Refused{"warudo_invalid_request"};
    const Json effect = member_or(r, "impactEffect", Json::object());
    // The effect's own fields are checked only when it is enabled. An explosion volume above 0
    // then also needs the explosionAudio capability in the script, or the throw is refused as
    // updating.
    if (effect.is_object() && effect.value("enabled", false)) {
        number(effect, "size", 0.5, 3);
        number(effect, "durationMs", 150, 1000);
        number(effect, "force", 0, 2);
        const std::string color = effect.value("color", "");
        if (color.size() != 7 || color[0] != '#' || !is_hex(std::string_view(color).substr(1), 6)) {
            throw Refused{"warudo_invalid_media"};
        }
        if (explosion > 0 && !s.capabilities.value("explosionAudio", false)) throw Refused{"warudo_updating"};
    }
    const std::string media_id = r.value("mediaId", "");
    if (!is_hex(media_id, 64)) throw Refused{"warudo_invalid_request"};
    // A cached id needs no media in the request. The hit is noted in timing before the media
    // checks, so a refusal from them reports it too.
    const bool cached = std::find(impl.media.begin(), impl.media.end(), media_id) != impl.media.end();
    timing["resourceCacheHit"] = cached;
    if (!cached) {
        const std::string kind = r.value("kind", "");
        if (kind == "image") {
            if (!r.contains("png") || !r["png"].is_string()) throw Refused{"warudo_invalid_request"};
            check_png(r["png"].get<std::string>());
        } else if (kind == "mesh") {
            if (r.contains("preset")) {
                const std::string preset = r.value("preset", "");
                if (preset != "ball" && preset != "pipe" && preset != "bomb") throw Refused{"warudo_invalid_request"};
            } else {
                const Json positions = member_or(r, "positions", nullptr);
                // The count must be a multiple of nine, from 1 to 20'000 groups: 18 numbers pass
                // and 20 are refused. Each number must lie between -1 and 1.
                if (!positions.is_array() || positions.size() < 9 || positions.size() > 180'000 || positions.size() % 9) {
                    throw Refused{"warudo_invalid_request"};
                }
                for (const auto& v : positions) {
                    if (!v.is_number() || std::abs(v.get<double>()) > 1) throw Refused{"warudo_invalid_request"};
                }
            }
        } else {
            throw Refused{"warudo_invalid_request"};
        }
        // The cache holds 32 ids, and the 33rd pushes out the one added first. A hit does not
        // renew an id's place, so a often used id can also drop out and then needs its media sent
        // again.
        if (impl.media.size() >= 32) impl.media.pop_front();
        impl.media.push_back(media_id);
    }
    impl.seen_jobs.push_back(job);
    impl.seen_set.insert(job);
    if (impl.seen_jobs.size() > 4096) {
        // The set entry goes first, while front() still names the id to forget. After 4096 newer
        // jobs an old id would count as new.
        impl.seen_set.erase(impl.seen_jobs.front());
        impl.seen_jobs.pop_front();
    }
    impl.props.push_back(Prop{job, 0});
    ++impl.launched;
    timing["resourceMs"] = 1.5;
    timing["vertices"] = 4;
    timing["spawnMs"] = 0.25;
    timing["createdAtMs"] = 1'700'000'000'000;
    return Json::object();
}

// One message of the owner; the replies to send.
std::vector<std::string> handle(WarudoStandIn::Impl& impl, const Json& r) {
    const std::string id = r.is_object() && r.contains("id") && r["id"].is_string() ? r["id"].get<std::string>() : "";
    const std::string type = r.value("type", "");
    {
        // A silenced type is still logged, but gets no reply and changes nothing: a silenced
        // status does not age the props, and a silenced throw launches none.
        std::lock_guard lock(impl.mutex);
        impl.log.push_back(r);
        if (std::find(impl.script.silent.begin(), impl.script.silent.end(), type) != impl.script.silent.end()) return {};
    }
    std::lock_guard lock(impl.mutex);
    Json timing{{"version", 1}, {"bridgeParseMs", 0.1}, {"unityWaitMs", 0.2}};
    try {
        if (id.size() > 64) throw Refused{"warudo_invalid_request"};
        if (type == "status") {
            // i moves on only when the prop stays, because end_prop shifts the next one into its
            // place. With complete_after_polls 2 the third status gives 3 > 2 and ends the prop,
            // and that same reply lists it as completed. 0 ends it at the first status, and a
            // negative value keeps it in flight.
            for (std::size_t i = 0; i < impl.props.size();) {
                ++impl.props[i].polls;
                if (impl.script.complete_after_polls >= 0 && impl.props[i].polls > impl.script.complete_after_polls) {
                    end_prop(impl, i, "completed", impl.script.hit);
                } else {
                    ++i;
                }
            }
        } else if (type == "clear") {
            clear_all(impl);
        } else if (type == "cancel") {
            // An unknown job is no error: nothing changes and the normal status goes back.
            const std::string job = r.value("jobId", "");
            for (std::size_t i = 0; i < impl.props.size(); ++i) {
                if (impl.props[i].job_id == job) {
                    end_prop(impl, i, "cancelled", false);
                    break;
                }
            }
        } else if (type == "throw") {
            handle_throw(impl, r, timing);
            timing["bridgeTotalMs"] = 2.0;
            // The short acknowledgement leaves out the whole status and does not touch
            // last_status.
            if (r.value("compactAck", false)) {
                return {write_sorted(Json{{"id", id},
                                          {"ok", true},
                                          {"protocol", 1},
                                          {"bridgeDispatchMs", 2},
                                          {"renderedAtMs", korvanel::time::to_unix_millis(korvanel::time::now_utc())},
                                          {"timing", timing}})};
            }
        } else {
            throw Refused{"warudo_invalid_request"};
        }
        Json reply = status_reply(impl);
        reply["id"] = id;
        if (type == "throw") reply["timing"] = timing;
        impl.last_status = write_sorted(reply);
        return {impl.last_status};
    } catch (const Refused& refused) {
        // timing holds whatever was filled in before the refusal, such as resourceCacheHit.
        Json reply{{"id", id}, {"error", refused.code}};
        if (refused.code != "warudo_busy") reply["timing"] = timing;
        return {write_sorted(reply)};
    }
}

// Carries one client from the HTTP request to the end of its connection. The upgrade is accepted
// before the checks, so a refused client sees a WebSocket close code and not an HTTP error.
asio::awaitable<void> serve(tcp::socket socket, WarudoStandIn::Impl& impl) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, nothrow);
    if (rec || !websocket::is_upgrade(req)) co_return;
    stream.expires_never();
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // Leaves room for the largest image: 2'097'152 bytes become 2'796'204 characters of base64.
    ws.read_message_max(4 * 1024 * 1024);
    auto [aec] = co_await ws.async_accept(req, nothrow);
    if (aec) co_return;
    auto self = std::make_shared<Connection>(std::move(ws), impl);
    impl.all.push_back(self);
    bool allowed = false;
    {
        // Counts the connection and keeps its headers before the decision, so tests can inspect
        // refused attempts as well.
        std::lock_guard lock(impl.mutex);
        ++impl.connections;
        impl.headers.clear();
        for (const auto& field : req) impl.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const std::string expected = "Bearer " + impl.script.key;
        const auto auth = req.find(http::field::authorization);
        // The header must exist before its value is read. An Origin header of any value is
        // refused, as is any target but the exact path.
        allowed = auth != req.end() && crypto::constant_time_equals(auth->value(), expected) &&
                  req.find(http::field::origin) == req.end() && std::string(req.target()) == "/korvanel";
    }
    if (!allowed) {
        self->send(1008);
        co_return;
    }
    // One client owns the bridge at a time. A second one gets the busy error and a normal close,
    // and the owner is not disturbed.
    if (impl.owner != nullptr) {
        self->send(write_sorted(Json{{"error", "warudo_busy"}}));
        self->send(1000);
        co_return;
    }
    impl.owner = self.get();
    {
        std::lock_guard lock(impl.mutex);
        // A new owner starts without props, reports or remembered jobs. The media cache and the
        // launched count stay, so a client that reconnects can still throw by media id alone.
        impl.props.clear();
        impl.completed.clear();
        impl.seen_jobs.clear();
        impl.seen_set.clear();
        Json hello = impl.script.capabilities;
        hello["type"] = "hello";
        hello["protocol"] = impl.script.protocol;
        self->send(write_sorted(hello));
    }
    // The owner's silence watch.
    asio::co_spawn(
        impl.io,
        [self, &impl]() -> asio::awaitable<void> {
            asio::steady_timer t(impl.io);
            while (!self->closed) {
                // Silence is noticed up to about 50 ms late. The limit is read again on each
                // round, so a test can change it during a connection. Only text frames renew
                // heard.
                t.expires_after(std::chrono::milliseconds(50));
                co_await t.async_wait(nothrow);
                std::chrono::milliseconds limit;
                {
                    std::lock_guard lock(impl.mutex);
                    limit = impl.script.idle_limit;
                }
                if (std::chrono::steady_clock::now() - self->heard > limit) {
                    self->send(1008);
                    co_return;
                }
            }
        },
        asio::detached);
    while (!self->closed) {
        beast::flat_buffer frame;
        auto [ec, n] = co_await self->ws.async_read(frame, nothrow);
        if (ec) break;
        if (!self->ws.got_text()) {
            self->send(1008);
            break;
        }
        self->heard = std::chrono::steady_clock::now();
        // With exceptions turned off, bad JSON gives a discarded value, which fails is_object()
        // just as an array or a bare number does.
        Json request = Json::parse(beast::buffers_to_string(frame.data()), nullptr, false);
        if (!request.is_object()) {
            self->send(1008);
            break;
        }
        for (auto& reply : handle(impl, request)) self->send(std::move(reply));
    }
    self->closed = true;
    // Frees the place for the next client. Props still in flight disappear without a completed
    // report.
    if (impl.owner == self.get()) {
        impl.owner = nullptr;
        std::lock_guard lock(impl.mutex);
        impl.props.clear();
    }
    // Let a queued close go out.
    asio::steady_timer t(impl.io, std::chrono::milliseconds(100));
    co_await t.async_wait(nothrow);
}

// Gives each connection its own coroutine and goes straight back to accepting, which lets a second
// client in while the owner is being served. An accept error ends the loop for good.
asio::awaitable<void> accept_loop(WarudoStandIn::Impl& impl) {
    for (;;) {
        auto [ec, socket] = co_await impl.acceptor.async_accept(nothrow);
        if (ec) co_return;
        asio::co_spawn(impl.io, serve(std::move(socket), impl), asio::detached);
    }
}

}  // namespace

// Port 0 lets the system pick a free port, so tests can run side by side. The socket is already
// listening when the constructor returns, so a client may connect at once.
WarudoStandIn::WarudoStandIn() : impl_(std::make_shared<Impl>()) {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    // Spawned before the thread starts: without pending work run() would return immediately.
    asio::co_spawn(impl_->io, accept_loop(*impl_), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

WarudoStandIn::~WarudoStandIn() {
    // Pending coroutines are abandoned, so no close frames go out. The join makes sure that the io
    // thread no longer uses the state when it is released.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t WarudoStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }

void WarudoStandIn::script(const std::function<void(Script&)>& change) {
    std::lock_guard lock(impl_->mutex);
    change(impl_->script);
}

std::size_t WarudoStandIn::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::vector<int> WarudoStandIn::closes_sent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closes;
}

std::vector<std::pair<std::string, std::string>> WarudoStandIn::last_headers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->headers;
}

// Returns a copy in order of arrival, including requests that were refused or silenced.
std::vector<Json> WarudoStandIn::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<Json> WarudoStandIn::requests_of(const std::string& type) const {
    std::vector<Json> out;
    // Takes no lock itself, because requests() does and the mutex cannot be taken twice.
    for (auto& r : requests()) {
        if (r.value("type", "") == type) out.push_back(r);
    }
    return out;
}

// Empty until the first full status reply; compact acknowledgements and errors leave it unchanged.
std::string WarudoStandIn::last_status_text() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_status;
}

// Checks the condition at least once, even with a limit of zero, and then about every 10 ms. It
// holds no lock meanwhile, so the condition may call the other methods.
bool WarudoStandIn::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void WarudoStandIn::close_all() {
    // Posted because the connections' queues belong to the io thread. The method returns before
    // any close has been sent.
    asio::post(impl_->io, [impl = impl_] {
        for (auto& weak : impl->all)
            if (auto c = weak.lock(); c && !c->closed) c->send(1000);
    });
}

}  // namespace korvanel::testing
