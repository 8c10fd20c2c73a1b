// Typed doors to the feature documents of the settings table: for each one
// the key, the document a reader answers when nothing is stored, and what a
// write checks first. A stored document that does not decode is an error,
// never silently replaced by the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "alert_media/media.h"
#include "alerts/settings.h"
#include "core/error.h"
#include "donation_music/settings.h"
#include "engine_records/timer_rules.h"
#include "store/connection.h"
#include "store/timer_appearance_table.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::features {


TimerAppearance default_timer_appearance();
// Compact text in declaration order.
std::string to_text(const TimerAppearance& appearance);
// Sorted keys, for payloads.
nlohmann::json to_json(const TimerAppearance& appearance);
// Every key required except showDays (false when absent) and
// overlayTitleFontFamily ("DM Mono" when absent);
// the JSON reader's errors.
Result<TimerAppearance> read_timer_appearance(std::string_view text);

// Held connection (the caller holds the store lock).
Result<TimerAppearance> load_timer_appearance(Db& db, std::string_view session_id);
// Writes what it is given: the route checks it first.
Status save_timer_appearance(Store& store, std::string_view session_id, const TimerAppearance& appearance);
// Deletes the row and answers the default.
Result<TimerAppearance> reset_timer_appearance(Store& store, std::string_view session_id);

// The session's reduction rule, the default one when none is stored.
Result<runtime::ReductionRuleConfig> load_reduction_rule(Store& store, std::string_view session_id);
Result<runtime::ReductionRuleConfig> load_reduction_rule_or_default(Db& db, std::string_view session_id);
// The stored text of the session's reduction rule; none when none is stored.
Result<std::optional<std::string>> load_reduction_rule_text(Db& db, std::string_view session_id);
// The rule that text holds; the default rule for none.
Result<runtime::ReductionRuleConfig> reduction_rule_from_text(const std::optional<std::string>& text);
// Trims the pattern, checks it ("invalid reduction rule") and stores it.
Result<runtime::ReductionRuleConfig> save_reduction_rule(Store& store, std::string_view session_id,
                                                         runtime::ReductionRuleConfig rule);
// The checks of save_reduction_rule on a trimmed rule.
bool reduction_rule_valid(const runtime::ReductionRuleConfig& rule);

// Spin wheel settings, per session under "spinwheel_settings:<id>", as
// their JSON value (sorted keys) in normal form; the typed doors are in
// store/overlay_features.h.
nlohmann::json default_spinwheel_settings();
Result<nlohmann::json> load_spinwheel_settings(Db& db, std::string_view session_id);
// Reads the value as the document (the reader's errors) and answers its
// normal form, or the validation code.
Result<nlohmann::json> validate_spinwheel_settings(const nlohmann::json& settings);

// The session's alert settings: the default document when none is stored
// (nothing is written); a stored one has its unknown starter references
// cleared, then is validated and normalised. Fails with the store's error,
// "alert_settings_unreadable" or a validation code.
Result<alerts::AlertSettings> load_alert_settings(Store& store, std::string_view session_id);
// Validates and normalises first (a refused document writes nothing), then
// stores the normalised document in field order and answers it.
Result<alerts::AlertSettings> save_alert_settings(Store& store, std::string_view session_id,
                                                  alerts::AlertSettings settings);
// The stored uploads ("donation_alert_media.v1"); the empty library when none.
Result<alert_media::AlertMediaLibrary> load_alert_media(Store& store);
// Donation music (per session): the default document when none is stored;
// what is stored or saved is validated and normalised every time, and a
// refused document fails with its "music_*" code (a save then writes
// nothing). Stored in field order.
Result<donation_music::MusicSettings> load_music_settings(Store& store, std::string_view session_id);
Result<donation_music::MusicSettings> save_music_settings(Store& store, std::string_view session_id,
                                                          donation_music::MusicSettings settings);
// The two loads above in two steps, for a reader that keeps what an
// unchanged text read as: the stored text (none when nothing is stored),
// then what a text reads as under the same rules.
Result<std::optional<std::string>> alert_settings_text(Store& store, std::string_view session_id);
Result<alerts::AlertSettings> alert_settings_from_text(const std::optional<std::string>& text);
Result<std::optional<std::string>> music_settings_text(Store& store, std::string_view session_id);
Result<donation_music::MusicSettings> music_settings_from_text(const std::optional<std::string>& text);

// Recent events overlay settings, validated with the texts the streamer sees.
// Held as the JSON value of its eight keys; the readers keep exactly those
// (showRealEventsOnly false and fontSize 10 when missing, every other key
// required) and the text form lists them in the document's own order.
nlohmann::json default_recent_events_settings();
Result<nlohmann::json> read_recent_events_settings(std::string_view text);
Result<nlohmann::json> read_recent_events_settings(const nlohmann::json& value);
std::string recent_events_settings_text(const nlohmann::json& settings);
Result<nlohmann::json> validate_recent_events_settings(nlohmann::json settings);
Result<nlohmann::json> load_recent_events_settings(Store& store, std::string_view session_id);
Result<nlohmann::json> save_recent_events_settings(Store& store, std::string_view session_id,
                                                   const nlohmann::json& settings);

}  // namespace korvanel::store::features

namespace korvanel::store {
// Takes the lock and reads the session's timer rule.
Result<runtime::TimerRuleConfig> load_timer_rule_locked(Store& store, std::string_view session_id);
Result<nlohmann::json> load_spinwheel_settings_locked(Store& store, std::string_view session_id);
// Stores the alert media library in field order, in one transaction.
Status put_alert_media(Store& store, const alert_media::AlertMediaLibrary& library);
// Raises "youtube_web_account_generation.v1" by one (a missing row counts as
// 0) and answers the new value; fails with "youtube_web_session_start_failed"
// rather than pass the largest integer a web page holds exactly.
namespace features {
Result<std::uint64_t> write_youtube_web_account_generation(Store& store);
}
}  // namespace korvanel::store
