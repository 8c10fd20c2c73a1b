// The music settings document: defaults, the strict reader, validation and
// its normalising, the tier choice and the clip window; the hotkey grammar.
#include <gtest/gtest.h>

#include "core/json.h"
#include "donation_music/hotkey.h"
#include "donation_music/settings.h"

namespace korvanel::donation_music {
namespace {

// Exercises the music settings from text to decision: read_music_settings fills in absent keys,
// validate_settings returns a normalised copy or an error code, match_tiers checks the settings
// and picks a tier for an amount, and clip_window turns start and clip seconds into milliseconds.
// The last test covers the hotkey grammar by itself. code_of flattens a result to "ok" or its code
// so that one table can hold accepted and refused cases alike.
std::string code_of(const Result<MusicSettings>& r) { return r.ok() ? "ok" : r.error().code(); }

MusicTier tier(std::string id, std::string threshold, bool enabled = true) {
    MusicTier t;
    t.id = std::move(id);
    t.threshold_vnd = std::move(threshold);
    t.enabled = enabled;
    return t;
}

// Valid as it stands, so a case can spoil one field: the start lies before the end, the id has 11
// characters and the link is https. The date is a literal that parses, so the result can be
// dereferenced.
ReviewedClip clip() {
    ReviewedClip c;
    c.video_id = "dQw4w9WgXcQ";
    c.start_seconds = 10;
    c.end_seconds = 20;
    c.reference_url = "https://example.org/review";
    c.valid_until = *time::parse_rfc3339("2030-01-01T00:00:00Z");
    return c;
}

TEST(MusicSettingsDefaults, DefaultDocumentValidatesUnchangedInFieldOrder) {
    const MusicSettings d = default_music_settings();
    auto v = validate_settings(d);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, d);
    // The whole text is compared because key order is part of what is checked. The threshold is
    // written as a string, not as a number.
    EXPECT_EQ(to_text(d),
              R"({"schemaVersion":1,"enabled":false,"tiers":[{"id":"base","enabled":true,"thresholdVnd":"20000",)"
              R"("clipSeconds":5,"copyrightGuard":true}],"design":"studio","volume":70,"unguardedAcknowledged":false,)"
              R"("reviewedClips":[],"skipHotkey":{"enabled":true,"binding":"F9"}})");
}

TEST(MusicSettingsValidation, NormalisesGuardsAcknowledgementAndThresholdsIdempotently) {
    MusicSettings s;
    s.unguarded_acknowledged = true;
    // "base" and "Base" count as two ids, since case matters. The third amount has a stray letter,
    // and one bad tier refuses the whole document rather than being dropped from it.
    s.tiers = {tier("base", " 020000.50 "), tier("Base", "00.250"), tier("big", "20000.000x")};
    s.tiers[0].copyright_guard = false;
    EXPECT_EQ(code_of(validate_settings(s)), "music_amount_invalid");
    s.tiers[2].threshold_vnd = "100000.000";
    auto v = validate_settings(s);
    ASSERT_TRUE(v.ok()) << v.error().code();
    // Validation overrules both fields the test set: the acknowledgement falls back to false and
    // the guard to true, without an error.
    EXPECT_FALSE(v->unguarded_acknowledged);
    EXPECT_TRUE(v->tiers[0].copyright_guard);
    // Normalising removes outer blanks, leading zeros and trailing zeros of the fraction: "
    // 020000.50 " becomes "20000.5", "00.250" keeps one zero as "0.25", and "100000.000" loses its
    // point too.
    EXPECT_EQ(v->tiers[0].threshold_vnd, "20000.5");
    EXPECT_EQ(v->tiers[1].threshold_vnd, "0.25");
    EXPECT_EQ(v->tiers[2].threshold_vnd, "100000");
    // A second pass must change nothing, or settings would drift each time a validated copy is
    // validated again.
    auto again = validate_settings(*v);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *v);
    // The caller's copy is never touched.
    EXPECT_EQ(s.tiers[0].threshold_vnd, " 020000.50 ");
}

TEST(MusicSettingsValidation, RulesRefuseWithTheirCodes) {
    struct Case {
        const char* name;
        void (*change)(MusicSettings&);
        const char* code;
    };
    // Lengths are built to fall on the limit: the URL's fixed part has 20 characters, so 2,028
    // more make 2,048 and 2,029 make 2,049. The 64-character threshold has four blanks around it,
    // so the limit applies after trimming but before leading zeros go. Attribution counts
    // characters, not bytes, as 512 two-byte letters pass; the bytes C2 85 are the control U+0085.
    // A hotkey is checked even when switched off, and 20000.0 clashes with the default 20000
    // because thresholds are compared by value.
    const Case cases[] = {
        {"schema 2", [](MusicSettings& s) { s.schema_version = 2; }, "music_schema_version_unsupported"},
        {"hotkey F12 while off", [](MusicSettings& s) { s.skip_hotkey = {false, "F12"}; }, "music_hotkey_invalid"},
        {"32 tiers", [](MusicSettings& s) {
             s.tiers.clear();
             for (int i = 0; i < 32; ++i) s.tiers.push_back(tier("t" + std::to_string(i), std::to_string(i)));
         }, "ok"},
        {"33 tiers, some disabled", [](MusicSettings& s) {
             s.tiers.clear();
             // i % 2 switches off the even ones, 17 of 33, which leaves 16 enabled; the refusal
             // shows that disabled tiers count towards the limit of 32.
             for (int i = 0; i < 33; ++i) s.tiers.push_back(tier("t" + std::to_string(i), std::to_string(i), i % 2));
         }, "music_too_many_tiers"},
        {"no tiers", [](MusicSettings& s) { s.tiers.clear(); }, "ok"},
        {"design Studio", [](MusicSettings& s) { s.design = "Studio"; }, "music_player_settings_invalid"},
        {"volume 100", [](MusicSettings& s) { s.volume = 100; }, "ok"},
        {"volume 101", [](MusicSettings& s) { s.volume = 101; }, "music_player_settings_invalid"},
        {"tier id empty", [](MusicSettings& s) { s.tiers[0].id = ""; }, "music_tier_id_invalid"},
        {"tier id 81 bytes", [](MusicSettings& s) { s.tiers[0].id = std::string(81, 'a'); }, "music_tier_id_invalid"},
        {"tier id blank", [](MusicSettings& s) { s.tiers[0].id = "a b"; }, "music_tier_id_invalid"},
        {"tier id twice", [](MusicSettings& s) { s.tiers.push_back(tier("base", "5")); }, "music_tier_id_duplicate"},
        {"ids differing in case", [](MusicSettings& s) { s.tiers.push_back(tier("BASE", "5")); }, "ok"},
        {"thresholds 20000 and 20000.0", [](MusicSettings& s) { s.tiers.push_back(tier("b", "20000.0")); },
         "music_threshold_duplicate"},
        {"threshold 65 characters", [](MusicSettings& s) { s.tiers[0].threshold_vnd = std::string(64, '0') + "1"; },
         "music_amount_invalid"},
        {"threshold 64 characters", [](MusicSettings& s) { s.tiers[0].threshold_vnd = "  " + std::string(63, '0') + "1  "; }, "ok"},
        {"threshold with sign", [](MusicSettings& s) { s.tiers[0].threshold_vnd = "+20000"; }, "music_amount_invalid"},
        {"threshold with comma", [](MusicSettings& s) { s.tiers[0].threshold_vnd = "20,000"; }, "music_amount_invalid"},
        {"threshold empty", [](MusicSettings& s) { s.tiers[0].threshold_vnd = " "; }, "music_amount_invalid"},
        {"threshold two points", [](MusicSettings& s) { s.tiers[0].threshold_vnd = "1.2.3"; }, "music_amount_invalid"},
        {"threshold 0", [](MusicSettings& s) { s.tiers[0].threshold_vnd = "0"; }, "ok"},
        {"clip 0 s", [](MusicSettings& s) { s.tiers[0].clip_seconds = 0; }, "music_clip_duration_invalid"},
        {"clip 601 s", [](MusicSettings& s) { s.tiers[0].clip_seconds = 601; }, "music_clip_duration_invalid"},
        {"clip 600 s", [](MusicSettings& s) { s.tiers[0].clip_seconds = 600; }, "ok"},
        {"reviewed clip", [](MusicSettings& s) { s.reviewed_clips = {clip()}; }, "ok"},
        {"clip on http", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].reference_url = "http://example.org/"; }, "music_rights_evidence_invalid"},
        {"clip with user", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].reference_url = "https://me@example.org/"; }, "music_rights_evidence_invalid"},
        {"clip url 2049 bytes", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].reference_url = "https://example.org/" + std::string(2029, 'a'); }, "music_rights_evidence_invalid"},
        {"clip url 2048 bytes", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].reference_url = "https://example.org/" + std::string(2028, 'a'); }, "ok"},
        {"clip url relative", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].reference_url = "/review"; }, "music_rights_evidence_invalid"},
        {"clip end 86400", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].end_seconds = 86400; }, "ok"},
        {"clip end 86401", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].end_seconds = 86401; }, "music_rights_evidence_invalid"},
        {"clip start = end", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].start_seconds = 20; }, "music_rights_evidence_invalid"},
        {"clip id 10 bytes", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].video_id = "dQw4w9WgXc"; }, "music_rights_evidence_invalid"},
        {"attribution 512 characters", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].attribution = std::string(); for (int i = 0; i < 512; ++i) s.reviewed_clips[0].attribution += "\xC3\xA9"; }, "ok"},
        {"attribution 513 characters", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].attribution = std::string(513, 'a'); }, "music_rights_evidence_invalid"},
        {"attribution line break", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].attribution = "a\nb"; }, "music_rights_evidence_invalid"},
        {"attribution C1 control", [](MusicSettings& s) { s.reviewed_clips = {clip()}; s.reviewed_clips[0].attribution = "a\xC2\x85"; }, "music_rights_evidence_invalid"},
        {"257 reviewed clips", [](MusicSettings& s) { s.reviewed_clips.assign(257, clip()); }, "music_rights_evidence_invalid"},
    };
    for (const auto& c : cases) {
        // A fresh document for each case keeps one change from affecting the next. The rows that
        // edit tiers[0] or repeat "base" rely on the default tier being there.
        MusicSettings s;
        c.change(s);
        EXPECT_EQ(code_of(validate_settings(s)), c.code) << c.name;
    }
}

TEST(MusicSettingsReading, AbsentKeysTakeDefaultsAndTypesAreStrict) {
    // The unknown key extra is accepted without an error, and an object given in part, such as
    // skipHotkey, takes its remaining fields from the defaults.
    auto partial = read_music_settings(R"({"enabled":true,"tiers":[{"id":"x","thresholdVnd":"5"}],"skipHotkey":{"enabled":false},"extra":1})");
    ASSERT_TRUE(partial.ok()) << partial.error().message();
    EXPECT_TRUE(partial->enabled);
    EXPECT_EQ(partial->tiers[0].clip_seconds, 5u);
    EXPECT_EQ(partial->skip_hotkey.binding, "F9");
    EXPECT_FALSE(partial->skip_hotkey.enabled);
    // An absent list and an empty one differ: without the key there is one default tier, while []
    // is kept as a list of no tiers.
    auto no_tiers = read_music_settings("{}");
    ASSERT_TRUE(no_tiers.ok());
    EXPECT_EQ(no_tiers->tiers, std::vector<MusicTier>{MusicTier{}});
    auto empty_tiers = read_music_settings(R"({"tiers":[]})");
    ASSERT_TRUE(empty_tiers.ok());
    EXPECT_TRUE(empty_tiers->tiers.empty());

    auto with_clip = read_music_settings(R"({"reviewedClips":[{"videoId":"dQw4w9WgXcQ","startSeconds":1,"endSeconds":2,)"
                                         R"("referenceUrl":"https://a.example/","decision":"allow","validUntil":"2030-01-01T07:00:00+07:00"}]})");
    ASSERT_TRUE(with_clip.ok()) << with_clip.error().message();
    EXPECT_FALSE(with_clip->reviewed_clips[0].rights_confirmed);
    EXPECT_EQ(with_clip->reviewed_clips[0].attribution, "");
    // The offset is converted on the way: 07:00 at +07:00 is midnight UTC, and it is written back
    // with Z.
    EXPECT_EQ(to_ordered_json(*with_clip)["reviewedClips"][0]["validUntil"], "2030-01-01T00:00:00Z");

    // Nothing is coerced: a number does not serve as threshold text, null is no boolean, and a
    // repeated key is refused instead of the last one winning. 4294967296 is 2^32, one more than
    // 32 unsigned bits hold, so it must not wrap to 0.
    const char* refused[] = {
        R"({"tiers":[{"thresholdVnd":20000}]})",
        R"({"volume":70.5})",
        R"({"volume":-1})",
        R"({"volume":4294967296})",
        R"({"enabled":"true"})",
        R"({"enabled":null})",
        R"({"enabled":true,"enabled":false})",
        R"({"tiers":{}})",
        R"({"reviewedClips":[{"videoId":"dQw4w9WgXcQ","startSeconds":1,"endSeconds":2,"referenceUrl":"https://a.example/","decision":"allow"}]})",
        R"({"reviewedClips":[{"videoId":"dQw4w9WgXcQ","startSeconds":1,"endSeconds":2,"referenceUrl":"https://a.example/","decision":"maybe","validUntil":"2030-01-01T00:00:00Z"}]})",
        R"([1,2,)",
    };
    for (const char* text : refused) EXPECT_FALSE(read_music_settings(text).ok()) << text;
    auto missing = read_music_settings(R"({"reviewedClips":[{"videoId":"dQw4w9WgXcQ"}]})");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("startSeconds"), std::string::npos) << missing.error().message();
}

TEST(MusicTierChoice, PicksTheGreatestReachedEnabledThreshold) {
    MusicSettings s;
    s.enabled = true;
    // Listed out of order so that position cannot decide the choice. The 50,000 tier is off, which
    // is why 99999.99 falls back to t20k.
    s.tiers = {tier("t100k", "100000"), tier("t20k", "20000"), tier("t50k", "50000", false)};
    const std::pair<const char*, const char*> cases[] = {
        {"19999", ""}, {"20000", "t20k"}, {"99999.99", "t20k"}, {"100000", "t100k"}, {"5000000", "t100k"},
        {" 020000 ", "t20k"}};
    for (const auto& [amount, expected] : cases) {
        auto got = match_tiers(s, amount);
        ASSERT_TRUE(got.ok()) << amount;
        EXPECT_EQ(*got ? (*got)->id : "", expected) << amount;
    }
    auto chosen = match_tiers(s, "20000");
    EXPECT_TRUE((*chosen)->copyright_guard);
    EXPECT_EQ(match_tiers(s, "abc").error().code(), "music_amount_invalid");
    // Switched off, a valid amount matches nothing, yet a malformed amount is still an error. The
    // bad design below shows that settings are checked in this state as well.
    s.enabled = false;
    EXPECT_FALSE(match_tiers(s, "100000")->has_value());
    EXPECT_EQ(match_tiers(s, "abc").error().code(), "music_amount_invalid");
    s.design = "x";
    EXPECT_EQ(match_tiers(s, "100000").error().code(), "music_player_settings_invalid");
    MusicSettings none;
    none.enabled = true;
    none.tiers.clear();
    EXPECT_FALSE(match_tiers(none, "1000000")->has_value());
}

TEST(MusicClipWindow, StartsInsideTheVideoOrResetsToZero) {
    struct Case {
        std::uint64_t start;
        bool invalid;
        std::uint64_t duration;
        std::uint64_t from, to;
        bool reset;
    };
    // With 30 s clips, a start of 60 s gives 60,000 to 90,000 ms, and 170 s is cut at the video's
    // end to 180,000. A start of 180 s leaves nothing to play and resets to 0, as an invalid start
    // does. UINT64_MAX / 999 seconds times 1,000 does not fit in 64 bits, so the conversion must
    // not wrap into a start that looks valid.
    const Case cases[] = {
        {60, false, 180000, 60000, 90000, false},   {170, false, 180000, 170000, 180000, false},
        {180, false, 180000, 0, 30000, true},       {60, true, 180000, 0, 30000, true},
        {0, false, 20000, 0, 20000, false},         {UINT64_MAX / 999, false, 180000, 0, 30000, true},
    };
    for (const auto& c : cases) {
        auto w = clip_window(c.start, c.invalid, c.duration, 30);
        ASSERT_TRUE(w.ok());
        EXPECT_EQ(w->start_ms, c.from) << c.start;
        EXPECT_EQ(w->end_ms, c.to) << c.start;
        EXPECT_EQ(w->duration_ms, c.to - c.from) << c.start;
        EXPECT_EQ(w->start_reset, c.reset) << c.start;
    }
    // A bad start can be reset, but a video length of 0 or a clip length of 0 or 601 has no
    // fallback and is an error.
    EXPECT_EQ(clip_window(0, false, 0, 30).error().code(), "music_video_duration_unavailable");
    EXPECT_EQ(clip_window(0, false, 1000, 601).error().code(), "music_clip_duration_invalid");
    EXPECT_EQ(clip_window(0, false, 1000, 0).error().code(), "music_clip_duration_invalid");
}

TEST(HotkeyBindingGrammar, AcceptsFunctionKeysAndChordsOnly) {
    using hotkey::HotkeyBinding;
    // Function keys map to 111 plus their number: F1 is 112, F9 is 120 and F24 is 135, with F12
    // and its 123 left out. Modifiers are combined as bits, so Shift+Ctrl and Ctrl+Shift give the
    // same binding. Alt+F is the letter, code 70, not an unfinished function key. A letter needs
    // more than Shift, a modifier may not repeat, and lower case or a leading zero is refused.
    const std::pair<const char*, std::optional<HotkeyBinding>> cases[] = {
        {"F9", HotkeyBinding{0, 120}},
        {"F1", HotkeyBinding{0, 112}},
        {"F11", HotkeyBinding{0, 122}},
        {"F13", HotkeyBinding{0, 124}},
        {"F24", HotkeyBinding{0, 135}},
        {"Ctrl+Shift+F5", HotkeyBinding{hotkey::kModCtrl | hotkey::kModShift, 116}},
        {"Alt+K", HotkeyBinding{hotkey::kModAlt, 'K'}},
        {"Alt+F", HotkeyBinding{hotkey::kModAlt, 70}},
        {"Shift+Ctrl+7", HotkeyBinding{hotkey::kModCtrl | hotkey::kModShift, '7'}},
        {"Ctrl+Shift+7", HotkeyBinding{hotkey::kModCtrl | hotkey::kModShift, '7'}},
        {"F12", std::nullopt},           {"F0", std::nullopt},      {"F25", std::nullopt},
        {"F09", std::nullopt},           {"F+9", std::nullopt},     {"Ctrl+Ctrl+F1", std::nullopt},
        {"Shift+A", std::nullopt},       {"K", std::nullopt},       {"F", std::nullopt},
        {"", std::nullopt},              {"ctrl+F5", std::nullopt}, {"Ctrl+k", std::nullopt},
        {"Ctrl++F5", std::nullopt},      {"Ctrl+", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(hotkey::parse_binding(text), expected) << text;
}

}  // namespace
}  // namespace korvanel::donation_music
