/*
 * Connects goals, leaderboard and spin wheel to the runtime: register_feature hands over a
 * factory, and the object it makes answers refresh and spin calls. A refresh loads the session's
 * state from the store and publishes it as JSON, while a donation spin is recorded and returned
 * without being published here.
 */
#include "core/json.h"
#include "runtime/app_runtime.h"
#include "runtime/overlay_features/overlay_features.h"
#include "runtime/realtime.h"
#include "store/overlay_features.h"

namespace korvanel::runtime::overlay_features {

namespace {

class OverlayFeature final : public Feature {
public:
    std::vector<std::string> available_names() const override { return {"goals", "leaderboard", "spinwheel"}; }

    // Both run even when the first fails, so a broken goal document does not
    // freeze the leaderboard on stream.
    Status refresh_goals_and_leaderboard(AppRuntime& rt) override {
        Status goals = publish_goals_updated(rt);
        Status board = publish_leaderboard_updated(rt);
        // When both fail, the goals' error is the one returned; the leaderboard's status counts
        // only if the goals succeeded.
        return goals.ok() ? board : goals;
    }

    Result<std::optional<nlohmann::json>> record_spin(AppRuntime& rt, std::string_view donation_id,
                                                      std::string_view amount_vnd) override {
        KV_TRY(auto spin, store::features::record_donation_spin(*rt.store, rt.session_id, donation_id, amount_vnd));
        // An empty value is success without a spin, distinct from a store error, which KV_TRY
        // passes on.
        if (!spin) return std::optional<nlohmann::json>{};
        return std::optional<nlohmann::json>(spinwheel::to_json(*spin));
    }
};

}  // namespace

Status publish_goals_updated(AppRuntime& rt) {
    KV_TRY(auto progress, store::features::load_goal_state(*rt.store, rt.session_id));
    publish_goals(rt, goals::to_json(progress));
    return ok_status();
}

Status publish_leaderboard_updated(AppRuntime& rt) {
    KV_TRY(auto board, store::features::load_leaderboard(*rt.store, rt.session_id));
    publish_leaderboard(rt, leaderboard::to_json(board));
    return ok_status();
}

std::shared_ptr<Feature> make_feature() { return std::make_shared<OverlayFeature>(); }

void register_feature() {
    runtime::register_feature([] { return make_feature(); });
}

}  // namespace korvanel::runtime::overlay_features
