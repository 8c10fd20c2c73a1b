// /ws: the realtime channel of the dashboard and the overlay pages. A session
// subscribes first, sends the page's snapshot, then forwards the envelopes
// that concern its page; one that falls behind gets a fresh snapshot instead
// of what it missed.
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/channel.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime_channel.h"
#include "server/blocking.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/language_routes.h"
#include "server/overlay_realtime.h"
#include "server/state.h"
#include "server/system_routes.h"

namespace korvanel::server {

namespace asio = boost::asio;

namespace {

using overlay_realtime::OverlayKind;
constexpr std::size_t kMaxClientMessage = 16 * 1024;

// The page kinds the dashboard counts; the counting itself belongs to the
// runtime's presence table.
struct PageKind {
    std::string_view path;
    std::string_view kind;
};

constexpr PageKind kPageKinds[] = {
    {"/overlay/obs", "overlay-obs"},
    {"/overlay/alerts/gank", "overlay-alerts-gank"},
    {"/studio/notifications", "studio-notifications"},
    {"/overlay/alerts/zypage", "overlay-alerts-zypage"},
    {"/overlay/alerts/wescan", "overlay-alerts-wescan"},
    {"/overlay/alerts/youtube", "overlay-alerts-youtube"},
    {"/overlay/alerts/streamlabs", "overlay-alerts-streamlabs"},
};

std::string classify_page(std::string_view path) {
    for (const auto& entry : kPageKinds) {
        if (entry.path == path) return std::string(entry.kind);
    }
    if (path.starts_with("/overlay/")) return "other-overlay";
    if (path.starts_with("/studio/")) return "other-studio";
    return "dashboard";
}

void announce_presence(runtime::AppRuntime& runtime, const std::string& kind, bool connected) {
    runtime::publish_client_presence_updated(runtime, nlohmann::json{{"connected", connected}, {"page", kind}});
}

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Awaitable<std::optional<std::string>> build_snapshot(std::shared_ptr<runtime::AppRuntime> runtime,
                                                     std::optional<OverlayKind> kind) {
    auto job = [runtime, kind]() -> std::optional<std::string> {
        auto document = state_for_view(kind, *runtime);
        if (!document.ok()) return std::nullopt;
        nlohmann::json message = {
            {"language", language_routes::current_ui_language(runtime.get())},
            {"payload", std::move(*document)},
            {"sentAt", time::format_rfc3339_shortest(time::now_utc_precise())},
            {"type", "state.snapshot"},
        };
        return dump(message);
    };
    co_return co_await run_blocking(std::move(job));
}

Awaitable<void> read_client(std::shared_ptr<WebSocketSession> socket,
                            std::shared_ptr<async::Channel<std::string>> inbox) {
    for (;;) {
        auto message = co_await socket->read();
        if (!message.ok()) break;
        if (!message->text) continue;
        if (!co_await inbox->send(std::move(message->data))) break;
    }
    inbox->close();
}

// The page a hello names, or none for any other message.
std::optional<std::string> hello_page(const std::string& text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto type = value.find("type");
    const auto page = value.find("page");
    if (type == value.end() || !type->is_string() || *type != "client.hello") return std::nullopt;
    if (page == value.end() || !page->is_string()) return std::nullopt;
    return page->get<std::string>();
}

}  // namespace

Awaitable<void> run_overlay_socket(std::shared_ptr<runtime::AppRuntime> runtime,
                                   std::shared_ptr<WebSocketSession> socket, std::optional<std::string> view) {
    using namespace asio::experimental::awaitable_operators;
    auto receiver = runtime::subscribe(runtime->realtime);
    std::optional<OverlayKind> kind = view ? overlay_realtime::overlay_kind_for_path(*view) : std::nullopt;
    std::optional<std::string> presence;

    bool open = true;
    if (auto snapshot = co_await build_snapshot(runtime, kind)) {
        open = (co_await socket->send_text(std::move(*snapshot))).ok();
    }

    auto inbox = std::make_shared<async::Channel<std::string>>(16);
    asio::co_spawn(co_await asio::this_coro::executor, read_client(socket, inbox), asio::detached);
    std::minstd_rand coin(std::random_device{}());

    while (open) {
        // Wrapped so the two results stay apart (|| flattens variants).
        struct FromBroadcast {
            async::BroadcastItem<runtime::RealtimeEnvelope> item;
        };
        struct FromClient {
            std::optional<std::string> text;
        };
        auto from_broadcast = [&]() -> Awaitable<FromBroadcast> { co_return FromBroadcast{co_await receiver.recv()}; };
        auto from_client = [&]() -> Awaitable<FromClient> { co_return FromClient{co_await inbox->receive()}; };
        std::optional<async::BroadcastItem<runtime::RealtimeEnvelope>> broadcast;
        std::optional<std::optional<std::string>> client;
        // Either source first at random, so neither starves the other.
        if (coin() & 1) {
            auto next = co_await (from_broadcast() || from_client());
            if (auto* b = std::get_if<FromBroadcast>(&next)) broadcast = std::move(b->item);
            else client = std::move(std::get<FromClient>(next).text);
        } else {
            auto next = co_await (from_client() || from_broadcast());
            if (auto* b = std::get_if<FromBroadcast>(&next)) broadcast = std::move(b->item);
            else client = std::move(std::get<FromClient>(next).text);
        }

        if (client) {
            if (!client->has_value()) break;  // closed, ended or over the limit
            if (auto page = hello_page(**client)) {
                if (presence) announce_presence(*runtime, *presence, false);
                presence = classify_page(*page);
                announce_presence(*runtime, *presence, true);
                kind = overlay_realtime::overlay_kind_for_path(*page);
            }
            continue;
        }
        if (auto* envelope = std::get_if<runtime::RealtimeEnvelope>(&*broadcast)) {
            if (!*envelope) continue;
            if (kind && !overlay_realtime::event_matches_overlay(*kind, **envelope)) continue;
            open = (co_await socket->send_text(dump(**envelope))).ok();
        } else if (std::holds_alternative<async::Lagged>(*broadcast)) {
            if (auto snapshot = co_await build_snapshot(runtime, kind)) {
                open = (co_await socket->send_text(std::move(*snapshot))).ok();
            }
        } else {
            break;  // the channel closed
        }
    }
    if (presence) announce_presence(*runtime, *presence, false);
    inbox->close();
}

Awaitable<Reply> overlay_socket_handler(ServerState& state, Request& request) {
    if (!request.websocket_upgrade) co_return text_response(400, "Connection header did not include 'upgrade'");
    auto view = request.query_value("view");
    if (!view.ok()) co_return query_refusal(view.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.runtime) co_return feature_not_available();
    WebSocketUpgrade upgrade;
    upgrade.max_message_bytes = kMaxClientMessage;
    upgrade.run = [runtime = state.runtime, view = *view](std::shared_ptr<WebSocketSession> socket) {
        return run_overlay_socket(runtime, std::move(socket), view);
    };
    co_return upgrade;
}

}  // namespace korvanel::server
