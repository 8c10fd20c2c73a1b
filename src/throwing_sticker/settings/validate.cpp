#include "throwing_sticker/settings/validate.h"

#include <algorithm>
#include <set>

#include "chat/emoji.h"
#include "core/document_table_json.h"
#include "core/ids.h"
#include "core/text.h"
#include "throwing_sticker/adaptation/validity.h"
#include "throwing_sticker/assets/samples_table.h"
#include "throwing_sticker/settings/settings_table.h"

namespace korvanel::throwing_sticker {

namespace {

using text::has_control_character;
using adaptation::within;

// The refusal answered under `code`, with the program's sentence for it.
Error settings_refusal(std::string_view code) {
    return Error(std::string(code), std::string(tables::refusal_sentence(code)));
}

bool settings_point_in_unit(const Point& p) { return within(p.x, 0, 1) && within(p.y, 0, 1); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_colour(std::string_view text) {
    return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex);
}

bool profile_ok(const AvatarProfile& p) {
    if (p.id.empty() || p.id.size() > 64) return false;
    for (char c : p.id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
    }
    if (text::trim_unicode(p.name).empty() || text::code_point_count(p.name) > tables::kProfileNameMaxChars) return false;
    if (has_control_character(p.name)) return false;
    return within(p.portrait_width, 0.12, 0.7) && within(p.portrait_height, 0.24, 1.2) && settings_point_in_unit(p.vts_target) &&
           settings_point_in_unit(p.obs_target);
}

template <class T, class Valid, class Key>
bool list_ok(const std::vector<T>& items, Valid valid, Key key) {
    if (items.size() > 64) return false;
    std::set<std::string, std::less<>> seen;
    for (const auto& item : items) {
        if (!valid(item)) return false;
        if (!seen.insert(key(item)).second) return false;
    }
    return true;
}

bool values_ok(const ThrowingStickerSettings& s) {
    if (s.vts_port < 1024 || s.warudo_port < 1024) return false;
    if (!s.warudo_model_id.empty() && !is_uuid_text(s.warudo_model_id)) return false;
    if (!document::check_fields<ThrowingStickerSettings>(tables::kValues, tables::kValuesOrder, s).ok()) return false;
    if (!within(s.impact_sound.volume, 0, 1)) return false;
    if (!within(s.warudo_body_reaction.force, 0, 2)) return false;
    if (s.vmc_receive_port < 1024 || s.vmc_send_port < 1024 || s.vmc_receive_port == s.vmc_send_port) return false;
    if (s.amount_rules.size() > 12) return false;
    std::set<std::uint64_t> amounts;
    for (const auto& rule : s.amount_rules) {
        if (rule.amount_vnd > 1'000'000'000 || rule.count < 1 || rule.count > 12 || !within(rule.size, 0.04, 0.3)) {
            return false;
        }
        if (!amounts.insert(rule.amount_vnd).second) return false;
    }
    return settings_point_in_unit(s.vts_target) && settings_point_in_unit(s.obs_target);
}

}  // namespace

Status impact_effect::validate(const ImpactEffect& e) {
    const bool ok = within(e.size, 0.5, 3) && within(e.force, 0, 2) && within(e.volume, 0, 1) &&
                    e.duration_ms >= 150 && e.duration_ms <= 1000 && is_colour(e.color);
    if (!ok) return settings_refusal(tables::kImpactEffectCode);
    return ok_status();
}

Status chat::validate_chat_settings(const ChatSettings& c) {
    constexpr auto& b = tables::kChat;
    if (c.emoji.size && !within(*c.emoji.size, b.size_min, b.size_max)) return settings_refusal(tables::kEmojiSizeCode);
    if (c.global_cooldown_seconds > b.global_cooldown_max || c.user_cooldown_seconds > b.user_cooldown_max ||
        c.commands.size() > b.commands_max) {
        return settings_refusal(tables::kChatLimitsCode);
    }
    std::set<std::string, std::less<>> names;
    for (const auto& command : c.commands) {
        KV_TRY_STATUS(impact_effect::validate(command.impact_effect));
        if (!korvanel::chat::is_valid_command_name(command.command) || !names.insert(command.command).second) {
            return settings_refusal(tables::kCommandNameCode);
        }
        if (command.count < b.count_min || command.count > b.count_max ||
            !within(command.size, b.size_min, b.size_max) || command.cooldown_seconds > b.command_cooldown_max ||
            !is_colour(command.color)) {
            return settings_refusal(tables::kCommandValuesCode);
        }
        if (!assets::find_sample(command.asset) && !is_canonical_uuid(command.asset)) {
            return settings_refusal(tables::kCommandAssetCode);
        }
    }
    return ok_status();
}

Status settings::validate(const ThrowingStickerSettings& s) {
    auto by_model = [](const Region& r) { return r.model_id; };
    if (!list_ok(s.shared_obs_regions, adaptation::region_is_valid, by_model))
        return settings_refusal(tables::kRegionsCode);
    if (s.model_obs_calibrations &&
        !list_ok(*s.model_obs_calibrations, adaptation::obs_binding_is_valid,
                 [](const ObsBinding& b) { return b.native.frame.model_id; })) {
        return settings_refusal(tables::kObsCalibrationsCode);
    }
    if (s.model_calibrations &&
        !list_ok(*s.model_calibrations, adaptation::binding_is_valid,
                 [](const Binding& b) { return b.frame.model_id; })) {
        return settings_refusal(tables::kModelCalibrationsCode);
    }
    if (s.avatar_profiles) {
        if (s.avatar_profiles->size() > tables::kAvatarProfilesMax) return settings_refusal(tables::kTooManyProfilesCode);
        std::set<std::string, std::less<>> ids;
        for (const auto& profile : *s.avatar_profiles) {
            if (!profile_ok(profile) || !ids.insert(profile.id).second) return settings_refusal(tables::kProfileCode);
        }
    }
    KV_TRY_STATUS(chat::validate_chat_settings(s.chat));
    if (s.paid_emoji.size && !within(*s.paid_emoji.size, 0.04, 0.3))
        return settings_refusal(tables::kPaidEmojiSizeCode);
    if (!values_ok(s)) return settings_refusal(tables::kValuesCode);
    return ok_status();
}

}  // namespace korvanel::throwing_sticker
