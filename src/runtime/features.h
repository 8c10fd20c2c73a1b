// The runtime's links to the features that react to money and chat: alerts
// and the presentation queue, goals and the leaderboard, the spin wheel, the
// throwing sticker's paid throws and chat, the emote wall, ZyPage music
// enrichment and the automatic connector reports.
//
// The engine calls them at fixed points of its roads (the money event
// processing and the connector message loop). Each feature is a `Feature`
// that answers only the hooks it owns; every other hook is the do-nothing
// form below. A feature plugs in with FeatureLinks::add from the program's
// start-up, before the runtime starts taking events; until it does, the
// state document says so under `features` with `available` false. Features
// never know of one another: a hook that several answer (chat) reaches each
// in the order they were added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/record.h"
#include "core/error.h"

namespace korvanel::runtime {

class AppRuntime;
struct MoneyEvent;
struct EventValuation;
using chat::EmojiImage;
using chat::ProviderChatMessage;

class Feature {
public:
    virtual ~Feature() = default;

    // The names this feature makes available in the state document's
    // `features` ("alerts", "goals", "throwingSticker", ...).
    virtual std::vector<std::string> available_names() const { return {}; }

    // Once, from the program's runtime build, after the store, the session
    // and connector supervision (with the settings key) exist and before any
    // connector task runs. Blocking. A failure ends the start-up.
    virtual Status start(AppRuntime& rt);
    // Once, first thing in the runtime's shutdown. Blocking; a feature bounds
    // its own waits and never fails the shutdown.
    virtual void stop(AppRuntime& rt);
    // Puts this feature's members into the runtime state document
    // (`alertRuntime` of GET /api/state), replacing their placeholders.
    virtual void add_state(AppRuntime& rt, nlohmann::json& state) const;

    // Paid throws (throwing sticker): a processed, not recovered event with
    // its VND amount, or a jewel gift with an amount or none.
    virtual void offer_paid_throw(AppRuntime& rt, const MoneyEvent& event,
                                  const std::optional<std::string>& amount_vnd);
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

    // Chat consumers: the emote wall and the throwing sticker's chat. Each
    // message of the chat provider in force, with the images read with it.
    virtual void handle_chat(AppRuntime& rt, std::string_view source, const ProviderChatMessage& message,
                             const std::optional<std::vector<EmojiImage>>& images, bool youtube_api);
    virtual void set_chat_provider_state(AppRuntime& rt, std::string_view source, std::string_view state,
                                         std::string_view detail);
    virtual void set_emoji_channel(AppRuntime& rt, std::string_view channel_id, std::string_view video_id);
    // The chat provider's task starts afresh (a change of provider, or its
    // task ended): chat state of the run before no longer applies.
    virtual void chat_provider_changed(AppRuntime& rt, std::string_view provider);

    // Automatic connector reports: sees every stored status.
    virtual void classify_connector_failure(AppRuntime& rt, std::string_view source, std::string_view status,
                                            const std::optional<std::string>& transport,
                                            const std::optional<std::string>& error,
                                            std::optional<std::uint16_t> http_status, std::uint32_t attempt);
    // The connector sources running after a reconciliation, and those of
    // them it started afresh.
    virtual void set_active_sources(AppRuntime& rt, const std::vector<std::string>& active,
                                    const std::vector<std::string>& restarted);

    // The presentation queue's fill (none from a feature that holds no queue),
    // and pending alerts by platform (alive only), merged into `out`.
    virtual std::optional<std::size_t> presentation_used() const;
    virtual void add_pending_by_platform(nlohmann::json& out) const;
};

class FeatureLinks {
public:
    // Safe at any time; the program adds its features before events flow.
    void add(std::shared_ptr<Feature> feature);

    // {name: {available: bool}} for the state document.
    nlohmann::json availability() const;

    // Every feature's start, in the order added; the first failure ends it.
    Status start(AppRuntime& rt);
    // Every feature's stop, last added first.
    void stop(AppRuntime& rt);
    void add_state(AppRuntime& rt, nlohmann::json& state) const;

    void offer_paid_throw(AppRuntime& rt, const MoneyEvent& event, const std::optional<std::string>& amount_vnd);
    // Every feature's refresh runs; the first failure is the answer.
    Status refresh_goals_and_leaderboard(AppRuntime& rt);
    // The first feature that draws a spin (or fails) answers.
    Result<std::optional<nlohmann::json>> record_spin(AppRuntime& rt, std::string_view donation_id,
                                                      std::string_view amount_vnd);
    Status enqueue_presentation(AppRuntime& rt, const MoneyEvent* alert_event, const EventValuation* valuation,
                                const nlohmann::json* spin);
    void enqueue_alert_only(AppRuntime& rt, std::string_view kind, const MoneyEvent& event);

    void handle_chat(AppRuntime& rt, std::string_view source, const ProviderChatMessage& message,
                     const std::optional<std::vector<EmojiImage>>& images, bool youtube_api);
    void set_chat_provider_state(AppRuntime& rt, std::string_view source, std::string_view state,
                                 std::string_view detail);
    void set_emoji_channel(AppRuntime& rt, std::string_view channel_id, std::string_view video_id);
    void chat_provider_changed(AppRuntime& rt, std::string_view provider);

    // ZyPage music metadata for a recent donation (runs detached; built in).
    void start_enrichment(AppRuntime& rt, const MoneyEvent& event);
    void classify_connector_failure(AppRuntime& rt, std::string_view source, std::string_view status,
                                    const std::optional<std::string>& transport,
                                    const std::optional<std::string>& error,
                                    std::optional<std::uint16_t> http_status, std::uint32_t attempt);
    void set_active_sources(AppRuntime& rt, const std::vector<std::string>& active,
                            const std::vector<std::string>& restarted);

    std::size_t presentation_used() const;
    nlohmann::json pending_by_platform() const;

private:
    using List = std::vector<std::shared_ptr<Feature>>;
    // Copied on add, so a hook runs over a list no one changes under it.
    std::shared_ptr<const List> list() const;

    mutable std::mutex mutex_;
    std::shared_ptr<const List> features_ = std::make_shared<const List>();
};

// The features of the program, registered by their folders before the
// program's runtime build (as the connectors register their tasks); the
// build adds one of each to the new runtime's links, then starts them.
using FeatureMaker = std::function<std::shared_ptr<Feature>()>;
void register_feature(FeatureMaker make);
std::vector<FeatureMaker> registered_features();

}  // namespace korvanel::runtime
