// The throwing sticker's settings document, stored under
// "throwing_sticker_settings.v1": whether the feature is on, which avatar
// program receives the throws, how stickers look and fly, how the avatar
// reacts, which paid events and chat inputs throw, the ports of the avatar
// outputs, and the saved calibrations and avatar layouts.
//
// The record holds its 36 keys in the stored order; the compact text writes
// the first 35 (`vmcExpressionPort` is kept in memory but never written).
// A default-made record is the default document, and a missing key reads as
// its default. Ranges are not checked by reading but by settings::validate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "throwing_sticker/settings/records.h"

namespace korvanel {
struct JsonDocument;
}

namespace korvanel::throwing_sticker {

inline constexpr std::string_view kSettingsKey = "throwing_sticker_settings.v1";

enum class AvatarSoftware : std::uint8_t { vtube_studio, vsee_face, warudo };
enum class ThrowDirection : std::uint8_t { left, right, both };

std::string_view to_text(AvatarSoftware v);
std::string_view to_text(ThrowDirection v);

// One saved avatar layout; every key is required.
struct AvatarProfile {
    std::string id;
    std::string name;
    AvatarSoftware software = AvatarSoftware::vtube_studio;
    Point vts_target;
    Point obs_target;
    double portrait_width = 0;
    double portrait_height = 0;
    friend bool operator==(const AvatarProfile&, const AvatarProfile&) = default;
};

struct ThrowingStickerSettings {
    bool shared_obs = false;
    std::vector<Region> shared_obs_regions;
    bool enabled = false;
    bool super_sticker_enabled = true;
    bool donation_enabled = true;
    PaidEmojiSettings paid_emoji;
    std::uint64_t price_per_sticker_vnd = 1000;
    ImpactSound impact_sound;
    AvatarSoftware software = AvatarSoftware::vtube_studio;
    std::uint16_t vts_port = 8001;
    std::uint16_t warudo_port = 19192;
    std::string warudo_model_id;
    // Absent reads as true; null is "never chosen", which Warudo reads as false.
    std::optional<bool> warudo_auto_expression = true;
    BodyReaction warudo_body_reaction;
    Point vts_target{0.5, 0.35};
    Point obs_target{0.75, 0.4};
    double portrait_width = 0.28;
    double portrait_height = 0.52;
    std::optional<std::vector<AvatarProfile>> avatar_profiles;
    bool vts_auto_follow = true;
    std::optional<std::vector<Binding>> model_calibrations;
    std::optional<std::vector<ObsBinding>> model_obs_calibrations;
    double size = 0.13;
    std::uint64_t duration_ms = 700;
    std::uint8_t count = 1;
    ThrowDirection direction = ThrowDirection::both;
    std::vector<AmountRule> amount_rules;
    ChatSettings chat = chat::default_chat_settings();
    double recoil = 0.9;
    double recovery_seconds = 1.0;
    std::string expression;
    double expression_seconds = 0.5;
    bool vmc_enabled = false;
    std::uint16_t vmc_receive_port = 39540;
    std::uint16_t vmc_send_port = 39541;
    std::optional<std::uint16_t> vmc_expression_port;

    friend bool operator==(const ThrowingStickerSettings&, const ThrowingStickerSettings&) = default;

    // The stored form: compact, keys 1 to 35 in order.
    std::string to_json_text() const;
    // Strict reading of stored text; the store's typed settings call it.
    static Result<ThrowingStickerSettings> from_json_text(std::string_view text);
};

namespace settings {

// The document from JSON text, from a parsed value (duplicate keys lost), or
// from a member of a parsed document (`path` names it in errors, as the save
// body's "settings").
Result<ThrowingStickerSettings> read_settings_text(std::string_view text);
Result<ThrowingStickerSettings> read_settings(const nlohmann::json& value);

// The body of the dashboard's save: the whole document and the revision the
// dashboard read. Strict: exactly these two keys (or an array of the two).
struct SettingsUpdate {
    ThrowingStickerSettings settings;
    std::uint64_t revision = 0;
};
Result<SettingsUpdate> read_settings_update(std::string_view text);

// The same 35 keys as a JSON value (keys in byte order), for status
// documents and the configuration export.
nlohmann::json to_value(const ThrowingStickerSettings& settings);

}  // namespace settings

}  // namespace korvanel::throwing_sticker
