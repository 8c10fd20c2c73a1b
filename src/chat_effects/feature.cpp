#include "chat_effects/feature.h"

#include <nlohmann/json.hpp>

#include "chat_effects/engine.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"
#include "runtime/features.h"

namespace korvanel::chat_effects {
namespace {

class EmoteWallFeature final : public runtime::Feature {
public:
    std::vector<std::string> available_names() const override { return {"emoteWall"}; }

    Status start(runtime::AppRuntime& rt) override {
        KV_TRY(auto state, load_settings(rt.store));
        state_ = std::move(state);
        return ok_status();
    }

    // The diagnostics take the place of the not-available placeholder.
    void add_state(runtime::AppRuntime&, nlohmann::json& out) const override {
        if (state_) out["emoteWall"] = diagnostics_summary(*state_);
    }

    // The connector loop hands over only the chat provider's messages, one
    // at a time; a message without a body (no text read) still counts.
    void chat_received(runtime::AppRuntime&, std::string_view source,
                       const runtime::connectors::ProviderChatMessage& message,
                       const std::optional<std::vector<runtime::connectors::EmojiImage>>&, bool) override {
        if (!state_) return;
        ChatMessageFacts facts;
        facts.message_id = message.id;
        facts.author_id = message.author_id;
        facts.sent_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(message.sent_at);
        facts.member = message.member;
        facts.moderator = message.moderator;
        static const chat::ChatInput kEmpty;
        handle_chat_message(*state_, source, facts, message.body ? *message.body : kEmpty);
    }

    void chat_provider_state_changed(runtime::AppRuntime&, std::string_view source, std::string_view state,
                                     std::string_view) override {
        if (state_) set_stream_context(*state_, source, state);
    }

    // A chat provider started afresh (at start-up or after a change of
    // provider) begins with an empty catalogue, window and cooldowns.
    void active_sources_changed(runtime::AppRuntime&, const runtime::ActiveSources& sources) override {
        if (state_ && sources.chat_restarted) reset_emote_wall(*state_);
    }

    std::shared_ptr<EmoteWallState> state() const { return state_; }

private:
    // Set once by start, before events flow and the routes are served.
    std::shared_ptr<EmoteWallState> state_;
};

}  // namespace

std::shared_ptr<EmoteWallState> emote_wall_of(const runtime::AppRuntime& rt) {
    const auto feature = rt.features->find<EmoteWallFeature>();
    return feature ? feature->state() : nullptr;
}

void register_feature() {
    runtime::register_feature([] { return std::make_shared<EmoteWallFeature>(); });
}

}  // namespace korvanel::chat_effects
