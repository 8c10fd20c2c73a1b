#include "standins_se_sl/se_sl_standin.h"

#include <thread>

namespace korvanel::connectors::standins {

const std::vector<std::string>& SeSlStandIn::hosts() {
    static const std::vector<std::string> h{"astro.streamelements.com", "streamlabs.com", "sockets.streamlabs.com"};
    return h;
}

SeSlStandIn::SeSlStandIn(testing::TestCa& ca)
    : server_(std::make_unique<TlsServer>(ca.issue(hosts()), [this](Peer& p) { serve(p); })) {}

void SeSlStandIn::push(std::string frame) {
    std::lock_guard lock(mutex_);
    commands_.push_back({false, std::move(frame)});
}
void SeSlStandIn::close_socket() {
    std::lock_guard lock(mutex_);
    commands_.push_back({true, {}});
}
std::vector<std::string> SeSlStandIn::socket_targets() {
    std::lock_guard lock(mutex_);
    return targets_;
}

void SeSlStandIn::serve(Peer& peer) {
    auto request = peer.read_request();
    if (!request) return;
    const std::string host = request->host();
    const std::string path = request->path();
    if (host == "streamlabs.com" && path == "/api/v5/io/info") {
        ++widget_infos;
        if (request->target != std::string("/api/v5/io/info?token=") + kWidgetToken || widget_info_status != 200) {
            peer.respond(widget_info_status == 200 ? 403 : widget_info_status.load(), "{}");
            return;
        }
        const std::string socket = "wss://sockets.streamlabs.com:" + std::to_string(port()) + "/?token=" + kSocketToken +
                                   "&EIO=" + std::to_string(engine_io.load()) + "&transport=polling";
        peer.respond(200, write_sorted(Json{{"path", socket}}));
        return;
    }
    const bool astro = host == "astro.streamelements.com" && path == "/";
    const bool alert_box = host == "sockets.streamlabs.com" && path == "/socket.io/";
    if (!astro && !alert_box) {
        peer.respond(404, "{}");
        return;
    }
    {
        // Commands left from an earlier connection are not for this one.
        std::lock_guard lock(mutex_);
        commands_.clear();
        targets_.push_back(request->target);
    }
    if (!peer.accept_websocket(*request)) return;
    ++sockets;
    if (astro) serve_astro(peer);
    else serve_alert_box(peer);
}

// False once the connection is to end.
bool SeSlStandIn::run_commands(Peer& peer) {
    std::deque<Command> todo;
    {
        std::lock_guard lock(mutex_);
        todo.swap(commands_);
    }
    for (auto& c : todo) {
        if (c.close) {
            peer.send_frame(8, std::string("\x03\xe8", 2));
            for (int i = 0; i < 50 && !peer.ended(); ++i) {
                if (auto f = peer.read_frame(std::chrono::milliseconds(20)); f && f->opcode == 8) break;
            }
            peer.finish();
            return false;
        }
        peer.send_text(c.text);
    }
    return true;
}

void SeSlStandIn::serve_astro(Peer& peer) {
    peer.send_text(R"({"type":"welcome","data":{"client_id":"c1"}})");
    while (!peer.ended()) {
        if (auto frame = peer.read_frame(std::chrono::milliseconds(20))) {
            if (frame->opcode == 8) {
                peer.send_frame(8, frame->payload);
                peer.finish();
                return;
            }
            auto message = parse_json(frame->payload);
            if (message.ok() && message->is_object() && message->value("type", "") == "subscribe") {
                ++subscribes;
                const Json& data = (*message)["data"];
                const bool chat = data.value("topic", "") == "channel.chat.message";
                const bool token_ok = data.value("token", "") == "setoken1" && data.value("token_type", "") == "apikey";
                Json response{{"type", "response"}, {"nonce", message->value("nonce", "")}};
                if (!token_ok || (chat && refuse_chat)) response["error"] = "err_unauthorized";
                else response["data"] = Json{{"message", "ok"}};
                peer.send_text(write_sorted(response));
            }
        }
        if (!run_commands(peer)) return;
    }
}

void SeSlStandIn::serve_alert_box(Peer& peer) {
    const int version = engine_io;
    peer.send_text(R"(0{"sid":"s1","upgrades":[],"pingInterval":25000,"pingTimeout":20000})");
    if (version == 3) peer.send_text("40");
    while (!peer.ended()) {
        if (auto frame = peer.read_frame(std::chrono::milliseconds(20))) {
            if (frame->opcode == 8) {
                peer.send_frame(8, frame->payload);
                peer.finish();
                return;
            }
            if (frame->payload == "40" && version == 4) peer.send_text(R"(40{"sid":"n1"})");
            if (frame->payload == "2" && version == 3) peer.send_text("3");
            if (frame->payload == "3") ++pongs;
        }
        if (!run_commands(peer)) return;
    }
}

}  // namespace korvanel::connectors::standins
