/*
 * Replaces the throwing sticker settings with a submitted set, all under one hold of the state's
 * lock. The submission must name the revision it was built from. Values that other operations own
 * are copied over it first, then it is adapted, validated, checked against the available chat and
 * stored. Only after the store write succeeds does the update move the epochs, the chat state, the
 * settings and the revision. Outputs are reconnected only for a changed connection setting or a
 * stored region, while the overlay configuration is broadcast on every success.
 */
#include "store/store.h"
#include "throwing_sticker/calibration.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/settings/validate.h"
#include "throwing_sticker/startup.h"

namespace korvanel::throwing_sticker {

namespace {

constexpr std::string_view kConnectChatForCommands =
    "Kết nối chat YouTube API, Streamlabs hoặc OneComme trước khi bật lệnh chat.";
constexpr std::string_view kConnectChatForEmoji =
    "Kết nối chat YouTube API, Streamlabs hoặc OneComme trước khi bật emoji.";

// Going to Warudo with the untouched recoil halves it, and the default bomb
// gets a blast: Warudo's physics move the avatar much further.
void adapt_to_warudo(const ThrowingStickerSettings& current, ThrowingStickerSettings& incoming) {
    // Acts only on the switch to Warudo, so a save made while already on Warudo keeps its recoil.
    if (incoming.software != AvatarSoftware::warudo || current.software == AvatarSoftware::warudo) return;
    // Both sides must hold exactly 0.9. A recoil of 0.8 in either one also leaves the bomb's force
    // alone.
    if (current.recoil != 0.9 || incoming.recoil != 0.9) return;
    incoming.recoil = 0.45;
    for (auto& command : incoming.chat.commands) {
        if (command.command == "!bomb" && command.asset == "bomb" && command.impact_effect.enabled &&
            command.impact_effect.force == 0.0) {
            command.impact_effect.force = 0.5;
        }
    }
}

bool chat_settings_changed(const ChatSettings& a, const ChatSettings& b) {
    return a.enabled != b.enabled || a.global_cooldown_seconds != b.global_cooldown_seconds ||
           a.user_cooldown_seconds != b.user_cooldown_seconds || a.emoji != b.emoji || a.commands != b.commands;
}

// The settings the output connections are built from.
bool connection_changed(const ThrowingStickerSettings& a, const ThrowingStickerSettings& b) {
    return a.enabled != b.enabled || a.vts_auto_follow != b.vts_auto_follow || a.software != b.software ||
           a.vts_port != b.vts_port || a.warudo_port != b.warudo_port || a.warudo_model_id != b.warudo_model_id ||
           a.vmc_enabled != b.vmc_enabled || a.vmc_send_port != b.vmc_send_port ||
           a.vmc_receive_port != b.vmc_receive_port;
}

}  // namespace

Status update_settings(ThrowingStickerState& state, ThrowingStickerSettings incoming, std::uint64_t revision) {
    auto data = state.lock();
    // If two forms were loaded at revision 7, the first save makes it 8 and the second is refused
    // instead of overwriting the first.
    if (revision != data->revision) return refusal("settings_changed");
    const ThrowingStickerSettings& current = data->settings;

    // Owned by the calibration and shared-output operations, not the form.
    if (!incoming.avatar_profiles) incoming.avatar_profiles = current.avatar_profiles;
    // Unlike the profiles above, these four are overwritten whatever the submission holds.
    incoming.model_calibrations = current.model_calibrations;
    incoming.model_obs_calibrations = current.model_obs_calibrations;
    incoming.shared_obs = current.shared_obs;
    incoming.shared_obs_regions = current.shared_obs_regions;

    // Runs before validation and the write, so the adapted values are the ones checked and stored.
    adapt_to_warudo(current, incoming);

    bool stored_region = false;
    const auto now = state.clock().steady();
    if (incoming.shared_obs && incoming.software != AvatarSoftware::warudo) {
        const ThrowingStickerSettings effective = calibration::effective_settings(*data, now);
        if (incoming.obs_target != effective.obs_target || incoming.portrait_width != effective.portrait_width ||
            incoming.portrait_height != effective.portrait_height) {
            KV_TRY_STATUS(shared_output::store_region(*data, incoming));
            stored_region = true;
        }
    }

    KV_TRY_STATUS(settings::validate(incoming));

    // Only the step from off to on is refused, so a form with chat commands already enabled can
    // still be saved while chat is unavailable.
    if (!data->chat_available) {
        if (incoming.chat.enabled && !current.chat.enabled) return refusal(kConnectChatForCommands);
        if (incoming.chat.emoji.enabled && !current.chat.emoji.enabled) return refusal(kConnectChatForEmoji);
    }

    for (const auto& command : incoming.chat.commands) {
        // Only success matters here: one command whose asset does not resolve fails the whole
        // update.
        KV_TRY(auto kind, assets::resolve_asset_kind(state, command.asset));
        (void)kind;
    }

    // Nothing in the state has changed before this write.
    KV_TRY_STATUS(store::put_setting(state.store(), kSettingsKey, incoming));

    // These comparisons need the old settings. `current` is a reference into the state, so they
    // must all come before the move into data->settings below. A changed donation switch moves
    // both epoch 1 and epoch 2.
    if (incoming.super_sticker_enabled != current.super_sticker_enabled) ++data->trigger_epochs[0];
    if (incoming.donation_enabled != current.donation_enabled || incoming.chat.commands != current.chat.commands) {
        ++data->trigger_epochs[1];
    }
    if (incoming.donation_enabled != current.donation_enabled || incoming.paid_emoji != current.paid_emoji) {
        ++data->trigger_epochs[2];
        chat::reset_emoji_catalogue(*data);
    }
    drop_stale_epochs(*data);
    if (chat_settings_changed(incoming.chat, current.chat)) {
        advance_chat_generation(*data);
        chat::reset_chat_input(*data);
    }

    const bool reset = stored_region || connection_changed(current, incoming);
    data->settings = std::move(incoming);
    ++data->revision;
    data->calibration_preview.reset();
    ++data->calibration_revision;
    // Comes after the new settings are in place, because both calls are handed the state's data.
    if (reset) {
        data->calibration_deadline.reset();
        reconnect_outputs(state, *data);
        state.publish_output_generation(*data);
    }
    broadcast_overlay_config(state, *data);
    return ok_status();
}

}  // namespace korvanel::throwing_sticker
