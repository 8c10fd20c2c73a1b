// The runtime's links to the features that react to money and chat.
//
// Each hook is a moment of the engine's roads (the money event processing,
// the connector message loop, the connector reconciliation), named after
// what happened, not after who answers. Each feature is a `Feature` that
// answers only the moments it cares about; every other hook is the
// do-nothing form below. A feature plugs in with FeatureLinks::add from the
// program's start-up, before the runtime starts taking events; until it
// does, the state document says so under `features` with `available` false.
// Features never know of one another: a moment reaches every feature in the
// order they were added.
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

// What a reconciliation of the connector tasks left running.
struct ActiveSources {
    std::vector<std::string> active;     // the sources running now
    std::vector<std::string> restarted;  // those of them started afresh
    // The chat provider, when its task started afresh (a change of provider,
    // or its task ended): chat state of the run before no longer applies.
    std::optional<std::string> chat_restarted;
};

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

    // A paid event arrived live: a processed, not recovered money event with
    // its VND amount, or a jewel gift with an amount or none. Called inside
    // the event's publication turn, before its outcome goes out.
    virtual void paid_event_arrived(AppRuntime& rt, const MoneyEvent& event,
                                    const std::optional<std::string>& amount_vnd);
    // The ledger's donations changed (an event processed, approved, valued,
    // removed or imported): what shows totals reloads and publishes them.
    virtual Status ledger_changed(AppRuntime& rt);
    // A live donation was recorded with its VND amount; the answer is the
    // spin it draws, as its JSON record, or none.
    virtual Result<std::optional<nlohmann::json>> donation_recorded(AppRuntime& rt, std::string_view donation_id,
                                                                    std::string_view amount_vnd);
    // Something is due on stream: the event (with its valuation when valued)
    // and/or the spin it drew. Not called when both are absent.
    virtual Status event_ready_to_show(AppRuntime& rt, const MoneyEvent* alert_event,
                                       const EventValuation* valuation, const nlohmann::json* spin);
    // An event arrived that never moves the timer, by its kind
    // ("gift_received", "super_sticker").
    virtual void untimed_event_arrived(AppRuntime& rt, std::string_view kind, const MoneyEvent& event);

    // A message of the chat provider in force, with the images read with it.
    virtual void chat_received(AppRuntime& rt, std::string_view source, const ProviderChatMessage& message,
                               const std::optional<std::vector<EmojiImage>>& images, bool youtube_api);
    // The chat provider reported its state ("waiting", "live", ...).
    virtual void chat_provider_state_changed(AppRuntime& rt, std::string_view source, std::string_view state,
                                             std::string_view detail);
    // The chat provider named the channel and video its emoji belong to
    // (both empty once they no longer apply).
    virtual void chat_emoji_context_changed(AppRuntime& rt, std::string_view channel_id, std::string_view video_id);

    // A connector reported a status, before it is stored; every status is seen.
    virtual void connector_status_reported(AppRuntime& rt, std::string_view source, std::string_view status,
                                           const std::optional<std::string>& transport,
                                           const std::optional<std::string>& error,
                                           std::optional<std::uint16_t> http_status, std::uint32_t attempt);
    // A reconciliation of the connector tasks ended.
    virtual void active_sources_changed(AppRuntime& rt, const ActiveSources& sources);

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

    void paid_event_arrived(AppRuntime& rt, const MoneyEvent& event, const std::optional<std::string>& amount_vnd);
    // Every feature's refresh runs; the first failure is the answer.
    Status ledger_changed(AppRuntime& rt);
    // The first feature that draws a spin (or fails) answers.
    Result<std::optional<nlohmann::json>> donation_recorded(AppRuntime& rt, std::string_view donation_id,
                                                            std::string_view amount_vnd);
    Status event_ready_to_show(AppRuntime& rt, const MoneyEvent* alert_event, const EventValuation* valuation,
                               const nlohmann::json* spin);
    void untimed_event_arrived(AppRuntime& rt, std::string_view kind, const MoneyEvent& event);

    void chat_received(AppRuntime& rt, std::string_view source, const ProviderChatMessage& message,
                       const std::optional<std::vector<EmojiImage>>& images, bool youtube_api);
    void chat_provider_state_changed(AppRuntime& rt, std::string_view source, std::string_view state,
                                     std::string_view detail);
    void chat_emoji_context_changed(AppRuntime& rt, std::string_view channel_id, std::string_view video_id);

    // ZyPage music metadata for a recent donation (runs detached; built in).
    void start_enrichment(AppRuntime& rt, const MoneyEvent& event);
    void connector_status_reported(AppRuntime& rt, std::string_view source, std::string_view status,
                                   const std::optional<std::string>& transport,
                                   const std::optional<std::string>& error,
                                   std::optional<std::uint16_t> http_status, std::uint32_t attempt);
    void active_sources_changed(AppRuntime& rt, const ActiveSources& sources);

    std::size_t presentation_used() const;
    nlohmann::json pending_by_platform() const;

    // The added feature of type T, or none: how a feature's own folder
    // reaches the state that feature keeps, without the runtime naming it.
    template <class T>
    std::shared_ptr<T> find() const {
        for (const auto& f : *list()) {
            if (auto found = std::dynamic_pointer_cast<T>(f)) return found;
        }
        return nullptr;
    }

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
