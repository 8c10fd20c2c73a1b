// /ws/music: the music overlay page (an OBS browser source, or the preview
// player inside the dashboard). One session per page: it registers the page
// with the music transport, greets it with its owner id and the interface
// language, forwards what the transport queues for it and hands its answers
// back, keeps the connection alive with pings, and lets the page go when
// the connection ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/json.h"
#include "donation_music/transport/music_transport.h"
#include "music_runtime/music_state.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime_channel.h"
#include "server/handlers.h"
#include "server/page_socket.h"
#include "server/state.h"

namespace korvanel::server::music_routes {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Page answers are a few hundred bytes; a message or frame over this ends
// the session.
constexpr std::size_t kMusicMaxPageMessage = 2048;
constexpr PageSocketLimits kMusicLimits{.keep_alive = 10s, .silence_limit = 30s, .send_limit = 5s};

class MusicPageSession : public PageSocketSession {
public:
    MusicPageSession(std::shared_ptr<runtime::AppRuntime> runtime, std::shared_ptr<WebSocketSession> socket,
                     bool preview)
        : PageSocketSession(std::move(socket), kMusicLimits),
          runtime_(std::move(runtime)),
          transport_(runtime::music::music_of(*runtime_)->transport),
          preview_(preview) {}

    asio::awaitable<void> run() {
        auto connection = transport_->output_connected(preview_);
        if (!connection) {
            // A seventeenth page, or a closing program: dropped without a word.
            socket().abort();
            co_return;
        }
        owner_ = connection->owner;
        queue_ = std::move(connection->queue);
        realtime_ = runtime::subscribe(runtime_->realtime);
        co_await serve();
    }

private:
    asio::awaitable<bool> greet() override {
        Json welcome = Json::object();
        welcome["type"] = "music.welcome";
        welcome["owner"] = owner_;
        std::string welcome_text = write_sorted(welcome);
        const bool welcomed = co_await send(std::move(welcome_text));
        if (!welcomed) co_return false;
        std::string language = co_await current_language_text(runtime_);
        // The language has no time limit of its own.
        Status sent = co_await socket().send_text(std::move(language));
        co_return sent.ok();
    }

    void start_sources(const PageEvents& out, const async::ShutdownSignal& ended) override {
        const auto executor = socket().executor();
        asio::co_spawn(executor, forward_language(std::move(realtime_), out, ended), asio::detached);
        asio::co_spawn(executor, forward_queue(std::move(queue_), out, ended), asio::detached);
    }

    // What was missed may have changed the language.
    asio::awaitable<bool> on_lagged() override { co_return co_await send_current_language(runtime_); }

    asio::awaitable<bool> on_page(std::string text) override {
        note_activity();
        // Anything that is no answer is dropped without a word.
        if (auto reply = donation_music::transport::read_stage_reply(text); reply.ok()) {
            (void)transport_->deliver_stage_reply(owner_, std::move(*reply));
        }
        co_return true;
    }

    void let_go() override { transport_->output_disconnected(owner_); }

    std::shared_ptr<runtime::AppRuntime> runtime_;
    std::shared_ptr<donation_music::transport::MusicTransport> transport_;
    bool preview_ = false;
    std::string owner_;
    async::Receiver<std::string> queue_;
    runtime::RealtimeReceiver realtime_;
};

}  // namespace

Awaitable<Reply> music_socket_handler(ServerState& state, Request& request) {
    if (!request.websocket_upgrade) co_return text_response(400, "Connection header did not include 'upgrade'");
    auto preview = request.query_value("preview");
    if (!preview.ok()) co_return query_refusal(preview.error().message());
    if (*preview && **preview != "true" && **preview != "false") {
        co_return query_refusal("preview: expected true or false");
    }
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    WebSocketUpgrade upgrade;
    upgrade.max_message_bytes = kMusicMaxPageMessage;
    upgrade.run = [runtime = state.runtime,
                   flag = preview->value_or("false") == "true"](std::shared_ptr<WebSocketSession> socket)
        -> Awaitable<void> {
        auto session = std::make_shared<MusicPageSession>(runtime, std::move(socket), flag);
        co_await session->run();
    };
    co_return upgrade;
}

}  // namespace korvanel::server::music_routes
