// The alert settings document: the defaults as the dashboard first sees
// them, the lenient reader, the validation boundaries and the migrations.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "alerts/settings.h"
#include "core/document_table_json.h"
#include "core/json.h"

namespace korvanel::alerts {
namespace {

// For texts that should be accepted. A refusal marks the test as failed but still returns an empty
// value, so the caller runs on; the error is asked for only when there is one.
AlertSettings read_text(std::string_view text) {
    auto r = read_alert_settings(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : AlertSettings{};
}

// Returns the keys in document order, so comparing the result with a list checks the order of the
// fields as well as their names.
std::vector<std::string> keys_of(const OrderedJson& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

// The order of the fields is part of what is checked, so moving a field in the writer fails here
// even if its value stays the same.
TEST(AlertSettingsDefaults, DocumentHasItsFieldOrderAndStartsDisabled) {
    const AlertSettings d = AlertSettings::defaults();
    const OrderedJson o = to_ordered_json(d);
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"schemaVersion", "enabled", "queueMode", "youtube", "gank",
                                                    "zypage", "streamlabs", "wescan"}));
    EXPECT_EQ(o["enabled"], false);
    EXPECT_EQ(o["queueMode"], "sequential");
    // Variant kinds come out in alphabetical order, unlike the profile fields, which have a fixed
    // order of their own.
    EXPECT_EQ(keys_of(o["youtube"]["variants"]),
              (std::vector<std::string>{"gift_membership", "gift_received", "membership", "membership_milestone",
                                        "super_chat", "super_sticker"}));
    EXPECT_EQ(keys_of(o["zypage"]["variants"]), (std::vector<std::string>{"donate_music", "donation"}));
    EXPECT_EQ(o["youtube"]["donorColor"], "#ff0000");
    EXPECT_EQ(o["youtube"]["amountColor"], "#fbff00");
    EXPECT_EQ(o["youtube"]["variants"]["super_chat"]["chimeAssetId"], "starter:tamberlowe-bell-172780");
    EXPECT_EQ(o["youtube"]["variants"]["super_chat"]["displayInterface"], "mono_focus");
    EXPECT_EQ(o["youtube"]["variants"]["super_sticker"]["useStickerMedia"], true);
    // An unset asset id is written as null; the key is not left out.
    EXPECT_TRUE(o["youtube"]["variants"]["membership"]["chimeAssetId"].is_null());
    EXPECT_EQ(o["gank"]["variants"]["donation"]["spokenTemplate"],
              "Cảm ơn <donor_name> đã donate <donation_amount_words> qua gank: <donation_message>");
    EXPECT_EQ(o["zypage"]["variants"]["donate_music"]["mediaAssetId"], "starter:fluent-music");
    // The long profile is checked by its first key, its last key and their number. Adding a field
    // to the profile therefore means changing the count here.
    const auto profile_keys = keys_of(o["wescan"]);
    EXPECT_EQ(profile_keys.front(), "enabled");
    EXPECT_EQ(profile_keys.back(), "variants");
    EXPECT_EQ(profile_keys.size(), 24u);
    EXPECT_EQ(keys_of(o["wescan"]["variants"]["donation"]),
              (std::vector<std::string>{"enabled", "speechEnabled", "displayInterface", "effectPalette",
                                        "visualTemplate", "spokenTemplate", "mediaAssetId", "chimeAssetId",
                                        "useStickerMedia"}));
}

// The defaults must already be in normalised form: if validation trimmed or replaced anything in
// them, the comparison with the original would fail.
TEST(AlertSettingsDefaults, DefaultPassesValidationUnchangedAndSurvivesItsText) {
    const AlertSettings d = AlertSettings::defaults();
    auto valid = validate_alert_settings(d);
    ASSERT_TRUE(valid.ok());
    EXPECT_EQ(*valid, d);
    EXPECT_EQ(read_text(to_text(d)), d);
    // An empty document is filled up to the complete defaults, because each absent field takes its
    // default value.
    EXPECT_EQ(read_text("{}"), d);
}

// A profile that is present but empty is not the same as an absent one. The empty youtube profile
// gets the general fallback, with a single donation variant and its own donor colour, while the
// absent gank profile keeps the defaults of its platform.
TEST(AlertSettingsReading, LoneProfileTakesTheFallbackAndValidationAddsTheMilestone) {
    AlertSettings s = read_text(R"({"youtube": {}})");
    ASSERT_EQ(s.youtube.variants.size(), 1u);
    const AlertVariant& donation = s.youtube.variants.at("donation");
    // The fallback does not know its platform, so the template says DONATE where a platform
    // default has its own name.
    EXPECT_EQ(donation.spoken_template, "Cảm ơn <donor_name> đã donate <donation_amount_words> qua DONATE: <donation_message>");
    EXPECT_FALSE(donation.media_asset_id);
    EXPECT_EQ(s.youtube.donor_color, "#9cff57");
    EXPECT_EQ(s.gank, AlertSettings::defaults().gank);
    auto valid = validate_alert_settings(s);
    ASSERT_TRUE(valid.ok());
    // Reading leaves the milestone kind out; it is validation that adds it, so settings that were
    // only read may lack it.
    EXPECT_TRUE(valid->youtube.variants.contains("membership_milestone"));
    EXPECT_EQ(valid->youtube.variants.at("membership_milestone").media_asset_id, "starter:fluent-revolving-hearts");
}

TEST(AlertSettingsReading, RefusalsAndLeniency) {
    struct Case {
        const char* text;
        bool ok;
        const char* needle;  // in the error message when refused
    };
    // Wrong types, numbers out of range and repeated fields are refused, while unknown keys are
    // ignored whatever they hold. Null is accepted for an asset id, which may be unset, but not
    // for a font, which must be a string. 2147483648 is one more than a signed 32-bit integer can
    // hold, and the array with nine entries has one more than the document has fields.
    const Case cases[] = {
        {R"({"gank": {"displaySeconds": -1}})", false, "gank.displaySeconds: invalid value: integer `-1`, expected u32"},
        {R"({"gank": {"displaySeconds": 2.5}})", false, "floating point `2.5`"},
        {R"({"gank": {"speechRate": 2147483648}})", false, "expected i32"},
        {R"({"gank": {"fontFamily": null}})", false, "invalid type: null, expected a string"},
        {R"({"gank": {"variants": {"donation": {"enabled": "yes"}}}})", false, "gank.variants.donation.enabled"},
        {R"({"enabled": true, "enabled": false})", false, "duplicate field `enabled`"},
        {R"({"gank": {"variants": {"donation": {"enabled": true, "enabled": false}}}})", false, "duplicate field `enabled`"},
        {R"([1, false, "sequential", {}, {}, {}, {}, {}, 9])", false, "invalid length 9"},
        {R"("text")", false, "expected struct AlertSettings"},
        {R"({"unknown": {"deep": [1, 2]}, "gank": {"whatever": null}})", true, ""},
        {R"({"gank": {"variants": {"x": {"mediaAssetId": null}}}})", true, ""},
    };
    for (const auto& c : cases) {
        auto r = read_alert_settings(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        // The message is compared only if the text was refused and should have been; the line
        // above already reports a wrong outcome.
        if (!r.ok() && !c.ok) {
            EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << r.error().message();
        }
    }
}

TEST(AlertSettingsReading, ArrayFormRepeatedKindAndPalettes) {
    // An array is read by position in field order: schema version, enabled, queue mode. The
    // entries missing at the end take their defaults.
    AlertSettings a = read_text(R"([1, true, "overlap"])");
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.queue_mode, "overlap");
    EXPECT_EQ(a.youtube, AlertSettings::defaults().youtube);

    // Variant kinds are keys of a map and not fixed fields, so a repeated kind is no error and the
    // later one replaces the earlier. A field repeated inside a variant is still refused.
    AlertSettings v = read_text(R"({"gank": {"variants": {"donation": {"visualTemplate": "a"}, "donation": {"visualTemplate": "b"}}}})");
    EXPECT_EQ(v.gank.variants.at("donation").visual_template, "b");

    // A palette that is unknown or of the wrong type falls back to "auto" and does not make the
    // whole document unreadable. Names are compared with their case, so "Aurora" falls back too.
    for (const char* palette : {R"("Aurora")", "3", "null", R"({"a": 1})"}) {
        AlertSettings p = read_text(std::string(R"({"gank": {"variants": {"donation": {"effectPalette": )") + palette + "}}}}");
        EXPECT_EQ(p.gank.variants.at("donation").effect_palette, "auto") << palette;
    }
    EXPECT_EQ(read_text(R"({"gank": {"variants": {"donation": {"effectPalette": "sakura"}}}})")
                  .gank.variants.at("donation").effect_palette, "sakura");
}

// One change to the default gank profile (or its donation variant) and what
// validation answers.
struct Boundary {
    const char* name;
    // Edits the profile in place. A std::function is used because one row captures a local
    // variable, which a plain function pointer could not hold.
    std::function<void(AlertProfile&)> change;
    const char* code;  // "" when it passes
};

TEST(AlertSettingsValidation, Boundaries) {
    // Captured by reference in the table below, so it has to be declared before the table and live
    // as long as it.
    const std::string long_key(41, 'k');
    // Rows on both sides of a limit pin it exactly: 60 seconds pass and 61 do not, rate -50 passes
    // and -51 does not. Colours are not trimmed, so a trailing space is refused. Template length
    // is counted before trimming: 999 letters and two spaces make 1001 and are refused, though
    // trimming would leave 999.
    const Boundary cases[] = {
        {"display 60", [](AlertProfile& p) { p.display_seconds = 60; }, ""},
        {"display 61", [](AlertProfile& p) { p.display_seconds = 61; }, "alert_profile_invalid"},
        {"display 1", [](AlertProfile& p) { p.display_seconds = 1; }, "alert_profile_invalid"},
        {"rate -50", [](AlertProfile& p) { p.speech_rate = -50; }, ""},
        {"rate 100", [](AlertProfile& p) { p.speech_rate = 100; }, ""},
        {"rate -51", [](AlertProfile& p) { p.speech_rate = -51; }, "alert_profile_invalid"},
        {"rate 101", [](AlertProfile& p) { p.speech_rate = 101; }, "alert_profile_invalid"},
        {"pitch 51", [](AlertProfile& p) { p.speech_pitch = 51; }, "alert_profile_invalid"},
        {"opacity 101", [](AlertProfile& p) { p.background_opacity = 101; }, "alert_profile_invalid"},
        {"short colour", [](AlertProfile& p) { p.text_color = "#fff"; }, "alert_profile_invalid"},
        {"colour with space", [](AlertProfile& p) { p.donor_color = "#ABCdef "; }, "alert_profile_invalid"},
        {"blank font", [](AlertProfile& p) { p.font_family = "   "; }, "alert_profile_invalid"},
        {"long language", [](AlertProfile& p) { p.language = std::string(33, 'x'); }, "alert_profile_invalid"},
        {"Windows engine", [](AlertProfile& p) { p.tts_engine = "Windows"; }, "alert_tts_engine_invalid"},
        {"key of 40 bytes", [](AlertProfile& p) { p.variants.emplace(std::string(40, 'k'), default_variant()); }, ""},
        {"key of 41 bytes", [&](AlertProfile& p) { p.variants.emplace(long_key, default_variant()); }, "alert_variant_invalid"},
        {"template of 1001 characters",
         [](AlertProfile& p) { p.variants.at("donation").visual_template = std::string(999, 'a') + "  "; },
         "alert_variant_invalid"},
        {"1000 Vietnamese characters",
         [](AlertProfile& p) {
             // Each of these letters takes three bytes in UTF-8, so the text has 3000 bytes but
             // 1000 characters. It passes because the template limit counts characters; the limits
             // for keys and media ids are given in bytes.
             std::string t;
             for (int i = 0; i < 1000; ++i) t += "ở";
             p.variants.at("donation").spoken_template = t;
         },
         ""},
        {"media id of 65 bytes", [](AlertProfile& p) { p.variants.at("donation").media_asset_id = std::string(65, 'a'); },
         "alert_variant_invalid"},
        {"empty media id", [](AlertProfile& p) { p.variants.at("donation").media_asset_id = ""; }, ""},
        {"CLEAN_CENTER", [](AlertProfile& p) { p.variants.at("donation").display_interface = "CLEAN_CENTER"; },
         "alert_variant_invalid"},
    };
    for (const auto& c : cases) {
        // Every row starts from new defaults, so a refusal can come only from that row's own
        // change.
        AlertSettings s = AlertSettings::defaults();
        c.change(s.gank);
        auto r = validate_alert_settings(s);
        // Wrapped in a string view to look at the text; comparing the pointer with a literal would
        // not do that.
        if (std::string_view(c.code).empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().code());
        } else {
            // Must stop the test when a bad value was accepted, since there would be no error to
            // read on the next lines.
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().code(), c.code) << c.name;
            // Validation errors carry their code as the message too, while reader errors have a
            // descriptive text.
            EXPECT_EQ(r.error().message(), c.code) << c.name;
        }
    }
    AlertSettings bad = AlertSettings::defaults();
    bad.schema_version = 2;
    EXPECT_EQ(validate_alert_settings(bad).error().code(), "alert_settings_invalid");
    // Starts again from the defaults, otherwise the wrong schema version would still cause the
    // refusal and the queue mode would go untested.
    bad = AlertSettings::defaults();
    bad.queue_mode = "Sequential";
    EXPECT_EQ(validate_alert_settings(bad).error().code(), "alert_settings_invalid");
}

TEST(AlertSettingsValidation, NormalisesTextsEngineAndStarterIds) {
    AlertSettings s = AlertSettings::defaults();
    // The no-break space is trimmed like an ordinary one.
    s.gank.font_family = "\u00a0 Inter ";
    s.gank.tts_engine = "";
    // A blank voice is treated according to the engine: with "vieneu", which also replaces the
    // empty engine name, it becomes the default voice, but with "windows" it becomes an empty
    // string.
    s.gank.voice_id = "   ";
    s.streamlabs.tts_engine = "windows";
    s.streamlabs.voice_id = "   ";
    // A reference into the settings, so the changes below are in place before validation. The
    // result is a separate value and has to be read through r.
    auto& v = s.gank.variants.at("donation");
    // This older-style name is replaced by a current one, whereas an unknown name such as
    // "CLEAN_CENTER" is refused.
    v.display_interface = "electric_arc";
    v.visual_template = "  Cảm ơn\n";
    // Validation swaps this starter id for another one; it neither keeps nor clears it.
    v.media_asset_id = "starter:check-done";
    auto r = validate_alert_settings(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->gank.font_family, "Inter");
    EXPECT_EQ(r->gank.tts_engine, "vieneu");
    EXPECT_EQ(r->gank.voice_id, "Quỳnh Anh");
    EXPECT_EQ(r->streamlabs.voice_id, "");
    EXPECT_EQ(r->gank.variants.at("donation").display_interface, "clean_center");
    EXPECT_EQ(r->gank.variants.at("donation").visual_template, "Cảm ơn");
    EXPECT_EQ(r->gank.variants.at("donation").media_asset_id, "starter:fluent-beating-heart");
}

// Music donations belong to zypage alone: validation takes the kind away from gank and puts it
// back on zypage, and it restores the milestone kind on youtube.
TEST(AlertSettingsValidation, KindMigrations) {
    AlertSettings s = AlertSettings::defaults();
    s.gank.variants.emplace("donate_music", default_donation_variant("gank"));
    s.zypage.variants.erase("donate_music");
    s.youtube.variants.erase("membership_milestone");
    auto r = validate_alert_settings(s);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->gank.variants.contains("donate_music"));
    // The restored kind is not the one from the default document: it uses the general zypage
    // donation text and has no media, while the defaults give it "starter:fluent-music".
    const AlertVariant& music = r->zypage.variants.at("donate_music");
    EXPECT_EQ(music.spoken_template, "Cảm ơn <donor_name> đã donate <donation_amount_words> qua zypage: <donation_message>");
    EXPECT_FALSE(music.media_asset_id);
    EXPECT_FALSE(music.chime_asset_id);
    EXPECT_EQ(r->youtube.variants.at("membership_milestone"), default_milestone_variant());
}

// An added kind starts as the default document has it on that platform,
// else as the built-in variant of its kind of event; only the kinds that
// validation puts back are kept.
TEST(AlertSettingsKinds, NewKindsStartFromTheDefaultsAndOnlyMigratedKindsAreKept) {
    const AlertSettings defaults = AlertSettings::defaults();
    EXPECT_EQ(new_kind_variant("youtube", "super_chat"), defaults.youtube.variants.at("super_chat"));
    // The default youtube profile has no donation kind, so this one comes from the built-in
    // variant.
    EXPECT_EQ(new_kind_variant("youtube", "donation"), default_donation_variant("youtube"));
    EXPECT_EQ(new_kind_variant("gank", "membership"), default_membership_variants(false));
    EXPECT_EQ(new_kind_variant("wescan", "gift_received"), default_gift_received_variant());
    // The platform and the kind decide together: "donate_music" is kept on zypage but not on gank,
    // where validation removes it.
    for (const auto& [platform, kind, kept] : {std::tuple{"youtube", "membership_milestone", true},
                                               std::tuple{"zypage", "donate_music", true},
                                               std::tuple{"youtube", "super_chat", false},
                                               std::tuple{"gank", "donate_music", false}}) {
        EXPECT_EQ(kind_is_kept(platform, kind), kept) << platform << "/" << kind;
    }
}

TEST(AlertSettingsQueries, MediaRefsVoicesAndProfiles) {
    AlertSettings s = AlertSettings::defaults();
    auto& v = s.gank.variants.at("donation");
    v.media_asset_id = "starter:unknown";
    v.chime_asset_id = "starter:hyena-laughing";
    s.wescan.variants.at("donation").media_asset_id = "starter:check-done";
    s.wescan.variants.at("donation").chime_asset_id = "starter:nope";
    s.streamlabs.variants.at("donation").media_asset_id = "0123456789abcdef0123456789abcdef";
    // Works on the settings in place, so v sees the result. Unknown starter ids are cleared, known
    // ones stay as they are, and an id without the starter prefix is left alone.
    s.normalize_media_refs();
    EXPECT_FALSE(v.media_asset_id);
    EXPECT_EQ(v.chime_asset_id, "starter:hyena-laughing");
    EXPECT_EQ(s.wescan.variants.at("donation").media_asset_id, "starter:check-done");
    EXPECT_FALSE(s.wescan.variants.at("donation").chime_asset_id);
    EXPECT_EQ(s.streamlabs.variants.at("donation").media_asset_id, "0123456789abcdef0123456789abcdef");

    AlertSettings q = AlertSettings::defaults();
    // The switch of the whole document comes first: while it is off no voices are reported,
    // although the profiles have them.
    EXPECT_FALSE(q.ai_voice_usage());
    EXPECT_TRUE(q.speech_voice_ids().empty());
    q.enabled = true;
    EXPECT_TRUE(q.ai_voice_usage());
    // The profiles share one default voice, and it is listed once.
    EXPECT_EQ(q.speech_voice_ids(), std::vector<std::string>{"Quỳnh Anh"});
    // Voice names are trimmed before they are listed. The windows engine takes youtube out of the
    // list and the disabled zypage profile is skipped, so the default voice now comes from the
    // remaining profiles.
    q.gank.voice_id = " Minh ";
    q.youtube.tts_engine = "windows";
    q.zypage.enabled = false;
    EXPECT_EQ(q.speech_voice_ids(), (std::vector<std::string>{"Minh", "Quỳnh Anh"}));

    // Returns a pointer to the profile inside the settings, not to a copy, so it must not outlive
    // them. The source name is compared with its case, and an unknown one gives null.
    EXPECT_EQ(q.profile_for_source("gank"), &q.gank);
    EXPECT_EQ(q.profile_for_source("YouTube"), nullptr);
    EXPECT_TRUE(document::is_hex_color("#ABcd09"));
    // The same seven characters with the sign at the end fail, so position matters and not just
    // length.
    EXPECT_FALSE(document::is_hex_color("ABcd09#"));
}

// The two steps report differently. A value of 99 seconds is readable, so the validation code
// comes through, while a number in place of a profile already fails in reading and gets the code
// for unreadable settings.
TEST(AlertSettingsPackages, APackageEntryIsReadThenValidated) {
    auto restored = restore_alert_settings(Json::parse(R"({"gank": {"displaySeconds": 3}})"));
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(restored->gank.display_seconds, 3u);
    EXPECT_EQ(restore_alert_settings(Json::parse(R"({"gank": {"displaySeconds": 99}})")).error().code(),
              "alert_profile_invalid");
    EXPECT_EQ(restore_alert_settings(Json::parse(R"({"gank": 5})")).error().code(), "alert_settings_unreadable");
}

}  // namespace
}  // namespace korvanel::alerts
