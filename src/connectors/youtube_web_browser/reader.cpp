#include "connectors/youtube_web_browser/reader.h"

#include <cmath>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "connectors/youtube_web/responses.h"
#include "connectors/youtube_web/urls.h"
#include "connectors/youtube_web_browser/page_scripts.h"
#include "core/async/task.h"
#include "runtime/connectors/addresses.h"
#include "youtube_browser/origins.h"

namespace korvanel::connectors::youtube_web_browser {

namespace {

using namespace std::chrono_literals;
using youtube_browser::DevToolsEvent;
using youtube_browser::OwnedBrowser;
using youtube_browser::PageScript;

WebChatError fail(std::string code) { return WebChatError{std::move(code)}; }

std::string text_at(const Json& value, const char* pointer) {
    const Json::json_pointer ptr(pointer);
    if (!value.contains(ptr)) return {};
    const Json& v = value.at(ptr);
    return v.is_string() ? v.get<std::string>() : std::string();
}

bool is_true(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool valid_frame_text(const Json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    return youtube_browser::is_valid_target_id(s);
}

SignedIn signed_in_of(const Json& snapshot) {
    const auto it = snapshot.find("signedIn");
    if (it == snapshot.end() || !it->is_boolean()) return SignedIn::unknown;
    return it->get<bool>() ? SignedIn::yes : SignedIn::no;
}

std::optional<WebChatError> probe_verdict(ProbeState state) {
    switch (state) {
        case ProbeState::live: return std::nullopt;
        case ProbeState::upcoming: return fail("youtube_web_stream_upcoming");
        case ProbeState::ended: return fail("youtube_web_stream_ended");
        case ProbeState::login_required: return fail("youtube_web_login_required");
        case ProbeState::permission_required: return fail("youtube_web_permission_required");
        default: return fail("youtube_web_chat_unavailable");
    }
}

WebChatError class_verdict(SnapshotClass cls) {
    switch (cls) {
        case SnapshotClass::sign_in_needed: return fail("youtube_web_login_required");
        case SnapshotClass::no_permission: return fail("youtube_web_permission_required");
        case SnapshotClass::chat_disabled: return fail("youtube_web_chat_disabled");
        case SnapshotClass::browser_unsupported: return fail("youtube_web_browser_unsupported");
        case SnapshotClass::location_not_allowed: return fail("youtube_web_browser_navigation_changed");
        default: return fail("youtube_web_chat_unavailable");
    }
}

// Runtime.evaluate of a compiled-in script on the reader's page, bounded.
asio::awaitable<Result<Json>> evaluate_script(std::shared_ptr<OwnedBrowser> browser, std::string session_id,
                                              const PageScript& script, bool await_promise, int timeout_ms,
                                              milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!youtube_browser::is_alive(*browser)) co_return Error("youtube_browser_disconnected", "browser gone");
    Json params = {{"expression", script.expression()},
                   {"returnByValue", true},
                   {"awaitPromise", await_promise},
                   {"timeout", timeout_ms}};
    auto connection = browser->connection();
    auto request = connection->send("Runtime.evaluate", std::move(params), std::move(session_id),
                                    youtube_browser::CommandScope::page_script);
    auto timer = async::sleep_for(limit);
    auto outcome = co_await (std::move(request) || std::move(timer));
    if (outcome.index() == 1) co_return Error("youtube_browser_call_timeout", "the page script did not finish");
    co_return std::move(std::get<0>(outcome));
}

}  // namespace

// ---- Small readers --------------------------------------------------------------

ProbeState probe_state_from_text(std::string_view text) {
    static constexpr std::pair<std::string_view, ProbeState> kStates[] = {
        {"live", ProbeState::live},
        {"upcoming", ProbeState::upcoming},
        {"ended", ProbeState::ended},
        {"login_required", ProbeState::login_required},
        {"permission_required", ProbeState::permission_required},
        {"unavailable", ProbeState::unavailable},
    };
    for (const auto& [name, state] : kStates) {
        if (name == text) return state;
    }
    return ProbeState::unknown;
}

std::optional<FrameRef> frame_ref(const Json& frame) {
    if (!frame.is_object()) return std::nullopt;
    const auto id = frame.find("id");
    const auto loader = frame.find("loaderId");
    if (id == frame.end() || loader == frame.end() || !valid_frame_text(*id) || !valid_frame_text(*loader)) {
        return std::nullopt;
    }
    return FrameRef{id->get<std::string>(), loader->get<std::string>()};
}

SnapshotClass classify_snapshot(const Json& result) {
    if (!is_true(result, "locationAllowed")) return SnapshotClass::location_not_allowed;
    if (is_true(result, "unsupportedBrowser")) return SnapshotClass::browser_unsupported;
    if (is_true(result, "replay")) return SnapshotClass::chat_disabled;
    if (is_true(result, "readable")) return is_true(result, "liveSelected") ? SnapshotClass::ready : SnapshotClass::not_ready;
    std::string notice;
    if (const auto it = result.find("readNotice"); it != result.end() && it->is_string()) notice = it->get<std::string>();
    for (auto& c : notice) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    struct Phrases {
        SnapshotClass cls;
        std::initializer_list<std::string_view> phrases;
    };
    // In this order: a notice naming both a sign-in and a permission asks for the sign-in.
    static const Phrases kPhrases[] = {
        {SnapshotClass::sign_in_needed,
         {"sign in to view", "sign in to watch", "sign in to confirm", "log in to view", "log in to watch"}},
        {SnapshotClass::no_permission,
         {"private video", "members-only", "members only", "join this channel", "don't have access",
          "do not have access", "not available to this account"}},
        {SnapshotClass::chat_disabled, {"live chat is disabled", "chat is disabled", "chat is closed", "chat has ended"}},
        {SnapshotClass::chat_unavailable,
         {"live chat is unavailable", "live chat is currently unavailable", "live chat is not available"}},
    };
    for (const auto& list : kPhrases) {
        for (const auto phrase : list.phrases) {
            if (notice.find(phrase) != std::string::npos) return list.cls;
        }
    }
    return SnapshotClass::not_ready;
}

Result<std::string> live_chat_page_url(std::string_view video_id) {
    const auto parsed = youtube_web::parse_live_url(video_id);
    if (!parsed || *parsed != video_id) return Error("youtube_web_url_invalid", "not a video id");
    return std::string(youtube_browser::kYoutubeWebOrigin) + "/live_chat?is_popout=1&v=" + *parsed + "&hl=en&gl=US";
}

namespace {
bool plain_https_on(std::string_view text, std::string_view host, std::optional<std::string_view> path = std::nullopt) {
    const auto u = runtime::connectors::parse_url(text);
    if (!u || u->scheme != "https" || u->host != host || !u->userinfo.empty() || u->port) return false;
    return !path || u->path == *path;
}
}  // namespace

bool is_sign_in_page_url(std::string_view url) { return plain_https_on(url, youtube_browser::kGoogleSignInHost); }

bool is_watch_or_home_url(std::string_view url) {
    return plain_https_on(url, youtube_browser::kYoutubeWebHost, "/watch") ||
           plain_https_on(url, youtube_browser::kYoutubeWebHost, "/");
}

bool is_target_gone_event(const DevToolsEvent& event, std::string_view target_id, std::string_view session_id) {
    const auto param = [&](const char* key) { return text_at(event.params, key); };
    if (event.method == "Inspector.detached") return event.session_id && *event.session_id == session_id;
    if (event.method == "Target.targetCrashed" || event.method == "Target.targetDestroyed") {
        return param("/targetId") == target_id;
    }
    if (event.method == "Target.detachedFromTarget") return param("/sessionId") == session_id;
    return false;
}

bool is_tracked_frame(const FrameRef& frame, const Json& params) {
    return text_at(params, "/frameId") == frame.id && text_at(params, "/loaderId") == frame.loader_id;
}

std::optional<double> chat_request_wall_time(const Json& params, double boundary) {
    if (!youtube_web_browser::is_live_chat_request_url(text_at(params, "/request/url"))) return std::nullopt;
    const auto it = params.find("wallTime");
    if (it == params.end() || !it->is_number()) return std::nullopt;
    const double ms = it->get<double>() * 1000.0;
    if (!std::isfinite(ms) || ms <= 0 || ms < boundary) return std::nullopt;
    return ms;
}

// ---- The reader -------------------------------------------------------------------

struct ProbeSlot {
    std::mutex mu;
    bool done = false;
    std::optional<Result<ProbeResult>> outcome;
    async::TaskHandle task;
};

ChatPageReader::ChatPageReader(std::shared_ptr<youtube_browser::AttachedTarget> attachment, std::string video_id,
                               async::Broadcast<DevToolsEvent>::Receiver receiver, ReaderOptions opts)
    : options(opts), events(std::move(receiver)), attachment_(std::move(attachment)), video_id_(std::move(video_id)) {
    next_verification = next_probe_allowed = Clock::now();
}

ChatPageReader::~ChatPageReader() { abort_probe(); }

void ChatPageReader::abort_probe() {
    if (probe) probe->task.abort();
    probe.reset();
}

asio::awaitable<std::variant<Json, WebChatError>> page_call(ChatPageReader& reader, std::string method, Json params) {
    const bool navigate = method == "Page.navigate";
    auto answer = co_await youtube_browser::call(reader.browser(), std::move(method), std::move(params),
                                                 reader.session_id());
    // The transport's own code would tell the task nothing it can act on.
    if (!answer.ok()) co_return fail("youtube_web_browser_unavailable");
    if (navigate) {
        const auto it = answer->find("errorText");
        if (it != answer->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            co_return fail("youtube_web_network_error");
        }
    }
    co_return std::move(*answer);
}

namespace {

asio::awaitable<Outcome<std::unique_ptr<ChatPageReader>>> attach_body(std::shared_ptr<OwnedBrowser> browser,
                                                                      std::string video_id, bool show_window,
                                                                      ReaderOptions options) {
    using Out = Outcome<std::unique_ptr<ChatPageReader>>;
    auto url = live_chat_page_url(video_id);
    if (!url.ok()) co_return Out(fail("youtube_web_url_invalid"));
    auto events = browser->connection()->subscribe();
    const auto target = browser->startup_target();
    if (!youtube_browser::is_alive(*browser) || !target || !browser->claim_reader()) {
        co_return Out(fail("youtube_web_browser_unavailable"));
    }
    auto attached = co_await youtube_browser::attach_target(browser, *target, !show_window);
    if (!attached.ok()) co_return Out(fail("youtube_web_browser_unavailable"));
    auto reader = std::make_unique<ChatPageReader>(std::move(*attached), video_id, std::move(events), options);
    reader->executor = co_await asio::this_coro::executor;
    const Json network = {{"maxTotalBufferSize", 8388608}, {"maxResourceBufferSize", 4194304}, {"maxPostDataSize", 0}};
    const std::pair<std::string, Json> steps[] = {
        {"Page.enable", Json::object()}, {"Network.enable", network}, {"Page.navigate", Json{{"url", *url}}}};
    for (const auto& [method, params] : steps) {
        auto answer = co_await page_call(*reader, method, params);
        if (auto* e = std::get_if<WebChatError>(&answer)) co_return Out(std::move(*e));
    }
    if (show_window) {
        auto shown = co_await youtube_browser::show_window(browser, *target);
        if (!shown.ok()) co_return Out(fail("youtube_web_browser_unavailable"));
        auto front = co_await page_call(*reader, "Page.bringToFront", Json::object());
        if (std::holds_alternative<WebChatError>(front)) co_return Out(fail("youtube_web_browser_unavailable"));
    } else {
        auto hidden = co_await youtube_browser::hide_window(browser, *target);
        if (!hidden.ok()) co_return Out(fail("youtube_web_browser_unavailable"));
    }
    co_return Out(std::move(reader));
}

}  // namespace

asio::awaitable<Outcome<std::unique_ptr<ChatPageReader>>> attach(std::shared_ptr<OwnedBrowser> browser,
                                                                 std::string video_id, bool show_window,
                                                                 runtime::connectors::ConnectorSender stop,
                                                                 ReaderOptions options) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Out = Outcome<std::unique_ptr<ChatPageReader>>;
    auto keep = browser;
    auto body = attach_body(std::move(browser), std::move(video_id), show_window, options);
    auto closed = stop.wait_closed();
    // The operators flatten the variant: its members, then the stop.
    auto outcome = co_await (std::move(body) || std::move(closed));
    switch (outcome.index()) {
        case 0: co_return Out(std::move(std::get<0>(outcome)));
        case 1: co_return Out(std::move(std::get<1>(outcome)));
        default:
            // Abandoned mid-way: the claim goes with it, so a later attach can succeed.
            if (keep->reader_claimed()) keep->release_reader();
            co_return Out(Stopped{});
    }
}

asio::awaitable<std::optional<WebChatError>> navigate_chat(ChatPageReader& reader) {
    auto tree = co_await page_call(reader, "Page.getFrameTree", Json::object());
    if (auto* e = std::get_if<WebChatError>(&tree)) co_return std::move(*e);
    const std::string url = youtube_browser::protocol::reduce_event_url(
        std::get<Json>(tree).value(Json::json_pointer("/frameTree/frame/url"), Json()));
    if (is_sign_in_page_url(url)) co_return fail("youtube_web_login_required");
    const bool chat_page = youtube_web_browser::is_live_chat_page_url(url, reader.video_id());
    if (!chat_page && !(reader.sign_in_page_seen && is_watch_or_home_url(url))) {
        co_return fail("youtube_web_browser_navigation_changed");
    }
    reader.events = reader.browser()->connection()->subscribe();
    reader.queue.clear();
    reader.tracked_frame.reset();
    reader.pending.clear();
    reader.selection_boundary_ms = 0;
    reader.response_deadline.reset();
    reader.chat_ended = false;
    reader.channel.clear();
    reader.signed_in = SignedIn::unknown;
    reader.signed_in_at_last_probe.reset();
    reader.probe_state = ProbeState::unknown;
    reader.next_probe_allowed = Clock::now();
    reader.abort_probe();
    auto page = live_chat_page_url(reader.video_id());
    if (!page.ok()) co_return fail("youtube_web_url_invalid");
    Json params = {{"url", *page}};
    auto navigated = co_await page_call(reader, "Page.navigate", std::move(params));
    if (auto* e = std::get_if<WebChatError>(&navigated)) co_return std::move(*e);
    co_return std::nullopt;
}

asio::awaitable<std::variant<Json, WebChatError>> read_snapshot(ChatPageReader& reader, bool initial) {
    using Out = std::variant<Json, WebChatError>;
    auto tree = co_await page_call(reader, "Page.getFrameTree", Json::object());
    if (auto* e = std::get_if<WebChatError>(&tree)) co_return Out(std::move(*e));
    const Json& frame_tree = std::get<Json>(tree);
    const Json raw_url = frame_tree.value(Json::json_pointer("/frameTree/frame/url"), Json());
    if (raw_url.is_string() && raw_url.get<std::string>() == "about:blank") co_return Out(Json{{"locationAllowed", true}});
    // The frame tree carries the page's full address; only its reduced form is compared.
    const std::string url = youtube_browser::protocol::reduce_event_url(raw_url);
    if (youtube_web_browser::is_live_chat_page_url(url, reader.video_id())) {
        const auto frame = frame_ref(frame_tree.value(Json::json_pointer("/frameTree/frame"), Json()));
        if (!frame) co_return Out(fail("youtube_web_schema_changed"));
        if (initial) {
            if (!reader.tracked_frame || *reader.tracked_frame != *frame) {
                reader.pending.clear();
                reader.selection_boundary_ms = 0;
            }
            reader.tracked_frame = *frame;
        } else if (!reader.tracked_frame || *reader.tracked_frame != *frame) {
            co_return Out(fail("youtube_web_browser_navigation_changed"));
        }
        auto script = PageScript::fill(kChatSnapshotScript,
                                       {{"__VIDEO__", Json(reader.video_id())}, {"__INCLUDE_INITIAL__", Json(initial)}});
        if (!script.ok()) co_return Out(fail("youtube_web_schema_changed"));
        auto answer = co_await evaluate_script(reader.browser(), reader.session_id(), *script, false, 1000,
                                               milliseconds(15000));
        if (!answer.ok()) co_return Out(fail("youtube_web_browser_unavailable"));
        if (const auto it = answer->find("exceptionDetails"); it != answer->end() && !it->is_null()) {
            co_return Out(fail("youtube_web_schema_changed"));
        }
        Json value = answer->value(Json::json_pointer("/result/value"), Json());
        if (!value.is_object()) co_return Out(fail("youtube_web_schema_changed"));
        if (const auto it = value.find("selectionBoundaryUnixMs"); it != value.end() && it->is_number()) {
            const double at = it->get<double>();
            if (std::isfinite(at) && at > 0) reader.selection_boundary_ms = std::max(reader.selection_boundary_ms, at);
        }
        co_return Out(std::move(value));
    }
    if (is_sign_in_page_url(url)) {
        reader.sign_in_page_seen = true;
        co_return Out(Json{{"locationAllowed", true}, {"readNotice", "Sign in to view"}});
    }
    if (reader.sign_in_page_seen && !reader.returned_after_sign_in && is_watch_or_home_url(url)) {
        reader.returned_after_sign_in = true;
        auto failed = co_await navigate_chat(reader);
        if (failed) co_return Out(std::move(*failed));
        co_return Out(Json{{"locationAllowed", true}});
    }
    co_return Out(Json{{"locationAllowed", false}});
}

asio::awaitable<Result<ProbeResult>> probe_video(std::shared_ptr<OwnedBrowser> browser, std::string session_id,
                                                 std::string video_id, milliseconds limit) {
    auto script = PageScript::fill(kVideoProbeScript, {{"__VIDEO__", Json(video_id)}});
    if (!script.ok()) co_return script.error();
    auto answer = co_await evaluate_script(std::move(browser), std::move(session_id), *script, true, 9000, limit);
    if (!answer.ok()) co_return Error("youtube_web_channel_unavailable", "the video probe did not answer");
    ProbeResult out;
    const Json value = answer->value(Json::json_pointer("/result/value"), Json());
    if (value.is_object()) {
        if (const auto it = value.find("channel"); it != value.end()) out.channel = youtube_web_browser::channel_id_from_value(*it);
        if (const auto it = value.find("state"); it != value.end() && it->is_string()) {
            out.state = probe_state_from_text(it->get<std::string>());
        }
    }
    co_return out;
}

void refresh_probe(ChatPageReader& reader) {
    if (reader.probe) {
        std::lock_guard lock(reader.probe->mu);
        if (reader.probe->done) {
            if (reader.probe->outcome && reader.probe->outcome->ok()) {
                const auto& result = **reader.probe->outcome;
                reader.probe_state = result.state;
                if (result.channel) reader.channel = *result.channel;
            }
        }
    }
    if (reader.probe && reader.probe->done) reader.probe.reset();
    if (reader.signed_in_at_last_probe && *reader.signed_in_at_last_probe != reader.signed_in) {
        reader.probe_state = ProbeState::unknown;
    } else if (!reader.channel.empty() && (!reader.probe_required || reader.probe_state == ProbeState::live)) {
        return;
    }
    if (reader.probe) return;
    const auto now = Clock::now();
    if (reader.signed_in_at_last_probe == reader.signed_in && now < reader.next_probe_allowed) return;
    reader.signed_in_at_last_probe = reader.signed_in;
    reader.next_probe_allowed = now + reader.options.probe_interval;
    auto slot = std::make_shared<ProbeSlot>();
    auto body = [](std::shared_ptr<ProbeSlot> slot, std::shared_ptr<OwnedBrowser> browser, std::string session,
                   std::string video, milliseconds limit) -> asio::awaitable<void> {
        auto result = co_await probe_video(std::move(browser), std::move(session), std::move(video), limit);
        std::lock_guard lock(slot->mu);
        slot->outcome = std::move(result);
        slot->done = true;
    };
    auto spawned = body(slot, reader.browser(), reader.session_id(), reader.video_id(), reader.options.probe_limit);
    slot->task = async::spawn(reader.executor, std::move(spawned));
    reader.probe = std::move(slot);
}

asio::awaitable<std::optional<WebChatError>> verify_page(ChatPageReader& reader) {
    auto snapshot = co_await read_snapshot(reader, false);
    if (auto* e = std::get_if<WebChatError>(&snapshot)) co_return std::move(*e);
    const Json& result = std::get<Json>(snapshot);
    reader.signed_in = signed_in_of(result);
    const auto cls = classify_snapshot(result);
    if (cls != SnapshotClass::ready) co_return class_verdict(cls);
    reader.next_verification = Clock::now() + reader.options.verify_interval;
    refresh_probe(reader);
    if (reader.probe_required) co_return probe_verdict(reader.probe_state);
    co_return std::nullopt;
}

}  // namespace korvanel::connectors::youtube_web_browser

namespace korvanel::connectors::tasks::youtube_web::browser {

namespace {

using namespace std::chrono_literals;
using namespace korvanel::connectors::youtube_web_browser;
using youtube_browser::DevToolsEvent;
using Clock = std::chrono::steady_clock;

WebChatError fail(std::string code) { return WebChatError{std::move(code)}; }

asio::awaitable<Outcome<Json>> first_read(ChatPageReader& reader) {
    using Out = Outcome<Json>;
    using namespace boost::asio::experimental::awaitable_operators;
    const auto deadline = Clock::now() + reader.options.ready_limit;
    Json snapshot;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) co_return Out(fail("youtube_web_chat_unavailable"));
        auto read = read_snapshot(reader, true);
        auto timer = async::sleep_for(deadline - now);
        auto raced = co_await (std::move(read) || std::move(timer));
        if (raced.index() == 2) co_return Out(fail("youtube_web_chat_unavailable"));
        if (raced.index() == 1) co_return Out(std::move(std::get<1>(raced)));
        snapshot = std::move(std::get<0>(raced));
        const auto signed_in = snapshot.find("signedIn");
        reader.signed_in = signed_in != snapshot.end() && signed_in->is_boolean()
                               ? (signed_in->get<bool>() ? SignedIn::yes : SignedIn::no)
                               : SignedIn::unknown;
        const auto cls = classify_snapshot(snapshot);
        const bool readyish = cls == SnapshotClass::not_ready || cls == SnapshotClass::ready ||
                              cls == SnapshotClass::chat_unavailable;
        auto probe_fails = [&]() -> std::optional<WebChatError> {
            switch (reader.probe_state) {
                case ProbeState::upcoming: return fail("youtube_web_stream_upcoming");
                case ProbeState::ended: return fail("youtube_web_stream_ended");
                case ProbeState::login_required: return fail("youtube_web_login_required");
                case ProbeState::permission_required: return fail("youtube_web_permission_required");
                case ProbeState::unavailable: return fail("youtube_web_chat_unavailable");
                default: return std::nullopt;
            }
        };
        if (reader.probe_required && reader.tracked_frame && readyish) {
            refresh_probe(reader);
            if (auto e = probe_fails()) co_return Out(std::move(*e));
        }
        bool wait = false;
        if (cls == SnapshotClass::not_ready) {
            wait = true;
        } else if (cls == SnapshotClass::ready) {
            if (const auto it = snapshot.find("channel"); it != snapshot.end()) {
                if (auto id = channel_id_from_value(*it)) reader.channel = *id;
            }
            refresh_probe(reader);
            if (!reader.probe_required || reader.probe_state == ProbeState::live) break;
            if (reader.probe_state != ProbeState::unknown) {
                auto e = probe_fails();
                co_return Out(e ? std::move(*e) : fail("youtube_web_chat_unavailable"));
            }
            wait = true;
        } else if (cls == SnapshotClass::chat_unavailable) {
            if (!(reader.probe_required && reader.probe_state == ProbeState::unknown)) {
                co_return Out(fail("youtube_web_chat_unavailable"));
            }
            wait = true;
        } else {
            switch (cls) {
                case SnapshotClass::sign_in_needed: co_return Out(fail("youtube_web_login_required"));
                case SnapshotClass::no_permission: co_return Out(fail("youtube_web_permission_required"));
                case SnapshotClass::chat_disabled: co_return Out(fail("youtube_web_chat_disabled"));
                case SnapshotClass::browser_unsupported: co_return Out(fail("youtube_web_browser_unsupported"));
                default: co_return Out(fail("youtube_web_browser_navigation_changed"));
            }
        }
        if (wait) co_await async::sleep_for(reader.options.not_ready_wait);
    }
    Json initial = snapshot.value("initial", Json());
    const Json* renderer = connectors::youtube_web::find_live_chat_renderer(initial);
    if (renderer == nullptr || write_sorted(initial).size() > kMaxInitialBytes) {
        co_return Out(fail("youtube_web_schema_changed"));
    }
    // The snapshot has just overtaken the page's own navigation events.
    while (auto item = reader.events.try_recv()) {
        if (std::holds_alternative<async::Closed>(*item)) co_return Out(fail("youtube_web_browser_closed"));
        if (std::holds_alternative<async::Lagged>(*item)) co_return Out(fail("youtube_web_browser_overflow"));
        auto& event = std::get<DevToolsEvent>(*item);
        if (event.method == "Page.frameNavigated" || event.method == "Page.navigatedWithinDocument") continue;
        if (reader.queue.size() >= kMaxQueuedEvents) co_return Out(fail("youtube_web_browser_overflow"));
        reader.queue.push_back(std::move(event));
    }
    const auto now = Clock::now();
    reader.next_verification = now + reader.options.verify_interval;
    reader.response_deadline = now + reader.options.first_response_limit;
    co_return Out(std::move(initial));
}

// A batch fetched, hand it on.
Json deliver(ChatPageReader& reader, Json batch) {
    reader.response_deadline = Clock::now() + reader.options.response_limit;
    const Json* renderer = connectors::youtube_web::find_live_chat_renderer(batch);
    if (renderer != nullptr) {
        const auto it = renderer->find("continuations");
        reader.chat_ended = !(it != renderer->end() && it->is_array() && !it->empty());
    }
    return batch;
}

// nullopt: go on reading.
asio::awaitable<std::optional<std::variant<Json, WebChatError>>> handle_event(ChatPageReader& reader,
                                                                             const DevToolsEvent& event) {
    using Out = std::optional<std::variant<Json, WebChatError>>;
    if (is_target_gone_event(event, reader.target_id(), reader.session_id())) co_return Out(fail("youtube_web_browser_closed"));
    if (!event.session_id || *event.session_id != reader.session_id()) co_return Out();
    const Json& params = event.params;
    const std::string& method = event.method;
    if (method == "Inspector.detached" || method == "Target.targetCrashed") co_return Out(fail("youtube_web_browser_closed"));
    if (method == "Page.frameNavigated") {
        const Json frame = params.value("frame", Json::object());
        if (const auto parent = frame.find("parentId"); parent != frame.end() && !parent->is_null()) co_return Out();
        const std::string url = frame.value("url", Json("")).is_string() ? frame.value("url", std::string()) : std::string();
        if (is_sign_in_page_url(url)) {
            reader.sign_in_page_seen = true;
            co_return Out(fail("youtube_web_login_required"));
        }
        if (youtube_web_browser::is_live_chat_page_url(url, reader.video_id())) {
            const auto ref = frame_ref(frame);
            if ((ref && reader.tracked_frame && *ref == *reader.tracked_frame) || (!ref && !reader.tracked_frame)) {
                co_return Out();
            }
            reader.pending.clear();
        }
        co_return Out(fail("youtube_web_browser_navigation_changed"));
    }
    if (method == "Page.navigatedWithinDocument") {
        if (!reader.tracked_frame || params.value("frameId", Json("")) != Json(reader.tracked_frame->id)) co_return Out();
        const std::string url = params.value("url", Json("")).is_string() ? params.value("url", std::string()) : std::string();
        if (youtube_web_browser::is_live_chat_page_url(url, reader.video_id())) co_return Out();
        reader.pending.clear();
        co_return Out(fail("youtube_web_browser_navigation_changed"));
    }
    const auto id = [&]() -> std::optional<std::string> {
        const auto it = params.find("requestId");
        if (it == params.end() || !it->is_string()) return std::nullopt;
        const auto& s = it->get_ref<const std::string&>();
        if (s.empty() || s.size() > 256) return std::nullopt;
        return s;
    }();
    if (method == "Network.requestWillBeSent") {
        if (!id) co_return Out();
        reader.pending.erase(*id);
        if (reader.tracked_frame && is_tracked_frame(*reader.tracked_frame, params)) {
            if (const auto wall = chat_request_wall_time(params, reader.selection_boundary_ms)) {
                if (reader.pending.size() >= kMaxPendingRequests) co_return Out(fail("youtube_web_browser_overflow"));
                reader.pending[*id] = PendingChatRequest{std::nullopt, *wall};
            }
        }
        co_return Out();
    }
    if (method == "Network.responseReceived") {
        if (!id) co_return Out();
        const std::string url = params.value(Json::json_pointer("/response/url"), Json("")).is_string()
                                    ? params.value(Json::json_pointer("/response/url"), std::string())
                                    : std::string();
        if (youtube_web_browser::is_live_chat_request_url(url) && reader.tracked_frame &&
            is_tracked_frame(*reader.tracked_frame, params)) {
            if (auto it = reader.pending.find(*id); it != reader.pending.end()) {
                const Json status = params.value(Json::json_pointer("/response/status"), Json());
                if (status.is_number()) {
                    const double s = status.get<double>();
                    if (std::isfinite(s) && s >= 100 && s <= 599) it->second.status = static_cast<std::uint16_t>(s);
                }
            }
        } else {
            reader.pending.erase(*id);
        }
        co_return Out();
    }
    if (method == "Network.loadingFailed") {
        if (!id) co_return Out();
        if (reader.pending.erase(*id) > 0) co_return Out(fail("youtube_web_network_error"));
        co_return Out();
    }
    if (method == "Network.loadingFinished") {
        if (!id) co_return Out();
        const auto it = reader.pending.find(*id);
        if (it == reader.pending.end()) co_return Out();
        const PendingChatRequest request = it->second;
        reader.pending.erase(it);
        if (request.wall_time_ms < reader.selection_boundary_ms) co_return Out();
        if (!request.status) co_return Out(fail("youtube_web_schema_changed"));
        const int status = *request.status;
        if (status < 200 || status > 299) {
            const char* code = status == 401                   ? "youtube_web_login_required"
                               : status == 403                 ? "youtube_web_permission_required"
                               : status == 429 || status == 503 ? "youtube_web_rate_limited"
                                                                : "youtube_web_unavailable";
            co_return Out(WebChatError{code, reader.options.http_retry_hint, true});
        }
        if (const auto length = params.find("encodedDataLength");
            length != params.end() && length->is_number() && length->get<double>() > kMaxEncodedDataLength) {
            co_return Out(fail("youtube_web_schema_changed"));
        }
        Json body_params = {{"requestId", *id}};
        auto body = co_await page_call(reader, "Network.getResponseBody", std::move(body_params));
        if (auto* e = std::get_if<WebChatError>(&body)) co_return Out(std::move(*e));
        auto batch = parse_chat_response(std::move(std::get<Json>(body)));
        if (!batch.ok()) co_return Out(fail(batch.error().code()));
        // A failed check keeps the batch: it goes out once the page is verified
        // again (the dispatch drops what it has already seen), so paid
        // messages are not lost to a passing page problem.
        reader.held_batches.push_back(HeldBatch{std::move(*batch), request.wall_time_ms});
        auto failed = co_await verify_page(reader);
        if (failed) co_return Out(std::move(*failed));
        auto held = std::move(reader.held_batches.front());
        reader.held_batches.pop_front();
        if (held.wall_time_ms < reader.selection_boundary_ms) co_return Out();
        co_return Out(deliver(reader, std::move(held.batch)));
    }
    co_return Out();
}

asio::awaitable<Outcome<Json>> next_batch(ChatPageReader& reader) {
    using Out = Outcome<Json>;
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        refresh_probe(reader);
        if (!youtube_browser::is_alive(*reader.browser())) co_return Out(fail("youtube_web_browser_closed"));
        if (!reader.held_batches.empty()) {
            auto failed = co_await verify_page(reader);
            if (failed) co_return Out(std::move(*failed));
            auto held = std::move(reader.held_batches.front());
            reader.held_batches.pop_front();
            if (held.wall_time_ms >= reader.selection_boundary_ms) co_return Out(deliver(reader, std::move(held.batch)));
            continue;
        }
        const auto now = Clock::now();
        if (reader.response_deadline && now >= *reader.response_deadline) co_return Out(fail("youtube_web_chat_unavailable"));
        if (now >= reader.next_verification) {
            auto failed = co_await verify_page(reader);
            if (failed) co_return Out(std::move(*failed));
        }
        DevToolsEvent event;
        if (!reader.queue.empty()) {
            event = std::move(reader.queue.front());
            reader.queue.pop_front();
        } else {
            auto wait_until = reader.next_verification;
            if (reader.response_deadline && *reader.response_deadline < wait_until) wait_until = *reader.response_deadline;
            const auto left = wait_until - Clock::now();
            if (left <= Clock::duration::zero()) continue;
            auto recv = reader.events.recv();
            auto timer = async::sleep_for(left);
            // Flattened: the event, Lagged, Closed, then the timer.
            auto raced = co_await (std::move(recv) || std::move(timer));
            if (raced.index() == 3) continue;
            if (raced.index() == 2) co_return Out(fail("youtube_web_browser_closed"));
            if (raced.index() == 1) co_return Out(fail("youtube_web_browser_overflow"));
            event = std::move(std::get<0>(raced));
        }
        auto handled = co_await handle_event(reader, event);
        if (!handled) continue;
        if (auto* e = std::get_if<WebChatError>(&*handled)) co_return Out(std::move(*e));
        co_return Out(std::move(std::get<Json>(*handled)));
    }
}

}  // namespace

asio::awaitable<Outcome<Json>> run(ChatPageReader& reader, bool needs_initial, runtime::connectors::ConnectorSender stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Out = Outcome<Json>;
    auto work = needs_initial ? first_read(reader) : next_batch(reader);
    auto closed = stop.wait_closed();
    auto raced = co_await (std::move(work) || std::move(closed));
    switch (raced.index()) {
        case 0: co_return Out(std::move(std::get<0>(raced)));
        case 1: co_return Out(std::move(std::get<1>(raced)));
        default: co_return Out(Stopped{});
    }
}

}  // namespace korvanel::connectors::tasks::youtube_web::browser
