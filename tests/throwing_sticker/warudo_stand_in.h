// A loopback Warudo bridge of our own, the reference for what the plug-in
// must do on the wire: it checks the bearer key and refuses any Origin with a
// 1008 close, keeps one owner (a second socket gets {"error":"warudo_busy"}
// and is closed), greets with the scripted capabilities and version, checks
// throw fields, remembers job ids and media, answers pipelined throws with
// compact acknowledgements, reports props as completed after a scripted
// number of status polls (or never), and drops an owner silent for longer
// than the idle limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace korvanel::testing {

class WarudoStandIn {
public:
    struct Script {
        std::string key = std::string(64, 'a');
        Json capabilities = Json{{"pipelinedThrows", true}, {"mediaReferences", true}, {"impactEffects", true},
                                 {"impactForces", true},    {"bodyReaction", true},    {"explosionAudio", true}};
        int protocol = 1;
        std::string bridge_version = "1.0.8";
        // Each model: {"id", "name", "supported", "generation", "viewIssue", "expressions"}.
        Json models = Json::array({Json{{"id", "6f1c2a9e-4b7d-4c1e-9a3f-2d8e5b7c1a40"},
                                        {"name", "Kurenai"},
                                        {"supported", true},
                                        {"generation", 1},
                                        {"viewIssue", ""},
                                        {"expressions", Json::array({"><", "Smile"})}}});
        bool surface_preparing = false;
        // Status polls after which a launched prop is reported completed; -1: never.
        int complete_after_polls = 1;
        bool hit = true;
        // Request types never answered.
        std::vector<std::string> silent;
        std::chrono::milliseconds idle_limit{6000};
        // Extra entries padded into every status reply, to measure its size.
        std::size_t pad_completed = 0;
        std::size_t pad_active = 0;
    };

    WarudoStandIn();
    ~WarudoStandIn();
    WarudoStandIn(const WarudoStandIn&) = delete;
    WarudoStandIn& operator=(const WarudoStandIn&) = delete;

    std::uint16_t port() const;
    void script(const std::function<void(Script&)>& change);

    // Sockets upgraded, and the close codes the stand-in sent.
    std::size_t connections() const;
    std::vector<int> closes_sent() const;
    // Headers of the last upgrade request.
    std::vector<std::pair<std::string, std::string>> last_headers() const;
    // Requests of the owner, parsed, in arrival order.
    std::vector<Json> requests() const;
    std::vector<Json> requests_of(const std::string& type) const;
    // The text of the last status reply sent.
    std::string last_status_text() const;
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) const;
    // Drops every socket at once.
    void close_all();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvanel::testing
