// The emote-wall overlay socket: one session per open overlay page, fed by
// the engine's effect channel, with the page's rendering reports coming back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "chat_effects/engine.h"
#include "chat_effects/feature.h"
#include "core/json.h"
#include "runtime/app_runtime.h"
#include "server/chat_effects_routes.h"
#include "server/handlers.h"
#include "server/page_socket.h"
#include "server/state.h"

namespace korvanel::server::chat_effects_routes {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A page's message and each frame: reports are a few dozen bytes.
constexpr std::size_t kMaxPageMessage = 1024;
// The page's reports are no sign of life: only its pongs are.
constexpr PageSocketLimits kLimits{.keep_alive = 10s, .silence_limit = 35s, .send_limit = 2s};

class EmoteWallSession : public PageSocketSession {
public:
    EmoteWallSession(std::shared_ptr<runtime::AppRuntime> runtime, std::shared_ptr<WebSocketSession> socket)
        : PageSocketSession(std::move(socket), kLimits), runtime_(std::move(runtime)),
          wall_(chat_effects::emote_wall_of(*runtime_)) {}

    asio::awaitable<void> run() { co_await serve(); }

private:
    // The effect channel's receiver goes with the session's end, and with it
    // this page from the outputs.
    void start_sources(const PageEvents& out, const async::ShutdownSignal& ended) override {
        asio::co_spawn(socket().executor(), forward_messages(wall_->effect_channel().subscribe(), out, ended),
                       asio::detached);
    }

    asio::awaitable<bool> on_lagged() override {
        std::string reset = write_sorted(Json{{"type", "reset"}});
        co_return co_await send(std::move(reset));
    }

    asio::awaitable<bool> on_page(std::string text) override {
        handle_report(text);
        co_return true;
    }

    void handle_report(const std::string& text) {
        auto parsed = parse_json(text);
        if (!parsed.ok() || !parsed->is_object()) return;
        const auto type = parsed->find("type");
        const auto code = parsed->find("code");
        if (type == parsed->end() || !type->is_string() || *type != "report") return;
        if (code == parsed->end() || !code->is_string()) return;
        chat_effects::record_client_report(*wall_, code->get<std::string>());
    }

    std::shared_ptr<runtime::AppRuntime> runtime_;
    std::shared_ptr<chat_effects::EmoteWallState> wall_;
};

}  // namespace

Awaitable<Reply> upgrade_emote_wall(ServerState& state, Request& request) {
    if (!request.websocket_upgrade) co_return text_response(400, "Connection header did not include 'upgrade'");
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    WebSocketUpgrade upgrade;
    upgrade.max_message_bytes = kMaxPageMessage;
    upgrade.run = [runtime = state.runtime](std::shared_ptr<WebSocketSession> socket) -> Awaitable<void> {
        auto session = std::make_shared<EmoteWallSession>(runtime, std::move(socket));
        co_await session->run();
    };
    co_return upgrade;
}

}  // namespace korvanel::server::chat_effects_routes
