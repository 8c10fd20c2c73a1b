#include "runtime/features.h"

#include "core/json.h"
#include "runtime/money_event.h"
#include "runtime/zypage_enrichment.h"

namespace korvanel::runtime {

// Every link answers as a feature that is not in this build: nothing is
// queued, shown or thrown, and nothing fails, so money still moves the timer.
Json FeatureLinks::availability() const {
    Json out = Json::object();
    for (const char* name : {"alerts", "goals", "leaderboard", "spinwheel", "throwingSticker", "emoteWall",
                             "zypageMusic", "connectorReports"}) {
        out[name] = Json{{"available", false}};
    }
    return out;
}

void FeatureLinks::offer_paid_throw(AppRuntime&, const MoneyEvent&, const std::optional<std::string>&) {}
Status FeatureLinks::refresh_goals_and_leaderboard(AppRuntime&) { return ok_status(); }
Result<std::optional<Json>> FeatureLinks::record_spin(AppRuntime&, std::string_view, std::string_view) {
    return std::optional<Json>{};
}
Status FeatureLinks::enqueue_presentation(AppRuntime&, const MoneyEvent*, const EventValuation*, const Json*) {
    return ok_status();
}
void FeatureLinks::enqueue_alert_only(AppRuntime&, std::string_view, const MoneyEvent&) {}
void FeatureLinks::handle_chat(AppRuntime&, std::string_view, const Json&, const std::optional<std::string>&, bool) {}
void FeatureLinks::set_chat_provider_state(AppRuntime&, std::string_view, std::string_view, std::string_view) {}
void FeatureLinks::set_emoji_channel(AppRuntime&, std::string_view, std::string_view) {}
void FeatureLinks::start_enrichment(AppRuntime& rt, const MoneyEvent& event) {
    events::start_event_enrichment(rt, event);
}
void FeatureLinks::classify_connector_failure(AppRuntime&, std::string_view, std::string_view,
                                              const std::optional<std::string>&, const std::optional<std::string>&,
                                              std::optional<std::uint16_t>, std::uint32_t) {}
std::size_t FeatureLinks::presentation_used() const { return 0; }
Json FeatureLinks::pending_by_platform() const { return Json::object(); }

}  // namespace korvanel::runtime
