/*
 * Turns the resolver's attempt and run records into JSON and reads them back strictly. One table
 * ties each outcome to its text name, its failure code and whether it is retried; writing and
 * reading both go through it, so they agree on the names. Reading first checks the shape of the
 * record, then takes the fields one by one, and the first failure ends the read with an error. A
 * run report holds a list of attempt reports, each read under the same rules as a single one.
 */
#include "donation_music/resolver_records.h"

#include <array>
#include <limits>

#include "core/json.h"

namespace korvanel::donation_music {

namespace {

struct OutcomeRow {
    std::string_view name;
    std::optional<std::string_view> failure;
    bool retried;
};

// The position of a row is the numeric value of its outcome code, so rows must stay in the order
// of the enum, and a new code needs its row at the same place. The names are also what the reader
// accepts: renaming one makes records already written with it unreadable. Two outcomes share
// `music_resolver_failed`, so a failure code does not always lead back to one outcome.
constexpr std::array<OutcomeRow, 17> kOutcomes{{
    {"success", std::nullopt, false},
    {"format_unavailable", "music_audio_format_unavailable", true},
    {"rate_limited", "music_audio_rate_limited", false},
    {"login_required", "music_youtube_login_required", false},
    {"video_unavailable", "music_video_unavailable", false},
    {"region_blocked", "music_video_region_blocked", false},
    {"access_denied", "music_audio_access_denied", false},
    {"timeout", "music_audio_timeout", true},
    {"network", "music_audio_network_blocked", true},
    {"tls", "music_audio_tls_failed", false},
    {"challenge", "music_resolver_challenge_failed", false},
    {"player_response", "music_resolver_failed", true},
    {"upstream", "music_resolver_failed", true},
    {"invalid_metadata", std::nullopt, false},
    {"metadata_too_large", "music_metadata_too_large", false},
    {"process_failed", "music_audio_unavailable", false},
    {"cancelled", "music_cancelled", false},
}};

// Indexes without a range check, so `code` must be one of the declared outcomes.
const OutcomeRow& row(ResolverOutcomeCode code) { return kOutcomes[static_cast<std::size_t>(code)]; }

Error reader_error(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }

// The records refuse keys they do not define; a positional array must hold
// exactly one value per key.
Status check_shape(const Json& value, std::string_view record, const std::vector<std::string_view>& keys) {
    // For an array only the length is checked here; the types of its values are left to the field
    // reads. Seven values for an attempt report give "invalid length 7, expected struct
    // AttemptReport with 8 elements".
    if (value.is_array()) {
        if (value.size() != keys.size()) {
            return reader_error("json_invalid_length", "invalid length " + std::to_string(value.size()) +
                                                           ", expected struct " + std::string(record) + " with " +
                                                           std::to_string(keys.size()) + " elements");
        }
        return ok_status();
    }
    if (!value.is_object()) return reader_error("json_not_record", "invalid type: expected struct " + std::string(record));
    // Finds only surplus keys; a key that is missing is left to the reads of the required fields.
    for (const auto& [key, unused] : value.items()) {
        bool known = false;
        for (const auto k : keys) known = known || k == key;
        if (!known) return reader_error("json_unknown_field", "unknown field `" + key + "`");
    }
    return ok_status();
}

Status read_code(JsonReader& r, std::string_view key, std::optional<std::string>& out) {
    Json v;
    KV_TRY_STATUS(r.optional(key, v));
    // Null is a valid "no code" and leaves `out` as it was.
    if (v.is_null()) return ok_status();
    if (!v.is_string()) return r.field_error(key, "json_wrong_type", "invalid type: expected a string");
    out = v.get<std::string>();
    return ok_status();
}

// Reads an integer into a narrower type and refuses what does not fit, where a bare cast would
// wrap: for an 8-bit field 255 passes, while 256 would otherwise become 0. A null is accepted only
// when `required` is false, and a number with a fraction part such as 3.0 is refused.
template <typename T>
Status read_bounded(JsonReader& r, std::string_view key, std::optional<T>& out, bool required) {
    Json v;
    if (required) {
        KV_TRY_STATUS(r.required(key, v));
    } else {
        KV_TRY_STATUS(r.optional(key, v));
        if (v.is_null()) return ok_status();
    }
    if (!v.is_number_integer()) return r.field_error(key, "json_wrong_type", "invalid type: expected an integer");
    // The JSON library stores unsigned and signed integers apart. Unsigned values are compared as
    // such, since one above the signed 64-bit maximum would turn negative in the path below.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return r.field_error(key, "json_wrong_type", "invalid value: integer out of range");
        }
        out = static_cast<T>(u);
        return ok_status();
    }
    const auto i = v.get<std::int64_t>();
    // The upper limit is tested only for values from zero up: a negative number cast to unsigned
    // becomes huge and would be refused even for a signed type.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i >= 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        return r.field_error(key, "json_wrong_type", "invalid value: integer out of range");
    }
    out = static_cast<T>(i);
    return ok_status();
}

}  // namespace

std::string_view to_text(ResolverOutcomeCode code) { return row(code).name; }

// The reverse of `row`: the index of the matching name is the outcome code. Names must match
// exactly, including case.
std::optional<ResolverOutcomeCode> outcome_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
        if (kOutcomes[i].name == text) return static_cast<ResolverOutcomeCode>(i);
    }
    return std::nullopt;
}

// Empty for `success` and also for `invalid_metadata`, so an empty result alone does not mean that
// the run succeeded.
std::optional<std::string_view> failure_code(ResolverOutcomeCode code) { return row(code).failure; }
bool is_retried(ResolverOutcomeCode code) { return row(code).retried; }

nlohmann::ordered_json to_ordered_json(const AttemptReport& a) {
    OrderedJson out = OrderedJson::object();
    out["number"] = a.number;
    out["elapsedMs"] = a.elapsed_ms;
    // Absent values are written as null and not left out, so each attempt record carries the same
    // eight keys in the same order.
    out["exitCode"] = a.exit_code ? OrderedJson(*a.exit_code) : OrderedJson(nullptr);
    out["httpStatus"] = a.http_status ? OrderedJson(*a.http_status) : OrderedJson(nullptr);
    out["reason"] = std::string(to_text(a.reason));
    out["code"] = a.code ? OrderedJson(*a.code) : OrderedJson(nullptr);
    out["stderrTruncated"] = a.stderr_truncated;
    out["metadataBytes"] = a.metadata_bytes;
    return out;
}

nlohmann::ordered_json to_ordered_json(const Report& r) {
    OrderedJson out = OrderedJson::object();
    out["engineRevision"] = r.engine_revision;
    OrderedJson attempts = OrderedJson::array();
    for (const auto& a : r.attempts) attempts.push_back(to_ordered_json(a));
    out["attempts"] = std::move(attempts);
    out["elapsedMs"] = r.elapsed_ms;
    out["code"] = r.code ? OrderedJson(*r.code) : OrderedJson(nullptr);
    return out;
}

Result<AttemptReport> read_attempt_report(const Json& value) {
    // The reads below follow the order of this key list. A positional array carries no names, so
    // keep the two in step when adding a field.
    KV_TRY_STATUS(check_shape(value, "AttemptReport",
                              {"number", "elapsedMs", "exitCode", "httpStatus", "reason", "code", "stderrTruncated",
                               "metadataBytes"}));
    KV_TRY(auto r, JsonReader::open(value, "AttemptReport"));
    AttemptReport a;
    std::optional<std::uint8_t> number;
    KV_TRY_STATUS(read_bounded(r, "number", number, true));
    // Set whenever the read above succeeds, because a required value that is missing or null ends
    // in an error.
    a.number = *number;
    KV_TRY_STATUS(r.required("elapsedMs", a.elapsed_ms));
    KV_TRY_STATUS(read_bounded(r, "exitCode", a.exit_code, false));
    KV_TRY_STATUS(read_bounded(r, "httpStatus", a.http_status, false));
    std::string reason;
    KV_TRY_STATUS(r.required("reason", reason));
    const auto outcome = outcome_from_text(reason);
    if (!outcome) return r.field_error("reason", "json_unknown_variant", "unknown variant `" + reason + "`");
    a.reason = *outcome;
    KV_TRY_STATUS(read_code(r, "code", a.code));
    KV_TRY_STATUS(r.required("stderrTruncated", a.stderr_truncated));
    KV_TRY_STATUS(r.required("metadataBytes", a.metadata_bytes));
    KV_TRY_STATUS(r.finish());
    return a;
}

Result<Report> read_report(const Json& value) {
    KV_TRY_STATUS(check_shape(value, "Report", {"engineRevision", "attempts", "elapsedMs", "code"}));
    KV_TRY(auto r, JsonReader::open(value, "Report"));
    Report report;
    KV_TRY_STATUS(r.required("engineRevision", report.engine_revision));
    // Taken as raw values first, so that each attempt goes through the full check of
    // `read_attempt_report`. One bad attempt fails the whole report; none is dropped silently.
    std::vector<Json> attempts;
    KV_TRY_STATUS(r.required("attempts", attempts));
    for (const auto& a : attempts) {
        KV_TRY(auto attempt, read_attempt_report(a));
        report.attempts.push_back(std::move(attempt));
    }
    KV_TRY_STATUS(r.required("elapsedMs", report.elapsed_ms));
    KV_TRY_STATUS(read_code(r, "code", report.code));
    KV_TRY_STATUS(r.finish());
    return report;
}

}  // namespace korvanel::donation_music
