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
void Feature::offer_paid_throw(AppRuntime&, const MoneyEvent&, const std::optional<std::string>&) {}
Status Feature::refresh_goals_and_leaderboard(AppRuntime&) { return ok_status(); }
Result<std::optional<Json>> Feature::record_spin(AppRuntime&, std::string_view, std::string_view) {
    return std::optional<Json>{};
}
Status Feature::enqueue_presentation(AppRuntime&, const MoneyEvent*, const EventValuation*, const Json*) {
    return ok_status();
}
void Feature::enqueue_alert_only(AppRuntime&, std::string_view, const MoneyEvent&) {}
void Feature::handle_chat(AppRuntime&, std::string_view, const connectors::ProviderChatMessage&,
                          const std::optional<std::vector<connectors::EmojiImage>>&, bool) {}
void Feature::set_chat_provider_state(AppRuntime&, std::string_view, std::string_view, std::string_view) {}
void Feature::set_emoji_channel(AppRuntime&, std::string_view, std::string_view) {}
void Feature::chat_provider_changed(AppRuntime&, std::string_view) {}
void Feature::classify_connector_failure(AppRuntime&, std::string_view, std::string_view,
                                         const std::optional<std::string>&, const std::optional<std::string>&,
                                         std::optional<std::uint16_t>, std::uint32_t) {}
void Feature::set_active_sources(AppRuntime&, const std::vector<std::string>&, const std::vector<std::string>&) {}
std::optional<std::size_t> Feature::presentation_used() const { return std::nullopt; }
void Feature::add_pending_by_platform(Json&) const {}

// ---- The links: every added feature, in the order added --------------------

void FeatureLinks::add(std::shared_ptr<Feature> feature) {
    if (!feature) return;
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*features_);
    next->push_back(std::move(feature));
    features_ = std::move(next);
}

std::shared_ptr<const FeatureLinks::List> FeatureLinks::list() const {
    std::lock_guard lock(mutex_);
    return features_;
}

Json FeatureLinks::availability() const {
    Json out = Json::object();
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
    for (const auto& f : *list()) f->add_state(rt, state);
}

void FeatureLinks::offer_paid_throw(AppRuntime& rt, const MoneyEvent& event,
                                    const std::optional<std::string>& amount_vnd) {
    for (const auto& f : *list()) f->offer_paid_throw(rt, event, amount_vnd);
}

Status FeatureLinks::refresh_goals_and_leaderboard(AppRuntime& rt) {
    Status first = ok_status();
    for (const auto& f : *list()) {
        Status s = f->refresh_goals_and_leaderboard(rt);
        if (!s.ok() && first.ok()) first = std::move(s);
    }
    return first;
}

Result<std::optional<Json>> FeatureLinks::record_spin(AppRuntime& rt, std::string_view donation_id,
                                                      std::string_view amount_vnd) {
    for (const auto& f : *list()) {
        auto spin = f->record_spin(rt, donation_id, amount_vnd);
        if (!spin.ok() || spin->has_value()) return spin;
    }
    return std::optional<Json>{};
}

Status FeatureLinks::enqueue_presentation(AppRuntime& rt, const MoneyEvent* alert_event,
                                          const EventValuation* valuation, const Json* spin) {
    for (const auto& f : *list()) KV_TRY_STATUS(f->enqueue_presentation(rt, alert_event, valuation, spin));
    return ok_status();
}

void FeatureLinks::enqueue_alert_only(AppRuntime& rt, std::string_view kind, const MoneyEvent& event) {
    for (const auto& f : *list()) f->enqueue_alert_only(rt, kind, event);
}

void FeatureLinks::handle_chat(AppRuntime& rt, std::string_view source, const connectors::ProviderChatMessage& message,
                               const std::optional<std::vector<connectors::EmojiImage>>& images, bool youtube_api) {
    for (const auto& f : *list()) f->handle_chat(rt, source, message, images, youtube_api);
}

void FeatureLinks::set_chat_provider_state(AppRuntime& rt, std::string_view source, std::string_view state,
                                           std::string_view detail) {
    for (const auto& f : *list()) f->set_chat_provider_state(rt, source, state, detail);
}

void FeatureLinks::set_emoji_channel(AppRuntime& rt, std::string_view channel_id, std::string_view video_id) {
    for (const auto& f : *list()) f->set_emoji_channel(rt, channel_id, video_id);
}

void FeatureLinks::chat_provider_changed(AppRuntime& rt, std::string_view provider) {
    for (const auto& f : *list()) f->chat_provider_changed(rt, provider);
}

void FeatureLinks::start_enrichment(AppRuntime& rt, const MoneyEvent& event) {
    events::start_event_enrichment(rt, event);
}

void FeatureLinks::classify_connector_failure(AppRuntime& rt, std::string_view source, std::string_view status,
                                              const std::optional<std::string>& transport,
                                              const std::optional<std::string>& error,
                                              std::optional<std::uint16_t> http_status, std::uint32_t attempt) {
    for (const auto& f : *list()) f->classify_connector_failure(rt, source, status, transport, error, http_status, attempt);
}

void FeatureLinks::set_active_sources(AppRuntime& rt, const std::vector<std::string>& active,
                                      const std::vector<std::string>& restarted) {
    for (const auto& f : *list()) f->set_active_sources(rt, active, restarted);
}

std::size_t FeatureLinks::presentation_used() const {
    std::size_t used = 0;
    for (const auto& f : *list()) used += f->presentation_used().value_or(0);
    return used;
}

Json FeatureLinks::pending_by_platform() const {
    Json out = Json::object();
    for (const auto& f : *list()) f->add_pending_by_platform(out);
    return out;
}

}  // namespace korvanel::runtime

namespace korvanel::runtime {

namespace {
std::mutex& makers_mutex() {
    static std::mutex m;
    return m;
}
std::vector<FeatureMaker>& makers() {
    static std::vector<FeatureMaker> list;
    return list;
}
}  // namespace

void register_feature(FeatureMaker make) {
    if (!make) return;
    std::lock_guard lock(makers_mutex());
    makers().push_back(std::move(make));
}

std::vector<FeatureMaker> registered_features() {
    std::lock_guard lock(makers_mutex());
    return makers();
}

}  // namespace korvanel::runtime
