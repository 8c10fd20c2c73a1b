#include "chat_effects/feature.h"

#include <nlohmann/json.hpp>

#include "chat_effects/engine.h"
#include <algorithm>

#include "runtime/app_runtime.h"
#include "runtime/connectors/supervision.h"
#include "runtime/features.h"

namespace korvanel::chat_effects {
namespace {

class EmoteWallFeature final : public runtime::Feature {
public:
    // No names yet: chat messages do not reach the engine until the chat
    // input rides on the connectors' messages, so the state document keeps
    // saying the emote wall is not available.
    std::vector<std::string> available_names() const override { return {}; }

    Status start(runtime::AppRuntime& rt) override {
        KV_TRY(auto state, load_settings(rt.store));
        rt.emote_wall = state;
        state_ = std::move(state);
        return ok_status();
    }

    // The diagnostics take the place of the not-available placeholder.
    void add_state(runtime::AppRuntime&, nlohmann::json& out) const override {
        if (state_) out["emoteWall"] = diagnostics_summary(*state_);
    }

    void set_chat_provider_state(runtime::AppRuntime&, std::string_view source, std::string_view state,
                                 std::string_view) override {
        if (state_) set_stream_context(*state_, source, state);
    }

    // A chat provider started afresh (at start-up or after a change of
    // provider) begins with an empty catalogue, window and cooldowns.
    void set_active_sources(runtime::AppRuntime& rt, const std::vector<std::string>&,
                            const std::vector<std::string>& restarted) override {
        if (!state_) return;
        auto supervision = runtime::connectors::supervision_of(rt);
        if (!supervision) return;
        const std::string provider = supervision->settings().youtube_provider;
        if (std::find(restarted.begin(), restarted.end(), provider) != restarted.end()) reset_emote_wall(*state_);
    }

private:
    std::shared_ptr<EmoteWallState> state_;
};

}  // namespace

void register_feature() {
    runtime::register_feature([] { return std::make_shared<EmoteWallFeature>(); });
}

}  // namespace korvanel::chat_effects
