// The per-session alert settings document: whether alerts show at all, how
// queued alerts follow one another, and for each donation source a profile
// with the look and voice of its alerts and one variant per kind of event.
//
// Every load and every save passes the document through
// validate_alert_settings, which normalises it (starter ids, palettes,
// trimmed texts, the kind migrations) or refuses it with one of four codes
// carried as the error's whole text. Written forms keep the field order
// below; variants come in ascending key order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::alerts {

struct AlertVariant {
    bool enabled = true;
    bool speech_enabled = true;
    std::string display_interface = "clean_center";
    std::string effect_palette = "auto";
    std::string visual_template;
    std::string spoken_template;
    std::optional<std::string> media_asset_id;
    std::optional<std::string> chime_asset_id;
    bool use_sticker_media = false;

    friend bool operator==(const AlertVariant&, const AlertVariant&) = default;
};

using AlertVariants = std::map<std::string, AlertVariant, std::less<>>;

struct AlertProfile {
    bool enabled = true;
    std::uint32_t display_seconds = 8;
    std::uint32_t image_width_px = 240;
    std::uint32_t image_height_px = 240;
    std::uint32_t popup_width_px = 980;
    std::string font_family = "Manrope";
    std::uint32_t font_size_px = 38;
    std::uint32_t font_weight = 700;
    bool font_italic = false;
    std::string text_color = "#ffffff";
    std::string donor_color;
    std::string amount_color = "#ffffff";
    std::string method_color;
    std::string message_color = "#e5e7eb";
    std::string background_color = "#090b12";
    std::uint32_t background_opacity = 82;
    std::string tts_engine = "vieneu";
    std::string voice_id;
    std::string language = "vi-VN";
    std::int32_t speech_rate = 0;
    std::int32_t speech_pitch = 0;
    std::uint32_t speech_volume = 100;
    std::uint32_t chime_volume = 80;
    AlertVariants variants;

    friend bool operator==(const AlertProfile&, const AlertProfile&) = default;
};

struct AlertSettings {
    std::int64_t schema_version = 1;
    bool enabled = false;
    std::string queue_mode = "sequential";
    AlertProfile youtube;
    AlertProfile gank;
    AlertProfile zypage;
    AlertProfile streamlabs;
    AlertProfile wescan;

    // The document a session has before its first save.
    static AlertSettings defaults();

    // Clears every mediaAssetId and chimeAssetId that begins with "starter:"
    // but names no starter image or sound. Other ids stay (a retired image id
    // too: validation replaces it).
    void normalize_media_refs();
    // Whether the AI voice will be needed / the voices to warm up for it.
    bool ai_voice_usage() const;
    std::vector<std::string> speech_voice_ids() const;
    // The profile of "youtube", "gank", "zypage", "streamlabs" or "wescan".
    const AlertProfile* profile_for_source(std::string_view key) const;
    AlertProfile* profile_for_source(std::string_view key);

    friend bool operator==(const AlertSettings&, const AlertSettings&) = default;
};

// The five source keys in their fixed order, with the profile of each.
inline constexpr std::string_view kSourceKeys[] = {"youtube", "gank", "zypage", "streamlabs", "wescan"};
template <typename Settings, typename F>
void for_each_profile(Settings& settings, F&& f) {
    f(std::string_view("youtube"), settings.youtube);
    f(std::string_view("gank"), settings.gank);
    f(std::string_view("zypage"), settings.zypage);
    f(std::string_view("streamlabs"), settings.streamlabs);
    f(std::string_view("wescan"), settings.wescan);
}

// ---- Defaults ------------------------------------------------------------------

AlertVariant default_variant();
// The donation variant that speaks label L where the card shows the method.
AlertVariant default_donation_variant(std::string_view spoken_label);
// false: the membership variant; true: the gift-membership variant.
AlertVariant default_membership_variants(bool gift);
AlertVariant default_milestone_variant();
AlertVariant default_gift_received_variant();
AlertProfile base_profile(std::string_view accent_color);
AlertProfile source_profile(std::string_view source, std::string_view accent_color, bool donation_music);
// The voice a profile speaks with when it names none, and the colour of the
// donor's name and the method in the fallback profile; the overlay's card
// takes them (with the record's own defaults) for its look before the
// settings arrive.
inline constexpr std::string_view kDefaultVoice = "Quỳnh Anh";
inline constexpr std::string_view kFallbackAccent = "#9cff57";
// The values a profile takes for keys it lacks.
AlertProfile fallback_profile();

// ---- Kinds ----------------------------------------------------------------------

// The variant a kind starts with when the streamer adds it to a platform's
// profile: the default document's own for that platform when it has one (its
// starter image and sound included), else the built-in variant of that kind
// of event (the donation variant speaking the platform's name for money).
AlertVariant new_kind_variant(std::string_view platform, std::string_view kind);
// Whether validation puts the kind back into the platform's profile when it
// is missing ("membership_milestone" of YouTube, "donate_music" of ZyPage).
bool kind_is_kept(std::string_view platform, std::string_view kind);

// ---- Validation -------------------------------------------------------------

// Normalises the document or fails with "alert_settings_invalid",
// "alert_profile_invalid", "alert_tts_engine_invalid" or
// "alert_variant_invalid" (the code is also the message).
Result<AlertSettings> validate_alert_settings(AlertSettings settings);

// ---- JSON -----------------------------------------------------------------------

// Lenient reading: objects or positional arrays, unknown keys skipped,
// missing keys from the defaults, exact integer types. From text a key
// given twice in a record is refused ("duplicate field `key`"); within
// `variants` the last of a repeated kind wins. Errors carry the code
// "alert_settings_unreadable" and the reader's wording.
Result<AlertSettings> read_alert_settings(std::string_view text);
Result<AlertSettings> read_alert_settings_value(const nlohmann::json& value);

// Compact text in field order (the stored form).
std::string to_text(const AlertSettings& settings);
// Field order, for route bodies.
nlohmann::ordered_json to_ordered_json(const AlertSettings& settings);
nlohmann::ordered_json to_ordered_json(const AlertVariant& variant);
// Keys sorted, for realtime payloads and the state documents.
nlohmann::json to_json(const AlertSettings& settings);

}  // namespace korvanel::alerts

namespace korvanel::alerts {

// ---- Configuration packages ----------------------------------------------------

// The package entry "donation_alert_settings.v1": read by the rules above and
// validated; the normalised document is what a restore commits.
Result<AlertSettings> restore_alert_settings(const nlohmann::json& entry);

}  // namespace korvanel::alerts
