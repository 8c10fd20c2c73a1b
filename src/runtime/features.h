// The runtime's links to the features that react to money and chat: alerts
// and the presentation queue, goals and the leaderboard, the spin wheel, the
// throwing sticker's paid throws and chat, the emote wall, ZyPage music
// enrichment and the automatic connector reports.
//
// The engine calls them at fixed points of its roads (the money event
// processing and the connector message loop). Until a feature lands, its link
// is the do-nothing form below, and the state document says so under
// `features` with `available` false; a feature plugs in by replacing the
// link in AppRuntime::features before the runtime starts taking events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::runtime {

class AppRuntime;
struct MoneyEvent;
struct EventValuation;

class FeatureLinks {
public:
    virtual ~FeatureLinks() = default;

    // {name: {available: bool}} for the state document.
    virtual nlohmann::json availability() const;

    // Paid throws (throwing sticker): a processed, not recovered event with
    // its VND amount, or a jewel gift with an amount or none.
    virtual void offer_paid_throw(AppRuntime& rt, const MoneyEvent& event, const std::optional<std::string>& amount_vnd);
    // Goals, then leaderboard: each loads its state and publishes it.
    virtual Status refresh_goals_and_leaderboard(AppRuntime& rt);
    // The spin a donation draws, as its JSON record, or none.
    virtual Result<std::optional<nlohmann::json>> record_spin(AppRuntime& rt, std::string_view donation_id,
                                                              std::string_view amount_vnd);
    // The presentation queue: an alert for the event (with its valuation when
    // valued) and/or a spin. Not called when both are absent.
    virtual Status enqueue_presentation(AppRuntime& rt, const MoneyEvent* alert_event,
                                        const EventValuation* valuation, const nlohmann::json* spin);
    // An alert that never moves the timer ("gift_received", "super_sticker").
    virtual void enqueue_alert_only(AppRuntime& rt, std::string_view kind, const MoneyEvent& event);

    // Chat consumers: the emote wall and the throwing sticker's chat.
    virtual void handle_chat(AppRuntime& rt, std::string_view source, const nlohmann::json& message,
                             const std::optional<std::string>& companion_text, bool youtube_api);
    virtual void set_chat_provider_state(AppRuntime& rt, std::string_view source, std::string_view state,
                                         std::string_view detail);
    virtual void set_emoji_channel(AppRuntime& rt, std::string_view channel_id, std::string_view video_id);

    // ZyPage music metadata for a recent donation (runs detached).
    virtual void start_enrichment(AppRuntime& rt, const MoneyEvent& event);
    // Automatic connector reports: sees every stored status.
    virtual void classify_connector_failure(AppRuntime& rt, std::string_view source, std::string_view status,
                                            const std::optional<std::string>& transport,
                                            const std::optional<std::string>& error,
                                            std::optional<std::uint16_t> http_status, std::uint32_t attempt);

    // The presentation queue's fill, and pending alerts by platform (alive only).
    virtual std::size_t presentation_used() const;
    virtual nlohmann::json pending_by_platform() const;
};

}  // namespace korvanel::runtime
