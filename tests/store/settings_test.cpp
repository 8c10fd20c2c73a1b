/*
 * Checks the settings table as a key to JSON text store, then the typed readers and the connector
 * settings envelope built on it. Tests on SettingsTest share the fixture's store_, write through
 * the setters and look at raw rows with q, counting on a table that starts empty. The envelope
 * cases run without a store: text is decoded by StoredSettings::from_json_text, and
 * resolve_stored_settings then picks sealed, plain or defaults, or returns an error. A damaged
 * envelope must stop the start and stay stored unchanged, never giving way to defaults.
 */
#include <nlohmann/json.hpp>

#include "store/store.h"
#include "store/sqlite.h"
#include "temp_folder.h"

namespace korvanel::store {
namespace {

using testing::query_text;

using SettingsTest = testing::StoreFixture;

TEST_F(SettingsTest, ReadWriteDeleteByExactKey) {
    // A missing key is a success holding an empty optional, so callers must test both layers
    // before reading a value.
    auto none = get_setting_text(*store_, "obs_layout.v1");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(put_setting_text(*store_, "obs_layout.v1", R"({"a":1})").ok());
    ASSERT_TRUE(put_setting_text(*store_, "obs_layout.v1", R"({"a":2})").ok());
    // Row count and value are joined into one string: "1" followed by {"a":2} shows that the
    // second put replaced the row instead of adding one.
    EXPECT_EQ(q("SELECT count(*)||value FROM settings"), R"(1{"a":2})");
    // The time must be 24 characters long with Z as the last, which fits a form such as
    // YYYY-MM-DDTHH:MM:SS.mmmZ.
    EXPECT_EQ(q("SELECT length(updated_at)||substr(updated_at,24) FROM settings"), "24Z");

    auto other_case = get_setting_text(*store_, "OBS_LAYOUT.v1");
    ASSERT_TRUE(other_case.ok());
    EXPECT_FALSE(other_case->has_value());

    EXPECT_TRUE(delete_setting(*store_, "obs_layout.v1").ok());
    // Deleting a key that is already gone succeeds, so callers need not check for it first.
    EXPECT_TRUE(delete_setting(*store_, "obs_layout.v1").ok());
    EXPECT_EQ(q("SELECT count(*) FROM settings"), "0");
}

TEST_F(SettingsTest, ValueThatIsNotJsonIsRefusedAndRowKept) {
    ASSERT_TRUE(put_setting_text(*store_, "ui_language.v1", "\"vi\"").ok());
    // Without its quotes vi is not JSON. The error code shows that a CHECK constraint in the
    // database refuses it, so the rule does not rest on the setter alone.
    auto st = put_setting_text(*store_, "ui_language.v1", "vi");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "sqlite_constraint_check");
    EXPECT_EQ(q("SELECT value FROM settings"), "\"vi\"");
}

TEST_F(SettingsTest, SessionDocumentsStayWithTheirSession) {
    // The key is the prefix, a colon and the session id. Two sessions therefore differ in the key
    // itself, and a read for one cannot fall back to the other's row.
    const std::string a = session_setting_key("timer_appearance", "aaaa");
    const std::string b = session_setting_key("timer_appearance", "bbbb");
    EXPECT_EQ(a, "timer_appearance:aaaa");
    ASSERT_TRUE(put_setting_json(*store_, a, nlohmann::json{{"color", "#fff"}}).ok());
    auto from_b = get_setting_json(*store_, b);
    ASSERT_TRUE(from_b.ok());
    EXPECT_FALSE(from_b->has_value());
    auto from_a = get_setting_json(*store_, a);
    ASSERT_TRUE(from_a.ok() && from_a->has_value());
    // The first star unwraps the Result and the second the optional; the ASSERT above makes both
    // valid.
    EXPECT_EQ((**from_a)["color"], "#fff");
}

TEST_F(SettingsTest, KeyRegistryListsSessionPrefixesInExportOrder) {
    const auto& prefixes = session_setting_prefixes();
    // Vector comparison is sensitive to order, so moving an entry fails this test as surely as
    // dropping one. Some prefixes carry a version suffix and others do not; they must match stored
    // keys exactly.
    const std::vector<std::string_view> expected{
        "donation_music", "donation_alert_settings.v1", "timer_appearance", "reduction_rule",
        "spinwheel_settings", "goal_settings", "leaderboard.settings.v1", "recent-events.settings.v1"};
    EXPECT_EQ(prefixes, expected);
}

TEST_F(SettingsTest, ThrowingUpdateNeverInserts) {
    // The result is the number of rows changed. With no row stored it is 0 and still a success, so
    // a caller has to look at the count to learn that nothing was written.
    auto n = store_->transaction([](Db& db) { return update_throwing_settings(db, "{}", "t"); });
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0);
    ASSERT_TRUE(put_setting_text(*store_, "throwing_sticker_settings.v1", "{}").ok());
    // The same call now finds the row made by put_setting_text and reports 1.
    n = store_->transaction([](Db& db) { return update_throwing_settings(db, R"({"x":1})", "t"); });
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1);
}

TEST_F(SettingsTest, SmallTypedSettingsReadBackOrRefuseOtherShapes) {
    auto lang = get_ui_language(*store_);
    ASSERT_TRUE(lang.ok());
    EXPECT_FALSE(lang->has_value());
    ASSERT_TRUE(put_ui_language(*store_, "en").ok());
    EXPECT_EQ(*get_ui_language(*store_), std::optional<std::string>("en"));
    // The typed setter refuses a language outside its set, so the bad values below have to go in
    // through put_setting_text.
    EXPECT_FALSE(put_ui_language(*store_, "fr").ok());

    // A stored JSON null reads as no language chosen, the same as a missing row.
    ASSERT_TRUE(put_setting_text(*store_, "ui_language.v1", "null").ok());
    EXPECT_FALSE(get_ui_language(*store_)->has_value());
    // The reader checks the value again: "fr" is valid JSON and passes the table's constraint, yet
    // it is reported as an error and not as an empty choice.
    ASSERT_TRUE(put_setting_text(*store_, "ui_language.v1", R"("fr")").ok());
    EXPECT_EQ(get_ui_language(*store_).error().code(), "ui_language_invalid");
    // The number 12 is valid JSON but not a string, so the text reader refuses it instead of
    // converting it.
    ASSERT_TRUE(put_setting_text(*store_, "youtube_web_account_auto_video.v1", "12").ok());
    EXPECT_EQ(features::read_text_setting(*store_, "youtube_web_account_auto_video.v1").error().code(),
              "setting_not_text");
}

// One row of the envelope table. When error_code is null the row expects success, and kind and
// text are compared; otherwise the test returns before reading them, and their values in that row
// carry no meaning.
struct EnvelopeCase {
    const char* name;
    const char* stored;
    // Expected: a decode error code, or the kind the start-up takes.
    const char* error_code;
    StoredSettingsSource::Kind kind;
    const char* text;
};

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, StartUpTakesTheStoredEnvelopeOrStops) {
    const auto& c = GetParam();
    auto decoded = StoredSettings::from_json_text(c.stored);
    // A decode error is passed into resolve_stored_settings as a failed Result, the way a failed
    // load would arrive. Its code has to come out unchanged, so json_missing_field is expected
    // from the resolve step too.
    auto resolved = resolve_stored_settings(decoded.ok() ? Result<std::optional<StoredSettings>>(
                                                               std::optional<StoredSettings>(*decoded))
                                                         : Result<std::optional<StoredSettings>>(decoded.error()));
    if (c.error_code != nullptr) {
        ASSERT_FALSE(resolved.ok());
        EXPECT_EQ(resolved.error().code(), c.error_code) << resolved.error().message();
        return;
    }
    ASSERT_TRUE(resolved.ok()) << resolved.error().full_text();
    EXPECT_EQ(resolved->kind, c.kind);
    EXPECT_EQ(resolved->text, c.text);
}

using K = StoredSettingsSource::Kind;
// Sealed text wins whenever it is present, even beside plain text, and the version number is
// required but its value is not checked. The array form goes by position: version, encrypted,
// plaintext. So [7] decodes with both payloads absent and fails in the resolve step, while [] and
// a four-element array already fail in decoding. PlainOnly stores b before a and expects a first,
// so the text is JSON written out anew and not the stored bytes.
INSTANTIATE_TEST_SUITE_P(
    Envelope, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"Sealed", R"({"version":7,"encrypted":"n.t.c","plaintext":null})", nullptr, K::sealed, "n.t.c"},
        EnvelopeCase{"SealedWinsOverPlain", R"({"version":7,"encrypted":"n.t.c","plaintext":{"a":1}})", nullptr,
                     K::sealed, "n.t.c"},
        EnvelopeCase{"PlainOnly", R"({"version":1,"plaintext":{"b":2,"a":1}})", nullptr, K::plain, R"({"a":1,"b":2})"},
        EnvelopeCase{"AnyVersionAndExtraMember", R"({"version":99,"encrypted":"x","more":true})", nullptr, K::sealed,
                     "x"},
        EnvelopeCase{"ArrayForm", R"([7,"n.t.c",null])", nullptr, K::sealed, "n.t.c"},
        EnvelopeCase{"BothNull", R"({"version":7,"encrypted":null,"plaintext":null})", "connector_settings_invalid",
                     K::defaults, ""},
        EnvelopeCase{"ArrayWithVersionOnly", "[7]", "connector_settings_invalid", K::defaults, ""},
        EnvelopeCase{"PlainScalar", R"({"version":7,"plaintext":"text"})", "connector_settings_invalid", K::defaults,
                     ""},
        EnvelopeCase{"MissingVersion", R"({"encrypted":"x"})", "json_missing_field", K::defaults, ""},
        EnvelopeCase{"DuplicateMember", R"({"version":7,"encrypted":"x","encrypted":"y"})", "json_duplicate_field",
                     K::defaults, ""},
        EnvelopeCase{"EmptyArray", "[]", "json_invalid_length", K::defaults, ""},
        EnvelopeCase{"ArrayTooLong", R"([7,null,null,1])", "json_invalid_length", K::defaults, ""},
        EnvelopeCase{"NotARecord", "42", "json_not_record", K::defaults, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// These messages are compared as text, so rewording one breaks the match with the peer format even
// when the error code stays the same.
TEST(EnvelopeText, ReadsBackMessagesOfThePeerFormat) {
    auto missing = StoredSettings::from_json_text(R"({"encrypted":"x"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("missing field `version`"), std::string::npos);
    auto empty = StoredSettings::from_json_text("[]");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "invalid length 0, expected struct StoredSettings with 3 elements");
    EXPECT_EQ(connector_settings_invalid_error().message(),
              "connector_settings_invalid: Cấu hình nguồn được giữ nguyên, không thay bằng mặc định.");
}

TEST_F(SettingsTest, EnvelopeIsWrittenSealedInDeclarationOrder) {
    StoredSettings s;
    // The version is left at its default, which the expected row shows to be 7.
    s.encrypted = "n.t.c";
    ASSERT_TRUE(put_connector_runtime_settings(*store_, kConnectorSettingsKey, s).ok());
    // The comparison is on exact text: member order counts, and an absent plaintext must be
    // written as null, not left out.
    EXPECT_EQ(q("SELECT value FROM settings WHERE key='connector_runtime_settings'"),
              R"({"version":7,"encrypted":"n.t.c","plaintext":null})");
    auto loaded = features::load_stored_settings(*store_);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ((*loaded)->encrypted, "n.t.c");
}

TEST_F(SettingsTest, DamagedEnvelopeStopsStartAndStaysStored) {
    // No stored row is the one case here that leads to defaults. The row count below shows that
    // resolving does not write those defaults back.
    auto none = resolve_stored_settings(features::load_stored_settings(*store_));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->kind, K::defaults);
    EXPECT_EQ(q("SELECT count(*) FROM settings"), "0");

    // This envelope decodes without error but has neither payload, so it is the resolve step that
    // refuses it.
    const char* damaged = R"({"version":7,"encrypted":null,"plaintext":null})";
    ASSERT_TRUE(put_setting_text(*store_, kConnectorSettingsKey, damaged).ok());
    auto resolved = resolve_stored_settings(features::load_stored_settings(*store_));
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().full_text(),
              "connector_settings_invalid: Cấu hình nguồn được giữ nguyên, không thay bằng mặc định.");
    // Comparing with the same string shows that the refusal neither repaired nor replaced the row.
    EXPECT_EQ(q("SELECT value FROM settings WHERE key='connector_runtime_settings'"), damaged);

    // Here the version is missing, so the failure comes from decoding instead. The row must
    // survive on this path as well.
    ASSERT_TRUE(put_setting_text(*store_, kConnectorSettingsKey, R"({"encrypted":"x"})").ok());
    EXPECT_FALSE(resolve_stored_settings(features::load_stored_settings(*store_)).ok());
    EXPECT_EQ(q("SELECT value FROM settings WHERE key='connector_runtime_settings'"), R"({"encrypted":"x"})");
}

}  // namespace
}  // namespace korvanel::store
