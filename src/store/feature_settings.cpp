/*
 * Loads, checks and stores feature documents kept as JSON text in the settings table, mostly one
 * row per session and feature. A load builds the key from a prefix and the session id, takes a
 * missing row as the default document, and decodes a present one. Saves of reduction rules,
 * alerts, music and recent events validate first and answer the document they stored, which can
 * differ from the one passed in. The alert media library and the YouTube account generation are
 * single rows shared by the sessions. Functions taking a Db work inside a hold or transaction the
 * caller already has, while those taking a Store obtain their own access.
 */
#include "store/feature_settings.h"

#include <algorithm>
#include <array>

#include "core/decimal.h"
#include "core/document_table_json.h"
#include "core/json.h"
#include "core/text.h"
#include "store/overlay_features.h"
#include "engine_records/reduction_rule_table.h"
#include "store/recent_events_table.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::store::features {

namespace {

// These strings are part of the stored data. Changing one leaves the existing rows unfound, and
// the sessions would then read as having the default document.
constexpr std::string_view kTimerAppearancePrefix = "timer_appearance";
constexpr std::string_view kReductionRulePrefix = "reduction_rule";
constexpr std::string_view kAlertSettingsPrefix = "donation_alert_settings.v1";
// A whole key, not a prefix: it is used without a session id, here and in put_alert_media.
constexpr std::string_view kAlertMediaKey = "donation_alert_media.v1";
constexpr std::string_view kMusicPrefix = "donation_music";
constexpr std::string_view kRecentEventsPrefix = "recent-events.settings.v1";

// The field table sets the key order, and OrderedJson keeps it, where Json would sort the keys.
OrderedJson ordered(const TimerAppearance& a) {
    return document::write_fields<TimerAppearance>(tables::kTimerAppearance, a, [](const auto&) { return OrderedJson(); });
}

}  // namespace

TimerAppearance default_timer_appearance() { return TimerAppearance{}; }

std::string to_text(const TimerAppearance& appearance) { return write_ordered(ordered(appearance)); }
// Goes through the text form so that both forms come from the same field table; parsing into Json
// is what sorts the keys.
Json to_json(const TimerAppearance& appearance) { return Json::parse(to_text(appearance)); }

Result<TimerAppearance> read_timer_appearance(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto r, JsonReader::open(doc, "TimerAppearance"));
    r.refuse_null();
    TimerAppearance a;
    KV_TRY_STATUS(document::read_fields<TimerAppearance>(r, tables::kTimerAppearance, a,
                                                         [](const auto&) { return ok_status(); }));
    // The struct is handed out only after finish() has passed, so a partly read one never reaches
    // the caller.
    KV_TRY_STATUS(r.finish());
    return a;
}

Result<TimerAppearance> load_timer_appearance(Db& db, std::string_view session_id) {
    KV_TRY(auto text, get_setting_text(db, session_setting_key(kTimerAppearancePrefix, session_id)));
    if (!text) return default_timer_appearance();
    return read_timer_appearance(*text);
}

Status save_timer_appearance(Store& store, std::string_view session_id, const TimerAppearance& appearance) {
    return put_setting_text(store, session_setting_key(kTimerAppearancePrefix, session_id), to_text(appearance));
}

Result<TimerAppearance> reset_timer_appearance(Store& store, std::string_view session_id) {
    KV_TRY_STATUS(delete_setting(store, session_setting_key(kTimerAppearancePrefix, session_id)));
    // With the row gone, the next load_timer_appearance finds nothing and gives this same default.
    return default_timer_appearance();
}

// ---- Reduction rule ----------------------------------------------------------

Result<runtime::ReductionRuleConfig> load_reduction_rule(Store& store, std::string_view session_id) {
    // Borrows the connection for the callback, so the row is read and decoded within one hold.
    return store.connection([&](Db& db) { return load_reduction_rule_or_default(db, session_id); });
}

Result<std::optional<std::string>> load_reduction_rule_text(Db& db, std::string_view session_id) {
    return get_setting_text(db, session_setting_key(kReductionRulePrefix, session_id));
}

// Needs no database, so a caller can fetch the text first and decode it later.
// reduction_rule_valid is applied when a rule is saved, not here.
Result<runtime::ReductionRuleConfig> reduction_rule_from_text(const std::optional<std::string>& text) {
    if (!text) return runtime::default_reduction_rule();
    return runtime::read_reduction_rule(*text);
}

Result<runtime::ReductionRuleConfig> load_reduction_rule_or_default(Db& db, std::string_view session_id) {
    KV_TRY(auto text, load_reduction_rule_text(db, session_id));
    return reduction_rule_from_text(text);
}

// Two stages: the field table's checks, in the order kReductionOrder gives, then the one value
// that is kept as decimal text. That second stage accepts "0.5" but refuses "0", "-1" and "abc".
bool reduction_rule_valid(const runtime::ReductionRuleConfig& rule) {
    if (!document::check_fields<runtime::ReductionRuleConfig>(runtime::tables::kReductionRule,
                                                              runtime::tables::kReductionOrder, rule)
             .ok())
        return false;
    auto per_unit = Decimal::parse_plain_or_scientific(rule.vnd_per_unit);
    return per_unit.ok() && !per_unit->is_zero() && !per_unit->is_negative();
}

Result<runtime::ReductionRuleConfig> save_reduction_rule(Store& store, std::string_view session_id,
                                                         runtime::ReductionRuleConfig rule) {
    // Trimming comes before the check, so a pattern of spaces alone is judged as an empty one. The
    // trimmed rule is also what gets stored and returned.
    rule.pattern = text::trim_unicode(rule.pattern);
    if (!reduction_rule_valid(rule))
        return Error(std::string(runtime::tables::kReductionInvalid), std::string(runtime::tables::kReductionMessage));
    KV_TRY_STATUS(put_setting_text(store, session_setting_key(kReductionRulePrefix, session_id), runtime::to_text(rule)));
    return rule;
}

// ---- Spin wheel settings -----------------------------------------------------------
// The JSON doors of the typed document (store/overlay_features.h): every one
// validates, so every reader and writer sees the normal form.

Json default_spinwheel_settings() { return spinwheel::to_json(spinwheel::default_settings()); }

// The value passes through the typed settings and is written out again, so the answer is rebuilt
// from the fields and is not the caller's JSON with edits.
Result<Json> validate_spinwheel_settings(const Json& settings) {
    KV_TRY(auto read, spinwheel::read_settings(settings));
    KV_TRY(auto valid, spinwheel::validate_settings(std::move(read)));
    return spinwheel::to_json(valid);
}

Result<Json> load_spinwheel_settings(Db& db, std::string_view session_id) {
    KV_TRY(auto settings, load_spinwheel(db, session_id));
    return spinwheel::to_json(settings);
}


// ---- Alerts and music ------------------------------------------------------------------

Result<std::optional<std::string>> alert_settings_text(Store& store, std::string_view session_id) {
    return get_setting_text(store, session_setting_key(kAlertSettingsPrefix, session_id));
}

Result<alerts::AlertSettings> alert_settings_from_text(const std::optional<std::string>& text) {
    // The default is answered as it stands, without the clearing and validation that stored text
    // goes through.
    if (!text) return alerts::AlertSettings::defaults();
    KV_TRY(auto settings, alerts::read_alert_settings(*text));
    // Has to run before validation, so that the validator sees the references already cleared. It
    // is done for stored text; save_alert_settings validates without this step.
    settings.normalize_media_refs();
    return alerts::validate_alert_settings(std::move(settings));
}

Result<alerts::AlertSettings> load_alert_settings(Store& store, std::string_view session_id) {
    KV_TRY(auto text, alert_settings_text(store, session_id));
    return alert_settings_from_text(text);
}

// The text written and the value answered come from the same validated copy. A caller should carry
// on with the answer, not with what it passed in.
Result<alerts::AlertSettings> save_alert_settings(Store& store, std::string_view session_id,
                                                  alerts::AlertSettings settings) {
    KV_TRY(auto valid, alerts::validate_alert_settings(std::move(settings)));
    KV_TRY_STATUS(put_setting_text(store, session_setting_key(kAlertSettingsPrefix, session_id), alerts::to_text(valid)));
    return valid;
}

// Takes no session id, as the library is one document for the whole store.
Result<alert_media::AlertMediaLibrary> load_alert_media(Store& store) {
    KV_TRY(auto text, get_setting_text(store, kAlertMediaKey));
    if (!text) return alert_media::AlertMediaLibrary{};
    return alert_media::read_media_library(*text);
}

Result<std::optional<std::string>> music_settings_text(Store& store, std::string_view session_id) {
    return get_setting_text(store, session_setting_key(kMusicPrefix, session_id));
}

Result<donation_music::MusicSettings> music_settings_from_text(const std::optional<std::string>& text) {
    // The default goes through validation as well, so both branches answer a document in the same
    // normal form.
    if (!text) return donation_music::validate_settings(donation_music::default_music_settings());
    KV_TRY(auto settings, donation_music::read_music_settings(*text));
    return donation_music::validate_settings(std::move(settings));
}

Result<donation_music::MusicSettings> load_music_settings(Store& store, std::string_view session_id) {
    KV_TRY(auto text, music_settings_text(store, session_id));
    return music_settings_from_text(text);
}

Result<donation_music::MusicSettings> save_music_settings(Store& store, std::string_view session_id,
                                                          donation_music::MusicSettings settings) {
    // Validation comes before the write, so a refused document leaves the stored row as it was.
    KV_TRY(auto valid, donation_music::validate_settings(std::move(settings)));
    KV_TRY_STATUS(put_setting_text(store, session_setting_key(kMusicPrefix, session_id), donation_music::to_text(valid)));
    return valid;
}

// ---- Recent events --------------------------------------------------------------------

namespace {

using tables::kRecentEvents;
using tables::RecentEventsSettings;

// Naming Json as the output type gives sorted keys, for use as a value;
// recent_events_settings_text makes the form that is stored.
Json recent_events_json(const RecentEventsSettings& settings) {
    return document::write_fields<RecentEventsSettings, Json>(kRecentEvents, settings,
                                                              [](const auto&) { return Json(); });
}

// The document with exactly its eight keys, whatever else was given.
Result<Json> read_recent_events_reader(JsonReader r) {
    // Both public readers end here. Reading into the struct and writing it out again is what drops
    // foreign keys and fills in those that may be missing.
    r.refuse_null();
    RecentEventsSettings settings;
    KV_TRY_STATUS(document::read_fields<RecentEventsSettings>(r, kRecentEvents, settings,
                                                              [](const auto&) { return ok_status(); }));
    KV_TRY_STATUS(r.finish());
    return recent_events_json(settings);
}

}  // namespace

// The defaults are the struct's own initial values, so they are changed there.
Json default_recent_events_settings() { return recent_events_json(RecentEventsSettings{}); }

Result<Json> read_recent_events_settings(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto r, JsonReader::open(doc, "RecentEventsSettings"));
    return read_recent_events_reader(std::move(r));
}

Result<Json> read_recent_events_settings(const Json& value) {
    KV_TRY(auto r, JsonReader::open(value, "RecentEventsSettings"));
    return read_recent_events_reader(std::move(r));
}

std::string recent_events_settings_text(const Json& settings) {
    OrderedJson o = OrderedJson::object();
    // Walking the table fixes both the order and the set of keys. Given only topN 5 and a foreign
    // key x, the text has topN as 5, the table's other keys as null, and no x.
    for (const auto& f : kRecentEvents) {
        const std::string key(f.key);
        const auto it = settings.find(key);
        o[key] = it != settings.end() ? OrderedJson(*it) : OrderedJson(nullptr);
    }
    return write_ordered(o);
}

// Checks the JSON value itself, as a caller may pass any value: a missing or
// non-integer number is refused with its field's sentence.
Result<Json> validate_recent_events_settings(Json settings) {
    using document::field;
    // Limits and refusal sentences are taken from the same table entries that drive reading and
    // writing, so they are not repeated here.
    constexpr auto& schema = field<RecentEventsSettings>(kRecentEvents, "schemaVersion");
    constexpr auto& top_n = field<RecentEventsSettings>(kRecentEvents, "topN");
    constexpr auto& font_size = field<RecentEventsSettings>(kRecentEvents, "fontSize");
    constexpr auto& title_field = field<RecentEventsSettings>(kRecentEvents, "title");
    const auto integer_within = [&](const auto& f) {
        auto it = settings.find(std::string(f.key));
        // The JSON type counts, not just the value: 5 is an integer, while 5.0 is parsed as a
        // floating-point number and refused.
        if (it == settings.end() || !it->is_number_integer()) return false;
        const auto v = static_cast<double>(it->template get<std::int64_t>());
        // Both ends of the range are allowed.
        return v >= f.min && v <= f.max;
    };
    // This must come first, because assigning settings["title"] further down throws on an array or
    // a number. A value that is no object gets the schemaVersion sentence.
    if (!settings.is_object()) return document::refusal(schema);
    // The first bad field in this order is the one reported: with topN and fontSize both out of
    // range, the caller hears about topN.
    for (const auto* f : {&schema, &top_n, &font_size}) {
        if (!integer_within(*f)) return document::refusal(*f);
    }
    auto title = settings.find("title");
    // A missing title, or one that is not a string, is treated as empty text, and the bounds check
    // then decides whether that is acceptable.
    std::string trimmed = title != settings.end() && title->is_string() ? text::trim_unicode(title->get<std::string>()) : "";
    // The bounds check takes a whole settings struct, so the title is put into an otherwise
    // default one.
    RecentEventsSettings probe;
    probe.title = trimmed;
    if (!document::within_bounds(title_field, probe)) return document::refusal(title_field);
    // Only the title is rewritten. Foreign keys would stay in place here, which is why loading and
    // saving pass the document through the reader first.
    settings["title"] = trimmed;
    return settings;
}

Result<Json> load_recent_events_settings(Store& store, std::string_view session_id) {
    KV_TRY(auto text, get_setting_text(store, session_setting_key(kRecentEventsPrefix, session_id)));
    if (!text) return validate_recent_events_settings(default_recent_events_settings());
    // The explicit string_view chooses the text overload. A plain std::string converts equally
    // well to string_view and to Json, so the call would be ambiguous.
    KV_TRY(auto stored, read_recent_events_settings(std::string_view(*text)));
    return validate_recent_events_settings(std::move(stored));
}

Result<Json> save_recent_events_settings(Store& store, std::string_view session_id, const Json& settings) {
    // Reading before validating lets missing optional keys get their defaults. A document without
    // fontSize has 10 by the time it is checked, whereas validation alone would refuse it.
    KV_TRY(auto read, read_recent_events_settings(settings));
    KV_TRY(auto valid, validate_recent_events_settings(std::move(read)));
    KV_TRY_STATUS(put_setting_text(store, session_setting_key(kRecentEventsPrefix, session_id),
                                   recent_events_settings_text(valid)));
    return valid;
}

}  // namespace korvanel::store::features

namespace korvanel::store {

// For callers that hold no connection; one already inside a transaction can call
// timer_transactions::load_timer_rule with its Db.
Result<runtime::TimerRuleConfig> load_timer_rule_locked(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) { return timer_transactions::load_timer_rule(db, session_id); });
}

Result<Json> load_spinwheel_settings_locked(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) { return features::load_spinwheel_settings(db, session_id); });
}

// Replaces the whole document that load_alert_media reads, so the caller passes the complete
// library and not just the new entries.
Status put_alert_media(Store& store, const alert_media::AlertMediaLibrary& library) {
    return put_setting_text(store, features::kAlertMediaKey, alert_media::to_text(library));
}

}  // namespace korvanel::store

namespace korvanel::store::features {

// ---- YouTube web account generation ------------------------------------------------

Result<std::uint64_t> write_youtube_web_account_generation(Store& store) {
    // This is 2^53 - 1. Beyond it a double can no longer tell neighbouring integers apart.
    constexpr std::uint64_t kLargest = 9007199254740991ULL;
    // Reading and writing share one transaction, so two callers cannot both take the same next
    // number. A stored "7" becomes "8", and 8 is answered.
    return store.transaction([](Db& db) -> Result<std::uint64_t> {
        KV_TRY(auto text, get_setting_text(db, "youtube_web_account_generation.v1"));
        std::uint64_t old = 0;
        if (text) {
            // With exceptions turned off, broken text gives a discarded value, which fails the
            // unsigned test just as -1 or 1.5 does. Failing here, not starting again at 0, avoids
            // handing out numbers that were already used.
            const Json value = Json::parse(*text, nullptr, false);
            if (!value.is_number_unsigned())
                return Error("youtube_web_account_generation_invalid", "stored account generation is not a count");
            old = value.get<std::uint64_t>();
        }
        // Tested before the addition, so the limit itself can still be reached: one below it gives
        // the limit, and the call after that fails with the row unchanged.
        if (old >= kLargest) return Error("youtube_web_session_start_failed", "account generation exhausted");
        const std::uint64_t next = old + 1;
        KV_TRY_STATUS(put_setting_text(db, "youtube_web_account_generation.v1", std::to_string(next)));
        return next;
    });
}

}  // namespace korvanel::store::features
