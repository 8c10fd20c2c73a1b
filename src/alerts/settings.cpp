// Defaults, validation and the queries of the alert settings document.
#include "alerts/settings.h"

#include <algorithm>
#include <array>

#include "alerts/settings_table.h"
#include "core/document_table_json.h"
#include "core/text.h"
#include "starter_art/presets.h"
#include "starter_art/starter_art.h"

namespace korvanel::alerts {

namespace {

// The codes of the table `code` stands for, as the checks take a list.
constexpr std::array<std::string_view, 1> only(std::string_view code) { return {code}; }

// Each source's donation preset: display interface, image, sound.
struct SourcePreset {
    std::string_view source;
    std::string_view image;
    std::string_view sound;
};
constexpr SourcePreset kSourcePresets[] = {
    {"gank", "starter:fluent-beating-heart", "starter:47313572-8-bit-game-sfx-sound-21-269970"},
    {"zypage", "starter:fluent-heart-ribbon", "starter:freesound_community-bell-chord1-83260"},
    {"streamlabs", "starter:fluent-revolving-hearts", "starter:cindravox-coin-donation-2-180438"},
    {"wescan", "starter:fluent-revolving-hearts", "starter:cindravox-coin-donation-2-180438"},
};

AlertVariant zypage_music_variant() { return default_donation_variant("zypage"); }

// The kinds validation adds to a profile that lacks them, with the variant it
// adds (without the default document's starter image and sound).
struct KeptKind {
    std::string_view platform;
    std::string_view kind;
    AlertVariant (*variant)();
};
constexpr KeptKind kKeptKinds[] = {
    {"youtube", "membership_milestone", &default_milestone_variant},
    {"zypage", "donate_music", &zypage_music_variant},
};

AlertProfile youtube_profile() {
    AlertProfile p = base_profile("#ff0000");
    p.amount_color = "#fbff00";
    AlertVariant sticker = default_donation_variant("youtube");
    sticker.use_sticker_media = true;
    p.variants.emplace("super_chat", default_donation_variant("youtube"));
    p.variants.emplace("super_sticker", std::move(sticker));
    p.variants.emplace("membership", default_membership_variants(false));
    p.variants.emplace("membership_milestone", default_milestone_variant());
    p.variants.emplace("gift_membership", default_membership_variants(true));
    p.variants.emplace("gift_received", default_gift_received_variant());
    using starter_art::apply_starter_preset;
    apply_starter_preset(p, "super_chat", "mono_focus", "starter:fluent-beating-heart", "starter:tamberlowe-bell-172780");
    apply_starter_preset(p, "super_sticker", "clean_center", "starter:fluent-star-struck", std::nullopt);
    apply_starter_preset(p, "membership", "clean_center", "starter:fluent-penguin", std::nullopt);
    apply_starter_preset(p, "gift_membership", "clean_center", "starter:fluent-heart-ribbon", std::nullopt);
    apply_starter_preset(p, "gift_received", "clean_center", "starter:fluent-cat-heart", std::nullopt);
    return p;
}

Status validate_profile(AlertProfile& p) {
    KV_TRY_STATUS(document::check_fields<AlertProfile>(tables::kProfile, only(tables::kProfileInvalid), p));
    if (p.tts_engine.empty()) p.tts_engine = std::string(tables::kTtsEngines.front());
    KV_TRY_STATUS(document::check_fields<AlertProfile>(tables::kProfile, only(tables::kTtsEngineInvalid), p));
    p.voice_id = text::trim_unicode(p.voice_id);
    if (p.tts_engine == "vieneu" && p.voice_id.empty()) p.voice_id = std::string(kDefaultVoice);
    p.font_family = text::trim_unicode(p.font_family);

    constexpr auto& palette = document::field<AlertVariant>(tables::kVariant, "effectPalette");
    for (auto& [key, v] : p.variants) {
        if (v.display_interface == "electric_arc") v.display_interface = "clean_center";
        if (!document::is_word(palette, v.effect_palette)) v.effect_palette = std::string(palette.words.front());
        if (key.size() > tables::kMaxKindKeyBytes) return Error::coded(tables::kVariantInvalid);
        KV_TRY_STATUS(document::check_fields<AlertVariant>(tables::kVariant, only(tables::kVariantInvalid), v));
        v.visual_template = text::trim_unicode(v.visual_template);
        v.spoken_template = text::trim_unicode(v.spoken_template);
    }
    return ok_status();
}

bool profile_speaks_with_ai(const AlertProfile& p) {
    if (!p.enabled || p.tts_engine != "vieneu") return false;
    return std::any_of(p.variants.begin(), p.variants.end(),
                       [](const auto& entry) { return entry.second.enabled && entry.second.speech_enabled; });
}

}  // namespace

// ---- Defaults ------------------------------------------------------------------

AlertVariant default_variant() {
    AlertVariant v;
    v.visual_template = "Cảm ơn <donor_name>!";
    v.spoken_template = v.visual_template;
    return v;
}

AlertVariant default_donation_variant(std::string_view spoken_label) {
    AlertVariant v = default_variant();
    v.visual_template = "Cảm ơn <donor_name> đã donate <donation_amount> qua <donate_method>: <donation_message>";
    v.spoken_template = "Cảm ơn <donor_name> đã donate <donation_amount_words> qua " +
                        std::string(spoken_label) + ": <donation_message>";
    return v;
}

AlertVariant default_membership_variants(bool gift) {
    AlertVariant v = default_variant();
    if (gift) {
        v.visual_template = "Cảm ơn <donor_name> đã tặng <membership_quantity> gói <membership_level>!";
        v.spoken_template = "Cảm ơn <donor_name> đã tặng <membership_quantity_words> gói <membership_level>!";
    } else {
        v.visual_template = "Chào mừng <donor_name> đã đăng ký gói <membership_level>!";
        v.spoken_template = v.visual_template;
    }
    return v;
}

AlertVariant default_milestone_variant() {
    AlertVariant v = default_variant();
    v.visual_template = "<donor_name> · Hội viên <membership_months> tháng · <membership_level>";
    v.spoken_template = "Cảm ơn <donor_name> đã đồng hành <membership_months_words> tháng! <donation_message>";
    v.media_asset_id = "starter:fluent-revolving-hearts";
    return v;
}

AlertVariant default_gift_received_variant() {
    AlertVariant v = default_variant();
    v.visual_template = "Chào mừng <donor_name> đã trở thành membership!";
    v.spoken_template = v.visual_template;
    return v;
}

AlertProfile base_profile(std::string_view accent_color) {
    AlertProfile p;
    p.donor_color = std::string(accent_color);
    p.method_color = std::string(accent_color);
    p.voice_id = std::string(kDefaultVoice);
    return p;
}

AlertProfile source_profile(std::string_view source, std::string_view accent_color, bool donation_music) {
    AlertProfile p = base_profile(accent_color);
    p.variants.emplace("donation", default_donation_variant(source));
    for (const auto& preset : kSourcePresets) {
        if (preset.source == source) starter_art::apply_starter_preset(p, "donation", "clean_center", preset.image, preset.sound);
    }
    if (donation_music) {
        p.variants.emplace("donate_music", default_donation_variant(source));
        starter_art::apply_starter_preset(p, "donate_music", "clean_center", "starter:fluent-music", std::nullopt);
    }
    return p;
}

AlertProfile fallback_profile() { return source_profile("DONATE", kFallbackAccent, false); }

AlertSettings AlertSettings::defaults() {
    AlertSettings s;
    s.youtube = youtube_profile();
    s.gank = source_profile("gank", "#f15b65", false);
    s.zypage = source_profile("zypage", "#7c8df4", true);
    s.streamlabs = source_profile("streamlabs", "#31c3a2", false);
    s.wescan = source_profile("wescan", "#ffb547", false);
    s.schema_version = 1;
    s.enabled = false;
    return s;
}

// ---- Queries -----------------------------------------------------------------------

void AlertSettings::normalize_media_refs() {
    for_each_profile(*this, [](std::string_view, AlertProfile& p) {
        for (auto& [key, v] : p.variants) {
            if (v.media_asset_id && v.media_asset_id->starts_with("starter:") &&
                !starter_art::is_known_starter_image_id(*v.media_asset_id)) {
                v.media_asset_id.reset();
            }
            if (v.chime_asset_id && v.chime_asset_id->starts_with("starter:") &&
                !starter_art::find_starter_sound(*v.chime_asset_id)) {
                v.chime_asset_id.reset();
            }
        }
    });
}

bool AlertSettings::ai_voice_usage() const {
    if (!enabled) return false;
    bool used = false;
    for_each_profile(*this, [&](std::string_view, const AlertProfile& p) { used = used || profile_speaks_with_ai(p); });
    return used;
}

std::vector<std::string> AlertSettings::speech_voice_ids() const {
    std::vector<std::string> voices;
    if (!enabled) return voices;
    for_each_profile(*this, [&](std::string_view, const AlertProfile& p) {
        if (!profile_speaks_with_ai(p)) return;
        std::string voice = text::trim_unicode(p.voice_id);
        if (!voice.empty() && std::find(voices.begin(), voices.end(), voice) == voices.end()) voices.push_back(voice);
    });
    return voices;
}

const AlertProfile* AlertSettings::profile_for_source(std::string_view key) const {
    return const_cast<AlertSettings*>(this)->profile_for_source(key);
}

AlertProfile* AlertSettings::profile_for_source(std::string_view key) {
    if (key == "youtube") return &youtube;
    if (key == "gank") return &gank;
    if (key == "zypage") return &zypage;
    if (key == "streamlabs") return &streamlabs;
    if (key == "wescan") return &wescan;
    return nullptr;
}

// ---- Validation -------------------------------------------------------------

Result<AlertSettings> validate_alert_settings(AlertSettings s) {
    for_each_profile(s, [](std::string_view, AlertProfile& p) {
        for (auto& [key, v] : p.variants) {
            if (!v.media_asset_id) continue;
            if (const auto* image = starter_art::find_embedded_asset(*v.media_asset_id)) v.media_asset_id = image->id;
        }
    });
    KV_TRY_STATUS(document::check_fields<AlertSettings>(tables::kSettings, only(tables::kSettingsInvalid), s));
    Status profiles = ok_status();
    for_each_profile(s, [&](std::string_view, AlertProfile& p) {
        if (profiles.ok()) profiles = validate_profile(p);
    });
    KV_TRY_STATUS(profiles);

    s.gank.variants.erase("donate_music");
    for (const auto& kept : kKeptKinds) {
        AlertProfile* profile = s.profile_for_source(kept.platform);
        if (!profile->variants.contains(kept.kind)) profile->variants.emplace(std::string(kept.kind), kept.variant());
    }
    return s;
}

AlertVariant new_kind_variant(std::string_view platform, std::string_view kind) {
    const AlertSettings defaults = AlertSettings::defaults();
    if (const AlertProfile* profile = defaults.profile_for_source(platform)) {
        if (auto it = profile->variants.find(kind); it != profile->variants.end()) return it->second;
    }
    if (kind == "membership") return default_membership_variants(false);
    if (kind == "gift_membership") return default_membership_variants(true);
    if (kind == "membership_milestone") return default_milestone_variant();
    if (kind == "gift_received") return default_gift_received_variant();
    return default_donation_variant(platform);
}

bool kind_is_kept(std::string_view platform, std::string_view kind) {
    return std::any_of(std::begin(kKeptKinds), std::end(kKeptKinds),
                       [&](const KeptKind& k) { return k.platform == platform && k.kind == kind; });
}

}  // namespace korvanel::alerts
