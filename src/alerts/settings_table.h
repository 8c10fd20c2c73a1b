// The alert settings document's tables: every key of its records in the
// order they are written, with bounds, allowed words and refusal codes. The
// reader, the writers and the validation walk them, and the alert editor's
// copy is generated from them. Lengths of texts count code points of the
// values as given, before trimming.
#pragma once

#include <array>
#include <string_view>

#include "alerts/settings.h"
#include "core/document_table.h"

namespace korvanel::alerts::tables {

using document::Field;
using document::Kind;
using document::Length;
using document::Shape;

// In the order the editor offers them.
inline constexpr std::array<std::string_view, 27> kDisplayInterfaces = {
    "clean_center", "mono_focus",      "aurora_glow",  "neon_pulse",   "gradient_wave", "spotlight",
    "ticker_line",  "candy_pop",       "comic_boom",   "bubble_chat",  "cyber_hud",     "pixel_quest",
    "letter_wave",  "ribbon_reveal",   "orbit_spark",  "liquid_echo",  "prism_shards",  "heart_beat",
    "starlight_burst", "holo_scan",    "petal_drift",  "sound_spectrum", "ink_brush",   "origami_unfold",
    "cinema_gate",  "portal_ring",     "comet_trail"};
// A palette the list does not hold is read, and kept, as "auto".
inline constexpr std::array<std::string_view, 9> kEffectPalettes = {"auto", "aurora", "sakura", "ocean", "mint",
                                                                    "sunset", "gold", "candy", "mono"};
// An empty engine is taken as the first.
inline constexpr std::array<std::string_view, 2> kTtsEngines = {"vieneu", "windows"};
// The reader lets other words through, since queueMode does not set unknown_word_is_first; its row
// pairs this list with kSettingsInvalid for the validation. The first word is also the default in
// AlertSettings.
inline constexpr std::array<std::string_view, 2> kQueueModes = {"sequential", "overlap"};

// The four codes of validate_alert_settings, where the code is the error's whole text, so
// rewording one changes what callers receive. Reading errors carry alert_settings_unreadable
// instead.
inline constexpr std::string_view kVariantInvalid = "alert_variant_invalid";
// Carried by the five source rows of kSettings as well as by fields inside a profile.
inline constexpr std::string_view kProfileInvalid = "alert_profile_invalid";
// On the ttsEngine row alone, so a bad engine can be told from the profile's other refusals.
inline constexpr std::string_view kTtsEngineInvalid = "alert_tts_engine_invalid";
// schemaVersion and queueMode are the two rows that carry it.
inline constexpr std::string_view kSettingsInvalid = "alert_settings_invalid";
// The longest key of a kind in a profile's variants, in bytes.
inline constexpr std::size_t kMaxKindKeyBytes = 40;

using V = AlertVariant;
// Row order is part of the format: it is the order of written keys and the index in a positional
// array. The array [true, false] sets enabled and speechEnabled and leaves the other seven fields
// as default_variant has them, so a row put in the middle shifts the meaning of such input.
// effectPalette needs no code because the reader turns an unknown word into "auto".
// displayInterface is read as a plain string, which leaves its list to the validation. The two
// asset ids are optional members, so null is valid input for them.
inline constexpr std::array<Field<V>, 9> kVariant = {{
    {.key = "enabled", .kind = Kind::boolean, .member = &V::enabled},
    {.key = "speechEnabled", .kind = Kind::boolean, .member = &V::speech_enabled},
    {.key = "displayInterface", .kind = Kind::word, .member = &V::display_interface, .code = kVariantInvalid,
     .words = kDisplayInterfaces},
    {.key = "effectPalette", .kind = Kind::word, .member = &V::effect_palette, .words = kEffectPalettes,
     .unknown_word_is_first = true},
    {.key = "visualTemplate", .kind = Kind::text, .member = &V::visual_template, .code = kVariantInvalid,
     .min = 0, .max = 1000, .length = Length::code_points},
    {.key = "spokenTemplate", .kind = Kind::text, .member = &V::spoken_template, .code = kVariantInvalid,
     .min = 0, .max = 1000, .length = Length::code_points},
    {.key = "mediaAssetId", .kind = Kind::text, .member = &V::media_asset_id, .code = kVariantInvalid, .min = 0,
     .max = 64},
    {.key = "chimeAssetId", .kind = Kind::text, .member = &V::chime_asset_id, .code = kVariantInvalid, .min = 0,
     .max = 64},
    {.key = "useStickerMedia", .kind = Kind::boolean, .member = &V::use_sticker_media},
}};

using P = AlertProfile;
// The bounds are not applied while reading: displaySeconds 61 is read without error though it lies
// outside 2 to 60, while -1 already fails because the member is unsigned. speechRate and
// speechPitch go below zero, so their members must stay signed. A colour is 7 characters long, as
// in "#ffffff"; donorColor and methodColor start empty in AlertProfile and have to be filled in to
// fit. "variants" has no member, which makes the reader use its nested callback. The size must
// match the rows: with too few, the rest would have empty keys.
inline constexpr std::array<Field<P>, 24> kProfile = {{
    {.key = "enabled", .kind = Kind::boolean, .member = &P::enabled},
    {.key = "displaySeconds", .kind = Kind::integer, .member = &P::display_seconds, .code = kProfileInvalid,
     .min = 2, .max = 60},
    {.key = "imageWidthPx", .kind = Kind::integer, .member = &P::image_width_px, .code = kProfileInvalid,
     .min = 80, .max = 1200},
    {.key = "imageHeightPx", .kind = Kind::integer, .member = &P::image_height_px, .code = kProfileInvalid,
     .min = 80, .max = 1200},
    {.key = "popupWidthPx", .kind = Kind::integer, .member = &P::popup_width_px, .code = kProfileInvalid,
     .min = 320, .max = 1920},
    {.key = "fontFamily", .kind = Kind::text, .member = &P::font_family, .code = kProfileInvalid, .min = 0,
     .max = 100, .length = Length::code_points, .shape = Shape::not_blank},
    {.key = "fontSizePx", .kind = Kind::integer, .member = &P::font_size_px, .code = kProfileInvalid, .min = 12,
     .max = 160},
    {.key = "fontWeight", .kind = Kind::integer, .member = &P::font_weight, .code = kProfileInvalid, .min = 100,
     .max = 900},
    {.key = "fontItalic", .kind = Kind::boolean, .member = &P::font_italic},
    {.key = "textColor", .kind = Kind::text, .member = &P::text_color, .code = kProfileInvalid, .min = 7, .max = 7,
     .shape = Shape::hex_color},
    {.key = "donorColor", .kind = Kind::text, .member = &P::donor_color, .code = kProfileInvalid, .min = 7,
     .max = 7, .shape = Shape::hex_color},
    {.key = "amountColor", .kind = Kind::text, .member = &P::amount_color, .code = kProfileInvalid, .min = 7,
     .max = 7, .shape = Shape::hex_color},
    {.key = "methodColor", .kind = Kind::text, .member = &P::method_color, .code = kProfileInvalid, .min = 7,
     .max = 7, .shape = Shape::hex_color},
    {.key = "messageColor", .kind = Kind::text, .member = &P::message_color, .code = kProfileInvalid, .min = 7,
     .max = 7, .shape = Shape::hex_color},
    {.key = "backgroundColor", .kind = Kind::text, .member = &P::background_color, .code = kProfileInvalid,
     .min = 7, .max = 7, .shape = Shape::hex_color},
    {.key = "backgroundOpacity", .kind = Kind::integer, .member = &P::background_opacity, .code = kProfileInvalid,
     .min = 0, .max = 100},
    {.key = "ttsEngine", .kind = Kind::word, .member = &P::tts_engine, .code = kTtsEngineInvalid,
     .words = kTtsEngines},
    {.key = "voiceId", .kind = Kind::text, .member = &P::voice_id, .code = kProfileInvalid, .min = 0, .max = 500,
     .length = Length::code_points},
    {.key = "language", .kind = Kind::text, .member = &P::language, .code = kProfileInvalid, .min = 0, .max = 32,
     .length = Length::code_points},
    {.key = "speechRate", .kind = Kind::integer, .member = &P::speech_rate, .code = kProfileInvalid, .min = -50,
     .max = 100},
    {.key = "speechPitch", .kind = Kind::integer, .member = &P::speech_pitch, .code = kProfileInvalid, .min = -50,
     .max = 50},
    {.key = "speechVolume", .kind = Kind::integer, .member = &P::speech_volume, .code = kProfileInvalid, .min = 0,
     .max = 100},
    {.key = "chimeVolume", .kind = Kind::integer, .member = &P::chime_volume, .code = kProfileInvalid, .min = 0,
     .max = 100},
    {.key = "variants", .kind = Kind::record, .code = kVariantInvalid},
}};

using S = AlertSettings;
// A profile row has no member; its key leads to the struct through profile_for_source, in both the
// reader and the writer. A new source therefore needs a row here, a member, an answer from
// profile_for_source and a place in kSourceKeys and for_each_profile. Adding it at the end keeps
// existing positional arrays readable. The bounds of schemaVersion are equal, so 1 is the one
// value within them; the reader itself takes any signed 64-bit integer.
inline constexpr std::array<Field<S>, 8> kSettings = {{
    {.key = "schemaVersion", .kind = Kind::integer, .member = &S::schema_version, .code = kSettingsInvalid,
     .min = 1, .max = 1},
    {.key = "enabled", .kind = Kind::boolean, .member = &S::enabled},
    {.key = "queueMode", .kind = Kind::word, .member = &S::queue_mode, .code = kSettingsInvalid,
     .words = kQueueModes},
    {.key = "youtube", .kind = Kind::record, .code = kProfileInvalid},
    {.key = "gank", .kind = Kind::record, .code = kProfileInvalid},
    {.key = "zypage", .kind = Kind::record, .code = kProfileInvalid},
    {.key = "streamlabs", .kind = Kind::record, .code = kProfileInvalid},
    {.key = "wescan", .kind = Kind::record, .code = kProfileInvalid},
}};

}  // namespace korvanel::alerts::tables
