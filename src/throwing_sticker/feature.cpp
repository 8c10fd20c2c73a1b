#include "throwing_sticker/feature.h"

#include <memory>
#include <string>

#include "core/async/clock.h"
#include "core/log.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"
#include "throwing_sticker/chat/chat_commands.h"
#include "throwing_sticker/emoji/chat_emoji.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/paid/paid_throws.h"
#include "throwing_sticker/provider_chat_entry.h"
#include "throwing_sticker/startup.h"
#include "throwing_sticker/status.h"

namespace korvanel::throwing_sticker {

namespace {

constexpr std::string_view kTarget = "korvanel::throwing_sticker";
// The runtime's shutdown waits this long for the runner, then goes on.
constexpr auto kRunnerStopWait = std::chrono::seconds(1);

// The feature's instants on the program's clock (which a test of the whole
// program may move ahead, so that back-off delays and the calibration window
// pass without waiting for them). Only the feature's own instants move: a
// VTube Studio model frame, stamped on the real clock, looks older then.
Clock program_clock() {
    Clock clock;
    clock.steady = [steady = async::program_clock()] { return steady->steady_now(); };
    return clock;
}

class ThrowingStickerFeature final : public runtime::Feature {
public:
    ThrowingStickerFeature() = default;
    explicit ThrowingStickerFeature(std::shared_ptr<ThrowingStickerState> state) : state_(std::move(state)) {}

    std::vector<std::string> available_names() const override { return {"throwingSticker"}; }

    Status start(runtime::AppRuntime& rt) override {
        if (state_) return ok_status();
        auto supervision = runtime::connectors::supervision_of(rt);
        if (!supervision) return Error("settings_key_missing", "the settings key is not loaded");
        KV_TRY(auto state, load_and_start(rt.store, supervision->key(), program_clock(), rt.io));
        // Chat may throw only after the provider's task reports "live".
        chat::set_chat_provider_state(*state, supervision->settings().youtube_provider, "waiting", "");
        state_ = std::move(state);
        return ok_status();
    }

    void stop(runtime::AppRuntime&) override {
        if (!state_) return;
        request_shutdown(*state_);
        const bool stopped = state_->runner_stopped().wait_blocking([](bool v) { return v; }, kRunnerStopWait);
        if (!stopped) log::warn(kTarget, "throwing sticker runner did not stop in time");
    }

    void paid_event_arrived(runtime::AppRuntime&, const runtime::MoneyEvent& event,
                            const std::optional<std::string>& amount_vnd) override {
        if (state_) paid::handle_paid_event(*state_, event, amount_vnd);
    }

    void chat_received(runtime::AppRuntime&, std::string_view,
                       const runtime::connectors::ProviderChatMessage& message,
                       const std::optional<std::vector<runtime::connectors::EmojiImage>>& images, bool) override {
        if (state_) provider_chat::handle_provider_chat(*state_, message, images);
    }

    void chat_provider_state_changed(runtime::AppRuntime&, std::string_view source, std::string_view state,
                                     std::string_view detail) override {
        if (state_) chat::set_chat_provider_state(*state_, source, state, detail);
    }

    void chat_emoji_context_changed(runtime::AppRuntime&, std::string_view channel_id,
                                    std::string_view video_id) override {
        if (state_) emoji::set_youtube_emoji_channel(*state_, video_id, channel_id);
    }

    // The chat provider's task starts afresh: nothing of the chat before may
    // throw until the new task reports "live".
    void active_sources_changed(runtime::AppRuntime&, const runtime::ActiveSources& sources) override {
        if (!state_ || !sources.chat_restarted) return;
        chat::set_chat_available(*state_, false);
        emoji::set_youtube_emoji_channel(*state_, "", "");
        chat::set_chat_provider_state(*state_, *sources.chat_restarted, "waiting", "");
    }

    void add_state(runtime::AppRuntime&, nlohmann::json& out) const override {
        if (!state_) return;
        out["throwingSticker"] = status_json(*state_);
        out["throwingTrace"] = health::health_json(*state_);
    }

    std::shared_ptr<ThrowingStickerState> state() const { return state_; }

private:
    // Set once by start (or given at construction), before the routes are served.
    std::shared_ptr<ThrowingStickerState> state_;
};

}  // namespace

std::shared_ptr<ThrowingStickerState> throwing_sticker_of(const runtime::AppRuntime& rt) {
    const auto feature = rt.features->find<ThrowingStickerFeature>();
    return feature ? feature->state() : nullptr;
}

std::shared_ptr<runtime::Feature> feature_over(std::shared_ptr<ThrowingStickerState> state) {
    return std::make_shared<ThrowingStickerFeature>(std::move(state));
}

void register_feature() {
    runtime::register_feature([] { return std::make_shared<ThrowingStickerFeature>(); });
}

}  // namespace korvanel::throwing_sticker
