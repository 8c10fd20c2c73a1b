// The settings table: one JSON document per key. There is no cache: every read
// decodes the stored text again, so a write is visible to the next reader in
// any subsystem without invalidation. The write generation lets a reader on
// a hot road skip the read while nothing was written.
#include <array>
#include <atomic>

#include "core/json.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store {
namespace {

// Nesting beyond this is refused when a stored document is read.
constexpr std::size_t kMaxSettingDepth = 128;

constexpr const char* kSelectSetting = "SELECT value FROM settings WHERE key=?";
// The conflict clause needs a unique key column. A second put of the same key rewrites value and
// updated_at in its one row, where "excluded" is the row the insert would have added.
constexpr const char* kUpsertSetting =
    "INSERT INTO settings(key,value,updated_at) VALUES(?,?,?) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value,updated_at=excluded.updated_at";
constexpr const char* kDeleteSetting = "DELETE FROM settings WHERE key=?";
constexpr std::string_view kUiLanguageKey = "ui_language.v1";
constexpr std::string_view kThrowingSettingsKey = "throwing_sticker_settings.v1";

// For a session entry the key is only a prefix; the stored key comes from session_setting_key.
// kSessionPrefixes is built from this table in the same order, so reordering the session entries
// changes the export walk too.
const std::vector<SettingKeyInfo> kSettingKeys{
    // Per-session documents, in the order the configuration export walks them.
    {"donation_music", SettingScope::session, 16},
    {"donation_alert_settings.v1", SettingScope::session, 9},
    {"timer_appearance", SettingScope::session, 11},
    {"reduction_rule", SettingScope::session, 3},
    {"spinwheel_settings", SettingScope::session, 11},
    {"goal_settings", SettingScope::session, 11},
    {"leaderboard.settings.v1", SettingScope::session, 11},
    {"recent-events.settings.v1", SettingScope::session, 11},
    // Global documents, tokens and markers.
    {"obs_layout.v1", SettingScope::global, 11},
    {"donation_alert_media.v1", SettingScope::global, 9},
    {"emote_wall.v1", SettingScope::global, 12},
    {"ui_language.v1", SettingScope::global, 4},
    {"connector_runtime_settings", SettingScope::global, 5},
    {"throwing_sticker_settings.v1", SettingScope::global, 13},
    {"throwing_chat_continuous.v2", SettingScope::global, 13},
    {"throwing_bomb_explosion.v1", SettingScope::global, 13},
    {"throwing_obs_connection.v1", SettingScope::global, 13},
    {"throwing_obs_auth_secret.v1", SettingScope::global, 13},
    {"throwing_sticker_auth_token.v1", SettingScope::global, 13},
    {"throwing_sticker_vts_expression_recovery.v1", SettingScope::global, 15},
    {"throwing_warudo_pairing.v1", SettingScope::global, 15},
    {"throwing_warudo_install.v1", SettingScope::global, 15},
    {"youtube_web_account_auto_video.v1", SettingScope::global, 8},
    {"youtube_web_account_generation.v1", SettingScope::global, 8},
    {"profile_identity.v1", SettingScope::global, 18},
    {"configuration.restore-commit.v1", SettingScope::global, 18},
};

// One counter for the whole process, shared by every Store and kept only in memory. A statement
// that writes settings without going through counted() stays unnoticed by readers that compare
// generations.
std::atomic<std::uint64_t> g_settings_generation{0};

// After the statement, so a reader that saw the old generation reads again.
Status counted(Status written) {
    // The outcome is not looked at, so a failed write moves the number as well. That costs a
    // reader one needless read and never hides a change.
    g_settings_generation.fetch_add(1, std::memory_order_acq_rel);
    return written;
}

// Must stay below kSettingKeys: objects in one file are initialized from top to bottom, and this
// lambda walks the finished table. As the table stands it yields eight prefixes.
const std::vector<std::string_view> kSessionPrefixes = [] {
    std::vector<std::string_view> out;
    for (const auto& k : kSettingKeys) {
        if (k.scope == SettingScope::session) out.push_back(k.key);
    }
    return out;
}();

}  // namespace

const std::vector<SettingKeyInfo>& setting_keys() { return kSettingKeys; }
const std::vector<std::string_view>& session_setting_prefixes() { return kSessionPrefixes; }

// Prefix "goal_settings" with session "abc" gives "goal_settings:abc". Neither part is checked or
// escaped.
std::string session_setting_key(std::string_view prefix, std::string_view session_id) {
    std::string key(prefix);
    key += ':';
    key += session_id;
    return key;
}

// No row gives an empty optional, while a row holding empty text gives an engaged "". The Db
// overloads are for code already inside a store operation; the Store overloads queue a new one and
// are refused with store_lock_reentered when called from there.
Result<std::optional<std::string>> get_setting_text(Db& db, std::string_view key) {
    KV_TRY(auto st, db.prepare(kSelectSetting));
    st.bind_text(1, key);
    KV_TRY(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    return std::optional<std::string>(st.column_text(0));
}

// The text is stored as given, without a parse. Malformed JSON shows up only later, as an error
// from get_setting_json.
Status put_setting_text(Db& db, std::string_view key, std::string_view json_text) {
    KV_TRY(auto st, db.prepare(kUpsertSetting));
    return counted(st.bind_text(1, key).bind_text(2, json_text).bind_text(3, now_timestamp()).run());
}

// Deleting a key that has no row also succeeds, and still moves the generation.
Status delete_setting(Db& db, std::string_view key) {
    KV_TRY(auto st, db.prepare(kDeleteSetting));
    return counted(st.bind_text(1, key).run());
}

// Load this before reading the setting and keep that number with the value. Loaded afterwards, it
// could already count a write that the read missed, and the reader would hold on to the old value.
std::uint64_t settings_generation() { return g_settings_generation.load(std::memory_order_acquire); }

Result<std::optional<std::string>> get_setting_text(Store& store, std::string_view key) {
    return store.connection([&](Db& db) { return get_setting_text(db, key); });
}

Status put_setting_text(Store& store, std::string_view key, std::string_view json_text) {
    return store.with_connection([&](Db& db) { return put_setting_text(db, key, json_text); });
}

Status delete_setting(Store& store, std::string_view key) {
    return store.with_connection([&](Db& db) { return delete_setting(db, key); });
}

// Three outcomes stay apart: no row is an empty optional, a stored null is an engaged null Json,
// and text that does not parse or nests too deep is an error.
Result<std::optional<Json>> get_setting_json(Store& store, std::string_view key) {
    KV_TRY(auto text, get_setting_text(store, key));
    if (!text) return std::optional<Json>{};
    KV_TRY(auto value, parse_json(*text, kMaxSettingDepth));
    return std::optional<Json>(std::move(value));
}

Status put_setting_json(Store& store, std::string_view key, const Json& value) {
    return put_setting_text(store, key, write_sorted(value));
}

namespace features {
Result<std::optional<std::string>> read_text_setting(Store& store, std::string_view key) {
    KV_TRY(auto value, get_setting_json(store, key));
    // A stored null counts as not set, so callers see the same empty optional as for a missing
    // row.
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) {
        return Error("setting_not_text", "invalid type: " + std::string(json_type_name(*value)) +
                                             ", expected a string");
    }
    return std::optional<std::string>(value->get<std::string>());
}
}  // namespace features

Result<std::optional<std::string>> get_ui_language(Store& store) {
    KV_TRY(auto language, features::read_text_setting(store, kUiLanguageKey));
    // The comparison is exact, so a stored "VI" is an error too. An unset language passes through
    // as empty and the caller picks the default.
    if (language && *language != "vi" && *language != "en") {
        return Error("ui_language_invalid", "unknown variant `" + *language + "`, expected `vi` or `en`");
    }
    return language;
}

Status put_ui_language(Store& store, std::string_view language) {
    if (language != "vi" && language != "en") {
        return Error("ui_language_invalid", "unknown variant `" + std::string(language) + "`, expected `vi` or `en`");
    }
    return put_setting_json(store, kUiLanguageKey, Json(std::string(language)));
}

// A plain UPDATE, not the upsert: when the throwing settings have no row none is created, and the
// result is 0 instead of 1.
Result<std::int64_t> update_throwing_settings(Db& db, std::string_view value_text,
                                              std::string_view updated_at) {
    KV_TRY(auto st, db.prepare("UPDATE settings SET value=?,updated_at=? WHERE key=?"));
    KV_TRY_STATUS(
        counted(st.bind_text(1, value_text).bind_text(2, updated_at).bind_text(3, kThrowingSettingsKey).run()));
    // Must directly follow the update, since the connection reports only its latest INSERT, UPDATE
    // or DELETE.
    return db.changes();
}

Status convert_throwing_settings_once(Store& store, std::string_view marker,
                                      const ThrowingSettingsConversion& convert) {
    // The converted document and its marker commit together. If convert or a write fails, both are
    // rolled back and the next call tries again. convert runs on the store's writer thread, so it
    // must not call the Store overloads.
    return store.with_transaction([&](Db& db) -> Status {
        KV_TRY(auto done, get_setting_text(db, marker));
        // Only the marker's presence counts, not its value.
        if (done) return ok_status();
        KV_TRY(auto saved, get_setting_text(db, kThrowingSettingsKey));
        KV_TRY(auto converted, convert(saved));
        // An empty result means there is nothing to change; the marker is still written, so
        // convert is not asked again.
        if (converted) KV_TRY_STATUS(update_throwing_settings(db, *converted, now_timestamp()));
        return put_setting_text(db, marker, "true");
    });
}

// ---- Stored connector settings envelope -----------------------------------

Result<StoredSettings> StoredSettings::from_json_text(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text, kMaxSettingDepth));
    const Json& v = doc.value;
    // An array is accepted as the positional form of the record: version, encrypted, plaintext.
    if (!v.is_object() && !v.is_array()) {
        return Error("json_not_record", "invalid type: " + std::string(json_type_name(v)) +
                                            ", expected struct StoredSettings");
    }
    if (v.is_array() && v.empty()) {
        return Error("json_invalid_length",
                     "invalid length 0, expected struct StoredSettings with 3 elements");
    }
    StoredSettings out;
    std::optional<Json> plaintext;
    KV_TRY(auto r, JsonReader::open(doc, "StoredSettings"));
    KV_TRY_STATUS(r.required("version", out.version));
    KV_TRY_STATUS(r.optional("encrypted", out.encrypted));
    KV_TRY_STATUS(r.optional("plaintext", plaintext));
    KV_TRY_STATUS(r.finish());
    if (plaintext) out.plaintext = write_sorted(*plaintext);
    // The plaintext is the third element in the array form, hence index 2 in the JSON pointer.
    const std::string_view inside = v.is_array() ? "/2" : "/plaintext";
    for (const auto& repeated : doc.duplicates) {
        const std::string_view at = repeated.object_pointer;
        // The slash test keeps whole path segments: "/plaintext/a" is inside, "/plaintext_old" is
        // not.
        if (at == inside || (at.starts_with(inside) && at.substr(inside.size()).starts_with("/"))) {
            out.plaintext_repeats_a_key = true;
        }
    }
    return out;
}

std::string StoredSettings::to_json_text() const {
    OrderedJson doc = OrderedJson::object();
    doc["version"] = version;
    // An absent field is written as an explicit null, so the saved object has the same three
    // fields whatever is set.
    doc["encrypted"] = encrypted ? OrderedJson(*encrypted) : OrderedJson(nullptr);
    OrderedJson plain = nullptr;
    if (plaintext) {
        // The text came from this program, so it parses; a damaged one is
        // written as null rather than as broken JSON.
        plain = OrderedJson::parse(*plaintext, nullptr, false);
        if (plain.is_discarded()) plain = nullptr;
    }
    doc["plaintext"] = std::move(plain);
    return write_ordered(doc);
}

namespace features {
Result<std::optional<StoredSettings>> load_stored_settings(Store& store) {
    return get_setting<StoredSettings>(store, kConnectorSettingsKey);
}
}  // namespace features

Status put_connector_runtime_settings(Store& store, std::string_view key,
                                      const StoredSettings& settings) {
    return put_setting(store, key, settings);
}

Error connector_settings_invalid_error() {
    return Error("connector_settings_invalid",
                 "connector_settings_invalid: Cấu hình nguồn được giữ nguyên, không thay bằng mặc định.");
}

Result<StoredSettingsSource> resolve_stored_settings(
    const Result<std::optional<StoredSettings>>& loaded) {
    // A failed load is passed on and not read as "nothing stored"; only a missing row leads to the
    // defaults.
    if (!loaded.ok()) return loaded.error();
    const auto& envelope = loaded.value();
    if (!envelope) return StoredSettingsSource{StoredSettingsSource::Kind::defaults, {}};
    // The sealed form wins even when a plain copy is still beside it.
    if (envelope->encrypted) {
        return StoredSettingsSource{StoredSettingsSource::Kind::sealed, *envelope->encrypted};
    }
    // With a repeated key the text holds just what the parser kept of the rivals, so such a plain
    // copy is refused.
    if (envelope->plaintext && !envelope->plaintext_repeats_a_key) {
        // Parsed only to check its shape; the stored text itself is returned. A plaintext of 5
        // parses but is neither object nor array, and falls through to the error.
        auto plain = parse_json(*envelope->plaintext, kMaxSettingDepth);
        if (plain.ok() && (plain->is_object() || plain->is_array())) {
            return StoredSettingsSource{StoredSettingsSource::Kind::plain, *envelope->plaintext};
        }
    }
    // Also reached when the envelope has neither form. An error instead of defaults keeps the
    // caller from taking a damaged configuration for an empty one.
    return connector_settings_invalid_error();
}

}  // namespace korvanel::store
