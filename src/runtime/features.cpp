/*
 * Fans the runtime's moments out to the added features and keeps the registry of makers that
 * builds them. A hook in FeatureLinks takes the current list and calls the same hook on its
 * features in order, and the base Feature supplies a neutral answer for whatever a feature does
 * not override. The hooks differ in how they treat failure: a refresh carries on past it, while
 * start, a drawn spin and a showing stop at it. Adding replaces the list under a mutex, and the
 * hooks run with that mutex released.
 */
#include "runtime/features.h"

#include "runtime/connectors/message.h"

#include "core/json.h"
#include "engine_records/money_event.h"
#include "runtime/zypage_enrichment.h"

namespace korvanel::runtime {

// ---- A feature's hooks: what a feature does not own does nothing -----------
// Nothing is queued, shown or thrown, and nothing fails, so money still
// moves the timer when no feature answers.

Status Feature::start(AppRuntime&) { return ok_status(); }
void Feature::stop(AppRuntime&) {}
void Feature::add_state(AppRuntime&, Json&) const {}
void Feature::paid_event_arrived(AppRuntime&, const MoneyEvent&, const std::optional<std::string>&) {}
Status Feature::ledger_changed(AppRuntime&) { return ok_status(); }
// An empty optional is a success that means no spin, so FeatureLinks::donation_recorded goes on to
// ask the next feature.
Result<std::optional<Json>> Feature::donation_recorded(AppRuntime&, std::string_view, std::string_view) {
    return std::optional<Json>{};
}
Status Feature::event_ready_to_show(AppRuntime&, const MoneyEvent*, const EventValuation*, const Json*) {
    return ok_status();
}
void Feature::untimed_event_arrived(AppRuntime&, std::string_view, const MoneyEvent&) {}
void Feature::chat_received(AppRuntime&, std::string_view, const connectors::ProviderChatMessage&,
                            const std::optional<std::vector<connectors::EmojiImage>>&, bool) {}
void Feature::chat_provider_state_changed(AppRuntime&, std::string_view, std::string_view, std::string_view) {}
void Feature::chat_emoji_context_changed(AppRuntime&, std::string_view, std::string_view) {}
void Feature::connector_status_reported(AppRuntime&, std::string_view, std::string_view,
                                        const std::optional<std::string>&, const std::optional<std::string>&,
                                        std::optional<std::uint16_t>, std::uint32_t) {}
void Feature::active_sources_changed(AppRuntime&, const ActiveSources&) {}
std::optional<std::size_t> Feature::presentation_used() const { return std::nullopt; }
void Feature::add_pending_by_platform(Json&) const {}

// ---- The links: every added feature, in the order added --------------------

void FeatureLinks::add(std::shared_ptr<Feature> feature) {
    // A null is dropped here because the loops below call through each pointer without checking
    // it.
    if (!feature) return;
    std::lock_guard lock(mutex_);
    // The lock spans copy, append and replacement; otherwise two adds at once could start from the
    // same list and one feature would be lost.
    auto next = std::make_shared<List>(*features_);
    next->push_back(std::move(feature));
    features_ = std::move(next);
}

std::shared_ptr<const FeatureLinks::List> FeatureLinks::list() const {
    // Only the pointer is copied under the lock. Hooks therefore run with the mutex free, and one
    // that calls find(), which comes back here, does not deadlock.
    std::lock_guard lock(mutex_);
    return features_;
}

Json FeatureLinks::availability() const {
    Json out = Json::object();
    // These names appear even when no feature answers to them. The loop below overwrites those
    // that a feature claims, and adds a name that is not listed here.
    for (const char* name : {"alerts", "goals", "leaderboard", "spinwheel", "throwingSticker", "emoteWall",
                             "zypageMusic", "connectorReports"}) {
        out[name] = Json{{"available", false}};
    }
    for (const auto& f : *list()) {
        for (const auto& name : f->available_names()) out[name] = Json{{"available", true}};
    }
    return out;
}

Status FeatureLinks::start(AppRuntime& rt) {
    // Holding the pointer for the whole loop keeps the iterators valid even if an add replaces the
    // list meanwhile.
    const auto features = list();
    for (auto it = features->begin(); it != features->end(); ++it) {
        auto started = (*it)->start(rt);
        if (started.ok()) continue;
        // A start-up that fails stops what it started while the runtime
        // still runs: a feature's tasks left parked would otherwise be torn
        // down with the runtime's executors already gone.
        for (auto back = std::make_reverse_iterator(it); back != features->rend(); ++back) (*back)->stop(rt);
        return started;
    }
    return ok_status();
}

void FeatureLinks::stop(AppRuntime& rt) {
    const auto features = list();
    for (auto it = features->rbegin(); it != features->rend(); ++it) (*it)->stop(rt);
}

void FeatureLinks::add_state(AppRuntime& rt, Json& state) const {
    // One document passes through the features in turn, so a later feature sees what earlier ones
    // wrote and can overwrite it.
    for (const auto& f : *list()) f->add_state(rt, state);
}

void FeatureLinks::paid_event_arrived(AppRuntime& rt, const MoneyEvent& event,
                                      const std::optional<std::string>& amount_vnd) {
    for (const auto& f : *list()) f->paid_event_arrived(rt, event, amount_vnd);
}

Status FeatureLinks::ledger_changed(AppRuntime& rt) {
    Status first = ok_status();
    for (const auto& f : *list()) {
        Status s = f->ledger_changed(rt);
        // Checking `first` keeps a later failure from replacing the earlier one. If the second and
        // fourth of four features fail, all four still run and the second's error is returned.
        if (!s.ok() && first.ok()) first = std::move(s);
    }
    return first;
}

Result<std::optional<Json>> FeatureLinks::donation_recorded(AppRuntime& rt, std::string_view donation_id,
                                                            std::string_view amount_vnd) {
    for (const auto& f : *list()) {
        auto spin = f->donation_recorded(rt, donation_id, amount_vnd);
        // ok() is tested before the optional is read, since a failed result holds no value.
        // Returning at the first spin means a donation draws at most one, and features added later
        // are not asked, so the order of adding decides who draws.
        if (!spin.ok() || spin->has_value()) return spin;
    }
    return std::optional<Json>{};
}

Status FeatureLinks::event_ready_to_show(AppRuntime& rt, const MoneyEvent* alert_event,
                                         const EventValuation* valuation, const Json* spin) {
    // Unlike ledger_changed, the first failure returns at once, and the features after it are not
    // told of this event.
    for (const auto& f : *list()) KV_TRY_STATUS(f->event_ready_to_show(rt, alert_event, valuation, spin));
    return ok_status();
}

void FeatureLinks::untimed_event_arrived(AppRuntime& rt, std::string_view kind, const MoneyEvent& event) {
    for (const auto& f : *list()) f->untimed_event_arrived(rt, kind, event);
}

void FeatureLinks::chat_received(AppRuntime& rt, std::string_view source,
                                 const connectors::ProviderChatMessage& message,
                                 const std::optional<std::vector<connectors::EmojiImage>>& images, bool youtube_api) {
    for (const auto& f : *list()) f->chat_received(rt, source, message, images, youtube_api);
}

void FeatureLinks::chat_provider_state_changed(AppRuntime& rt, std::string_view source, std::string_view state,
                                               std::string_view detail) {
    for (const auto& f : *list()) f->chat_provider_state_changed(rt, source, state, detail);
}

void FeatureLinks::chat_emoji_context_changed(AppRuntime& rt, std::string_view channel_id, std::string_view video_id) {
    for (const auto& f : *list()) f->chat_emoji_context_changed(rt, channel_id, video_id);
}

void FeatureLinks::start_enrichment(AppRuntime& rt, const MoneyEvent& event) {
    // This goes straight to the enrichment and not through the feature list, so it works with no
    // feature added.
    events::start_event_enrichment(rt, event);
}

void FeatureLinks::connector_status_reported(AppRuntime& rt, std::string_view source, std::string_view status,
                                             const std::optional<std::string>& transport,
                                             const std::optional<std::string>& error,
                                             std::optional<std::uint16_t> http_status, std::uint32_t attempt) {
    for (const auto& f : *list()) {
        f->connector_status_reported(rt, source, status, transport, error, http_status, attempt);
    }
}

void FeatureLinks::active_sources_changed(AppRuntime& rt, const ActiveSources& sources) {
    for (const auto& f : *list()) f->active_sources_changed(rt, sources);
}

std::size_t FeatureLinks::presentation_used() const {
    std::size_t used = 0;
    // A feature without a queue counts as 0: fills of 3, none and 2 give 5.
    for (const auto& f : *list()) used += f->presentation_used().value_or(0);
    return used;
}

Json FeatureLinks::pending_by_platform() const {
    // Starts as an object so that the answer is {} and not null when no feature adds anything.
    Json out = Json::object();
    for (const auto& f : *list()) f->add_pending_by_platform(out);
    return out;
}

}  // namespace korvanel::runtime

namespace korvanel::runtime {

namespace {
std::mutex& makers_mutex() {
    // A static inside a function is built on first use, so registration also works from another
    // file's static initialisers, whatever order they run in. The list below relies on the same
    // rule.
    static std::mutex m;
    return m;
}
std::vector<FeatureMaker>& makers() {
    static std::vector<FeatureMaker> list;
    return list;
}
}  // namespace

void register_feature(FeatureMaker make) {
    // An empty std::function would throw when called, so it is kept out of the list.
    if (!make) return;
    std::lock_guard lock(makers_mutex());
    makers().push_back(std::move(make));
}

std::vector<FeatureMaker> registered_features() {
    std::lock_guard lock(makers_mutex());
    // The copy is made while the lock is held, and the caller then runs the makers without it. A
    // maker registered later is missing from a copy already taken.
    return makers();
}

}  // namespace korvanel::runtime
