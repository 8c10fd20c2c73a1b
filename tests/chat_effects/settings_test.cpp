/*
 * Checks the emote wall's settings document in three stages: reading it from text, validating what
 * was read, and keeping it as a row in the store. Reading decides whether the text has the right
 * shape and fills in defaults; validating decides whether the values are allowed and answers with
 * a code. The two are separate, so a document can be read without complaint and still be refused
 * afterwards. The helpers build small JSON texts around the one member a case is about, and a
 * failure can be traced to that member.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/temp_folder.h"
#include "chat_effects/settings.h"
#include "core/json.h"
#include "store/store.h"

namespace korvanel::chat_effects {
namespace {

// Gives every rule the fixed identifier r1 and adds the given members after it. The caller passes
// bare JSON members without a leading comma.
std::string rule_text(const std::string& members) {
    return R"({"id":"r1")" + (members.empty() ? std::string() : "," + members) + "}";
}

// A settings document read as the stored row holds it.
Result<EmoteWallSettings> settings_from_text(const std::string& settings) {
    // Only the shape is checked here. A document with maxActive 9 comes back as a value, and it is
    // the validator that turns it down.
    KV_TRY(auto saved, saved_from_text(R"({"revision":1,"settings":)" + settings + "}"));
    return saved.settings;
}

// A fixed identifier matters when documents are compared, because a rule read from text without
// one is given a new identifier each time.
EmoteWallRule rule_with_id(std::string id) {
    EmoteWallRule rule;
    rule.id = std::move(id);
    return rule;
}

TEST(EmoteWallDocument, ReadsWithDefaultsAndRefusesWhatTheRecordsDoNotDefine) {
    // The extra key beside revision and settings is tolerated at this level. The same key inside
    // settings is refused below.
    auto plain = saved_from_text(R"({"revision":3,"settings":{},"schemaVersion":2})");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(plain.value().revision, 3u);
    EXPECT_EQ(plain.value().settings, EmoteWallSettings{});

    // The document may also be an array holding revision and settings by position. Members left
    // out still get their defaults, such as first_match being on.
    auto positional = saved_from_text(R"([5,{"enabled":true}])");
    ASSERT_TRUE(positional.ok()) << positional.error().message();
    EXPECT_EQ(positional.value().revision, 5u);
    EXPECT_TRUE(positional.value().settings.enabled);
    EXPECT_TRUE(positional.value().settings.first_match);

    // Each text breaks one rule of the reader. Revision and settings are both required, in either
    // form. Whole numbers must be written as such, so 80.0 is refused, as are -1 and 4294967296,
    // which is 2 to the power of 32 and one more than 32 unsigned bits hold. Null does not stand
    // for a default, a key may not appear twice or be unknown at any depth inside settings, and
    // nothing may follow the document.
    const std::vector<std::string> refused = {
        R"({"settings":{}})",
        R"([5])",
        R"({"revision":1,"settings":{"schemaVersion":1}})",
        R"({"revision":1,"settings":{"maxActive":80.0}})",
        R"({"revision":1,"settings":{"maxActive":-1}})",
        R"({"revision":1,"settings":{"maxActive":4294967296}})",
        R"({"revision":1,"settings":{"enabled":null}})",
        R"({"revision":1,"settings":{"rules":null}})",
        R"({"revision":1,"settings":{"enabled":true,"enabled":false}})",
        R"({"revision":1,"settings":{"rules":[{"count":8.0}]}})",
        R"({"revision":1,"settings":{"rules":[{"colour":"red"}]}})",
        R"({"revision":1,"settings":{"rules":[{"area":{"x":1,"z":2}}]}})",
        R"({"revision":1,"settings":{"rules":[{"name":"a","name":"b"}]}})",
        R"({"revision":1,"settings":{}} x)",
    };
    for (const auto& text : refused) EXPECT_FALSE(saved_from_text(text).ok()) << text;

    // The error has to name the unknown key, so that whoever reads it can find the member at
    // fault.
    auto unknown = saved_from_text(R"({"revision":1,"settings":{"rules":[{"colour":"red"}]}})");
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().message().find("colour"), std::string::npos) << unknown.error().message();
}

TEST(EmoteWallDocument, RuleDefaultsAndRoundTripKeepKeysInOrder) {
    // Defaults are filled in per member, also inside area: giving only x keeps y at 0 and both
    // sizes at 100. The right edge is then at 110, which reading accepts and the validator refuses
    // in a later case.
    auto read = settings_from_text(R"({"rules":[{"area":{"x":10},"duration":1},{},{}]})");
    ASSERT_TRUE(read.ok()) << read.error().message();
    const auto& rules = read.value().rules;
    ASSERT_EQ(rules.size(), 3u);
    // Rules without an identifier get a generated one of 36 characters, and two such rules in the
    // same document must not share it.
    EXPECT_EQ(rules[0].id.size(), 36u);
    EXPECT_EQ(rules[0].duration, 1.0);
    EXPECT_EQ(rules[0].area, (EmoteWallArea{10, 0, 100, 100}));
    EXPECT_NE(rules[1].id, rules[2].id);

    EmoteWallSaved saved;
    saved.revision = 7;
    saved.settings.max_active = 120;
    // The second rule differs from the first in stagger and pattern, so the comparison after
    // reading back also notices rules that were swapped or mixed up. 0.1 has no exact binary form
    // and must still come back as the same double.
    saved.settings.rules = {rule_with_id("a"), rule_with_id("b")};
    saved.settings.rules[1].stagger = 0.1;
    saved.settings.rules[1].pattern = "gg";
    const std::string text = to_text(saved);
    auto back = saved_from_text(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), saved);
    // The text is written without blanks. This search works only because no value in the document,
    // default names included, contains a blank either.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_LT(text.find("\"revision\""), text.find("\"settings\""));
    // Each find returns the first place, so these lines compare positions within the first rule.
    // Key order makes no difference to reading; it is checked here as a property of the written
    // text.
    const auto rule_at = text.find("\"id\"");
    EXPECT_LT(rule_at, text.find("\"caseSensitive\""));
    EXPECT_LT(text.find("\"userCooldown\""), text.find("\"area\""));
    EXPECT_TRUE(validate_emote_wall_settings(saved.settings).ok());
}

struct ValidationCase {
    const char* what;
    std::string settings;  // the settings document's text
    std::string code;      // empty: accepted
};

// maxActive is set to a valid 80, so a refusal can only come from the rules.
std::string rules_of(const std::vector<std::string>& rules, const std::string& extra = "") {
    std::string out = R"({"maxActive":80)" + extra + R"(,"rules":[)";
    for (std::size_t i = 0; i < rules.size(); ++i) out += (i ? "," : "") + rules[i];
    return out + "]}";
}

// Numbered identifiers keep the rules distinct. Equal ones would fail as a repeated id before
// showing anything about the limit on their number.
std::vector<std::string> many_rules(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(R"({"id":"r)" + std::to_string(i) + R"("})");
    return out;
}

TEST(EmoteWallValidation, FirstFailureNamesItsCode) {
    const std::string id64(64, 'a');
    // 33 letters of two bytes each make 66 bytes. That is over the limit of 64 although the
    // letters are fewer, so the length is counted in bytes.
    std::string two_byte_33;
    for (int i = 0; i < 33; ++i) two_byte_33 += "\xc3\xa9";
    // Most limits appear as a pair around the edge, such as 64 and 65 rules or a duration of 0.4
    // and 0.39. The first failing check gives the code: an unknown trigger wins over a count of 0.
    // A disabled rule may lack its pattern or image, but a malformed imageId is refused even
    // there. An area may pass the right edge by a tiny rounding error, so 50 + 50.0005 is accepted
    // and 50 + 50.01 is not.
    const std::vector<ValidationCase> cases = {
        {"no rules", rules_of({}), ""},
        {"maxActive 9", R"({"maxActive":9})", "emote_wall_limits"},
        {"maxActive 161", R"({"maxActive":161})", "emote_wall_limits"},
        {"maxActive 10", R"({"maxActive":10})", ""},
        {"64 rules", rules_of(many_rules(64)), ""},
        {"65 rules", rules_of(many_rules(65)), "emote_wall_limits"},
        {"ids differ in case", rules_of({R"({"id":"a"})", R"({"id":"A"})"}), ""},
        {"repeated id", rules_of({R"({"id":"a"})", R"({"id":"a"})"}), "emote_wall_rule"},
        {"id 64 bytes", rules_of({R"({"id":")" + id64 + R"("})"}), ""},
        {"id 65 bytes", rules_of({R"({"id":")" + id64 + R"(a"})"}), "emote_wall_rule"},
        {"id 33 two-byte letters", rules_of({R"({"id":")" + two_byte_33 + R"("})"}), "emote_wall_rule"},
        {"empty id", rules_of({R"({"id":""})"}), "emote_wall_rule"},
        {"name 161", rules_of({rule_text(R"("name":")" + std::string(161, 'n') + "\"")}), "emote_wall_rule"},
        {"pattern 513", rules_of({rule_text(R"("pattern":")" + std::string(513, 'p') + "\"")}), "emote_wall_rule"},
        {"audience all", rules_of({rule_text(R"("audience":"all")")}), "emote_wall_source"},
        {"source twitch", rules_of({rule_text(R"("source":"twitch")")}), "emote_wall_source"},
        {"trigger foo decides before count", rules_of({rule_text(R"("trigger":"foo","count":0)")}),
         "emote_wall_trigger"},
        {"content video", rules_of({rule_text(R"("content":"video")")}), "emote_wall_mode"},
        {"mode spin", rules_of({rule_text(R"("mode":"spin")")}), "emote_wall_mode"},
        {"mode leaves", rules_of({rule_text(R"("mode":"leaves")")}), ""},
        {"launchSide top", rules_of({rule_text(R"("launchSide":"top")")}), "emote_wall_motion"},
        {"bounce 101", rules_of({rule_text(R"("bounce":101)")}), "emote_wall_motion"},
        {"imageId slash on a disabled rule", rules_of({rule_text(R"("enabled":false,"imageId":"a/b")")}),
         "emote_wall_media"},
        {"imageId backslash", rules_of({rule_text(R"("imageId":"a\\b")")}), "emote_wall_media"},
        {"soundId tab", rules_of({rule_text(R"("soundId":"a\tb")")}), "emote_wall_media"},
        {"soundId C1 control", rules_of({rule_text(R"("soundId":"a\u0085b")")}), "emote_wall_media"},
        {"imageId 257", rules_of({rule_text(R"("imageId":")" + std::string(257, 'i') + "\"")}),
         "emote_wall_media"},
        {"count 40 duration 0.4", rules_of({rule_text(R"("count":40,"duration":0.4)")}), ""},
        {"count 41", rules_of({rule_text(R"("count":41)")}), "emote_wall_range"},
        {"count 0", rules_of({rule_text(R"("count":0)")}), "emote_wall_range"},
        {"duration 0.39", rules_of({rule_text(R"("duration":0.39)")}), "emote_wall_range"},
        {"countMode per_item", rules_of({rule_text(R"("countMode":"per_item")")}), "emote_wall_range"},
        {"opacity 4", rules_of({rule_text(R"("opacity":4)")}), "emote_wall_range"},
        {"userCooldown 3601", rules_of({rule_text(R"("userCooldown":3601)")}), "emote_wall_range"},
        {"cooldown -0", rules_of({rule_text(R"("cooldown":-0.0)")}), ""},
        {"area sum 100.0005", rules_of({rule_text(R"("area":{"x":50,"w":50.0005})")}), ""},
        {"area sum 100.01", rules_of({rule_text(R"("area":{"x":50,"w":50.01})")}), "emote_wall_area"},
        {"area x 50 w 51", rules_of({rule_text(R"("area":{"x":50,"w":51})")}), "emote_wall_area"},
        {"area w 0.5", rules_of({rule_text(R"("area":{"w":0.5})")}), "emote_wall_area"},
        {"area only x 10", rules_of({rule_text(R"("area":{"x":10})")}), "emote_wall_area"},
        {"disabled contains without pattern", rules_of({rule_text(R"("enabled":false,"trigger":"contains")")}),
         ""},
        {"contains without pattern", rules_of({rule_text(R"("trigger":"contains")")}),
         "emote_wall_pattern_required"},
        {"word with blank pattern", rules_of({rule_text(R"("trigger":"word","pattern":"   ")")}),
         "emote_wall_pattern_required"},
        {"any_emoji without pattern", rules_of({rule_text(R"("trigger":"any_emoji")")}), ""},
        {"disabled image without imageId", rules_of({rule_text(R"("enabled":false,"content":"image")")}), ""},
        {"image without imageId", rules_of({rule_text(R"("content":"image")")}), "emote_wall_image_required"},
    };
    for (const auto& c : cases) {
        auto settings = settings_from_text(c.settings);
        // Every document in the table must be readable. Otherwise a misspelled member would stop
        // in the reader and the case would say nothing about the validator.
        ASSERT_TRUE(settings.ok()) << c.what << ": " << settings.error().message();
        auto checked = validate_emote_wall_settings(settings.value());
        if (c.code.empty()) {
            EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error().code();
        } else {
            ASSERT_FALSE(checked.ok()) << c.what;
            EXPECT_EQ(checked.error().code(), c.code) << c.what;
            // The message repeats the code, and the dashboard's routes depend on that: they answer
            // a refused save with the code as the message.
            EXPECT_EQ(checked.error().message(), c.code) << c.what;
        }
    }
}

// JSON has no way to write NaN or infinity, so these rules are built in code. NaN compares false
// with both ends of a range, so a check that only asks whether a number is too small or too large
// would let it through.
TEST(EmoteWallValidation, NonFiniteNumbersAreRefused) {
    EmoteWallRule rule = rule_with_id("r1");
    rule.speed = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(validate_single_rule(rule).error().code(), "emote_wall_range");
    rule = rule_with_id("r1");
    rule.area.x = std::numeric_limits<double>::infinity();
    EXPECT_EQ(validate_single_rule(rule).error().code(), "emote_wall_area");
    // Starts again from a fresh rule each time, so that the infinite area of the previous step
    // cannot decide the result.
    rule = rule_with_id("r1");
    rule.id = std::string(65, 'x');
    EXPECT_EQ(validate_single_rule(rule).error().code(), "emote_wall_rule");
}

using EmoteWallStoredRow = store::testing::TempFolder;

TEST_F(EmoteWallStoredRow, AbsentRowIsNothingAndAWrittenRowReadsBack) {
    auto opened = store::Store::open(root() / "k.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& db = *opened.value();
    // A missing row is a success without a value, not an error, which lets a caller tell a first
    // start from a broken document.
    auto none = get_emote_wall_settings(db, kEmoteWallSettingsKey);
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_FALSE(none.value().has_value());

    EmoteWallSaved saved;
    saved.revision = 2;
    saved.settings.rules = {rule_with_id("r1")};
    ASSERT_TRUE(put_emote_wall_settings(db, kEmoteWallSettingsKey, saved).ok());
    auto back = get_emote_wall_settings(db, kEmoteWallSettingsKey);
    ASSERT_TRUE(back.ok() && back.value().has_value());
    EXPECT_EQ(*back.value(), saved);

    // This row exists but lacks its settings, so the result is an error. Reporting it as absent
    // would let defaults silently take the place of a damaged document.
    ASSERT_TRUE(store::put_setting_text(db, kEmoteWallSettingsKey, R"({"revision":1})").ok());
    EXPECT_FALSE(get_emote_wall_settings(db, kEmoteWallSettingsKey).ok());
}

}  // namespace
}  // namespace korvanel::chat_effects
