// A loopback VTube Studio plug-in API: a plain WebSocket that answers the
// requests the throwing sticker sends, as the test scripts it (token granted
// or refused, the model, window and item spots, expressions, parameters,
// API errors per request type, silence), and keeps a log of every request.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "standins_onecomme_gank/socket_stand_in.h"

namespace korvanel::testing {

class VtsStandIn {
public:
    struct Script {
        std::string token = "stand-in-token-5f1c";
        bool authenticated = true;
        bool images_granted = true;
        std::string model_id = "model-a";
        std::string model_name = "Kurenai";
        bool model_loaded = true;
        std::vector<int> spots{3, 12};
        Json expressions = Json::array({Json{{"file", "hit.exp3.json"}, {"name", "Hit"}, {"active", false}}});
        std::vector<std::string> parameters{"FaceAngleX", "FaceAngleZ", "MocopiBodyAngleX", "EyeOpenLeft"};
        std::map<std::string, int> api_errors;  // messageType -> errorID
        std::vector<std::string> silent;         // message types never answered
    };

    VtsStandIn();
    std::uint16_t port() const { return socket_.port(); }
    void script(const std::function<void(Script&)>& change);
    std::size_t connections() const { return socket_.upgrades(); }
    void close_all() { socket_.close_all(); }

    // Every request so far, parsed, in arrival order.
    std::vector<Json> requests() const;
    std::vector<Json> requests_of(const std::string& type) const;

private:
    std::vector<std::string> answer(const std::string& text);

    mutable std::mutex mutex_;
    Script script_;
    std::vector<Json> log_;
    int items_ = 0;
    SocketStandIn socket_;
};

}  // namespace korvanel::testing
