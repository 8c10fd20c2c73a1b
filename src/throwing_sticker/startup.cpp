#include "throwing_sticker/startup.h"
#include "throwing_sticker/emoji_feed/emoji_feed.h"

#include "core/async/io_runtime.h"
#include "core/log.h"
#include "store/store.h"
#include "store/throwing_assets.h"
#include "throwing_sticker/assets/samples_table.h"
#include "throwing_sticker/runner/runner.h"
#include "throwing_sticker/settings/validate.h"

namespace korvanel::throwing_sticker {

namespace {

constexpr std::string_view kStartupTarget = "korvanel::throwing_sticker";
constexpr std::string_view kPreserved = "Saved throwing configuration was preserved; defaults were not loaded";

// The stored text as an object that keeps its key order, for the rewrites of
// the conversions. The core parser reads it first: its refusal (not JSON,
// too deep) is the call's error.
Result<OrderedJson> parse_stored(std::string_view text) {
    KV_TRY_STATUS(parse_json(text));
    return OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Chat throws used to wait for cooldowns by default; they are continuous now.
Result<std::optional<std::string>> chat_without_cooldowns(const std::optional<std::string>& saved) {
    if (!saved) return std::optional<std::string>{};
    KV_TRY(OrderedJson document, parse_stored(*saved));
    if (!document.is_object() || !document.contains("chat") || !document["chat"].is_object()) {
        return std::optional<std::string>{};
    }
    document["chat"]["userCooldownSeconds"] = 0;
    document["chat"]["globalCooldownSeconds"] = 0;
    return std::optional<std::string>(write_ordered(document));
}

// "!bomb" gained its explosion; commands saved before it get it switched on.
Result<std::optional<std::string>> bomb_with_explosion(const std::optional<std::string>& saved) {
    if (!saved) return std::optional<std::string>{};
    KV_TRY(OrderedJson document, parse_stored(*saved));
    const auto pointer = OrderedJson::json_pointer("/chat/commands");
    if (!document.contains(pointer) || !document[pointer].is_array()) return std::optional<std::string>{};
    bool changed = false;
    for (auto& command : document[pointer]) {
        if (!command.is_object()) continue;
        const auto name = command.find("command");
        if (name == command.end() || !name->is_string() || *name != "!bomb") continue;
        if (!command.contains("impactEffect")) command["impactEffect"] = OrderedJson::object();
        auto& effect = command["impactEffect"];
        if (!effect.is_object()) return Error("invalid_bomb_impact_effect", "invalid bomb impact effect");
        effect["enabled"] = true;
        changed = true;
    }
    if (!changed) return std::optional<std::string>{};
    return std::optional<std::string>(write_ordered(document));
}

}  // namespace

Result<std::shared_ptr<ThrowingStickerState>> load_and_start(std::shared_ptr<store::Store> store,
                                                             runtime::connectors::SettingsKey key, Clock clock,
                                                             async::IoRuntime* io) {
    KV_TRY_STATUS(store::delete_setting(*store, kRetiredObsConnectionKey));
    KV_TRY_STATUS(store::delete_setting(*store, kRetiredObsSecretKey));
    KV_TRY_STATUS(store::convert_throwing_settings_once(*store, kChatContinuousMarker, chat_without_cooldowns));
    KV_TRY_STATUS(store::convert_throwing_settings_once(*store, kBombExplosionMarker, bomb_with_explosion));

    auto saved = store::get_setting<ThrowingStickerSettings>(*store, kSettingsKey);
    if (!saved.ok()) {
        log::error(kStartupTarget, kPreserved,
                   {{"event_code", "throwing_settings_read_failed"}, {"error", saved.error().full_text()}});
        return Error("throwing_settings_read_failed",
                     "throwing_settings_read_failed: Không đọc được cấu hình ném đã lưu. Dữ liệu được giữ nguyên, "
                     "không ghi đè bằng mặc định.")
            .with_cause(saved.error());
    }
    // No row: the defaults, which are not written.
    ThrowingStickerSettings settings = saved->value_or(ThrowingStickerSettings{});
    if (auto valid = settings::validate(settings); !valid.ok()) {
        log::error(kStartupTarget, kPreserved, {{"event_code", "throwing_settings_invalid"}, {"error", valid.error().message()}});
        return Error("throwing_settings_invalid",
                     "throwing_settings_invalid: Cấu hình ném đã lưu chưa tương thích. Dữ liệu được giữ nguyên; "
                     "không ghi đè bằng mặc định. Giữ nguyên thư mục data và liên hệ hỗ trợ.")
            .with_cause(valid.error());
    }

    auto state = std::make_shared<ThrowingStickerState>(std::move(store), std::move(key), std::move(clock));
    state->lock()->settings = std::move(settings);
    spawn_tasks(state, io);
    return state;
}

void spawn_tasks(const std::shared_ptr<ThrowingStickerState>& state, async::IoRuntime* io) {
    if (!io) {
        state->runner_stopped().publish(true);
        return;
    }
    // The task ends on its own at the stop flag; its handle is not needed.
    (void)runner::spawn_runner(io->executor(), io->blocking_executor(), state);
    emoji_feed::spawn_feed(*io, state);
}

Result<std::string> assets::resolve_asset_kind(ThrowingStickerState& state, std::string_view asset_id) {
    if (const auto* sample = find_sample(asset_id)) return std::string(sample->kind);
    auto kind = store::throwing_asset_kind(state.store(), asset_id);
    if (!kind.ok()) return kind.error();
    if (!*kind) return refusal("Vật đã bị xóa. Hãy chọn lại vật cho lệnh.");
    return **kind;
}

}  // namespace korvanel::throwing_sticker
