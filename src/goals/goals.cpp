// The goal settings document: reading, writing and the validator.
#include <algorithm>
#include <cctype>
#include <array>
#include <optional>
#include <unordered_set>

#include "core/decimal.h"
#include "core/document_table_json.h"
#include "core/json.h"
#include "core/text.h"
#include "goals/goals.h"
#include "goals/goals_table.h"

namespace korvanel::goals {

namespace {

// Turns goal settings between JSON and structs, brings them to a normal form and works out which
// checkpoints a session total has reached. Reading and writing walk the same field tables, with
// callbacks handling the nested themes and the checkpoint list. Reading does not check amounts: a
// document should pass through validate_goal_settings before checkpoint_standing, which parses the
// amounts again. The functions share no changing state, and failures travel back as Result values.
constexpr std::array<std::string_view, 1> kSettingsCode = {tables::kSettingsInvalid};
constexpr std::array<std::string_view, 1> kCheckpointCode = {tables::kCheckpointInvalid};

// Decimal text with "_" allowed between two digits, plain or scientific,
// no blanks anywhere.
std::optional<Decimal> read_amount(std::string_view text) {
    // Copies the text without its separators, so "1_000_000" is parsed as "1000000". "_1", "1_"
    // and "1__0" are refused, since each "_" needs a digit on both sides.
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // The index bounds are tested before the neighbours are read. The casts are needed
            // because isdigit is undefined for negative char values, which bytes of non-ASCII text
            // can be.
            const bool between = i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                                 std::isdigit(static_cast<unsigned char>(text[i + 1]));
            if (!between) return std::nullopt;
            continue;
        }
        plain += c;
    }
    auto value = Decimal::parse_plain_or_scientific(plain);
    if (!value.ok()) return std::nullopt;
    return *value;
}

// Built once, on the first call, from the table's 10^15 limit, so the validator compares Decimal
// with Decimal.
const Decimal& max_amount() {
    static const Decimal kMax = Decimal::from_int64(tables::kTotalGoalMaxVnd);
    return kMax;
}

// Fills a fresh GoalTheme, so an optional key that is missing keeps the struct's default. The
// callback has nothing to do because the theme table has no record or list field.
Result<GoalTheme> read_theme(JsonReader& r) {
    GoalTheme t;
    KV_TRY_STATUS(document::read_fields<GoalTheme>(r, tables::kTheme, t, [](const auto&) { return ok_status(); }));
    KV_TRY_STATUS(r.finish());
    return t;
}

OrderedJson ordered(const GoalTheme& t) {
    return document::write_fields<GoalTheme>(tables::kTheme, t, [](const auto&) { return OrderedJson(); });
}

// The callback supplies the values that have no member pointer in the table. The two themes are
// picked by key and whatever is left is taken as the checkpoint list, so another nested field in
// the table needs its own branch here.
OrderedJson ordered(const GoalSettings& s) {
    return document::write_fields<GoalSettings>(tables::kSettings, s, [&](const auto& f) {
        if (f.key == "progressTheme") return ordered(s.progress_theme);
        if (f.key == "checkpointsTheme") return ordered(s.checkpoints_theme);
        OrderedJson list = OrderedJson::array();
        for (const auto& c : s.checkpoints)
            list.push_back(document::write_fields<GoalCheckpoint>(tables::kCheckpoint, c,
                                                                  [](const auto&) { return OrderedJson(); }));
        return list;
    });
}

// The settings' keys come first and the two progress keys are appended to the same object, which
// makes the record flat.
OrderedJson ordered(const GoalProgress& p) {
    OrderedJson o = ordered(p.settings);
    o["currentTotalVnd"] = p.current_total_vnd;
    OrderedJson states = OrderedJson::array();
    for (const auto& s : p.checkpoint_states) {
        OrderedJson sj = OrderedJson::object();
        sj["checkpointId"] = s.checkpoint_id;
        sj["reachedAt"] = s.reached_at;
        states.push_back(std::move(sj));
    }
    o["checkpointStates"] = std::move(states);
    return o;
}

}  // namespace

GoalSettings default_goal_settings() { return GoalSettings{}; }

Result<GoalSettings> read_goal_settings(const Json& value) {
    KV_TRY(auto r, JsonReader::open(value, "struct GoalSettings"));
    r.refuse_null();
    GoalSettings s;
    KV_TRY_STATUS(document::read_fields<GoalSettings>(r, tables::kSettings, s, [&](const auto& f) -> Status {
        if (f.kind == document::Kind::record) {
            // With two record fields in the table, a key other than "progressTheme" means the
            // checkpoints theme. The reference lets one read serve both, and an absent theme
            // leaves the default in place.
            GoalTheme& theme = f.key == "progressTheme" ? s.progress_theme : s.checkpoints_theme;
            KV_TRY(auto tr, r.optional_record(f.key, "struct GoalTheme"));
            if (tr) {
                KV_TRY(theme, read_theme(*tr));
            }
            return ok_status();
        }
        KV_TRY(auto list, r.record_list(f.key, "struct GoalCheckpoint", false));
        for (auto& cr : list) {
            GoalCheckpoint c;
            KV_TRY_STATUS(document::read_fields<GoalCheckpoint>(cr, tables::kCheckpoint, c,
                                                                [](const auto&) { return ok_status(); }));
            KV_TRY_STATUS(cr.finish());
            s.checkpoints.push_back(std::move(c));
        }
        return ok_status();
    }));
    KV_TRY_STATUS(r.finish());
    return s;
}

Result<GoalSettings> read_goal_settings_text(std::string_view text) {
    KV_TRY(auto value, parse_json(text, 64));
    return read_goal_settings(value);
}

std::string to_text(const GoalSettings& settings) { return write_ordered(ordered(settings)); }
std::string to_text(const GoalProgress& progress) { return write_ordered(ordered(progress)); }
// Goes through sorted text and parses it back, so the value carries the same fields as to_text,
// built by the same function.
Json to_json(const GoalProgress& progress) { return Json::parse(write_sorted(ordered(progress))); }

bool is_valid_theme(const GoalTheme& t) {
    return document::check_fields<GoalTheme>(tables::kTheme, kSettingsCode, t).ok();
}

// Works on its own copy, which becomes the normal form. The schema version is checked first, so an
// unsupported one gets its own code rather than the general settings code.
Result<GoalSettings> validate_goal_settings(GoalSettings s) {
    using document::field;
    KV_TRY_STATUS(document::check_field(field<GoalSettings>(tables::kSettings, "schemaVersion"), s));
    const auto total = read_amount(s.total_goal_vnd);
    if (!total) return Error::coded("goals_total_invalid");
    constexpr auto& checkpoints = field<GoalSettings>(tables::kSettings, "checkpoints");
    // The total was readable, so what fails here is its value: "0" or "0.5" gives
    // goals_settings_invalid, while text that is no number has already returned
    // goals_total_invalid.
    if (total->is_negative() || total->is_zero() || !total->is_integer() || *total > max_amount() ||
        !document::check_fields<GoalSettings>(tables::kSettings, kSettingsCode, s).ok() ||
        !document::list_fits(checkpoints, s.checkpoints.size()) || !is_valid_theme(s.progress_theme) ||
        !is_valid_theme(s.checkpoints_theme)) {
        return Error::coded(tables::kSettingsInvalid);
    }
    // Holds views into the ids of s.checkpoints. That is why the loop below copies c into `sorted`
    // instead of moving it: a move could leave earlier views pointing at changed text.
    std::unordered_set<std::string_view> ids;
    std::vector<Decimal> amounts;
    std::vector<std::pair<Decimal, GoalCheckpoint>> sorted;
    for (auto& c : s.checkpoints) {
        // Runs before the field check, so a label made only of blanks becomes empty and fails the
        // minimum length of 1.
        c.label = text::collapse_whitespace(c.label);
        const auto amount = read_amount(c.amount_vnd);
        if (!amount) return Error::coded("goal_checkpoint_amount_invalid");
        // Compares values, not text, so "1000" and "1_000" count as repeated. The linear search
        // stays short because the list length was checked above.
        const bool repeated = std::find(amounts.begin(), amounts.end(), *amount) != amounts.end();
        // An amount equal to the total is allowed; one above it is refused.
        if (!document::check_fields<GoalCheckpoint>(tables::kCheckpoint, kCheckpointCode, c, &ids).ok() ||
            amount->is_negative() || amount->is_zero() || !amount->is_integer() || *amount > *total || repeated) {
            return Error::coded(tables::kCheckpointInvalid);
        }
        amounts.push_back(*amount);
        c.amount_vnd = amount->normalized().to_string();
        sorted.emplace_back(*amount, c);
    }
    // Lowest amount first. The amounts are distinct by now, so the order is fully decided by them.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < sorted.size(); ++i) s.checkpoints[i] = std::move(sorted[i].second);
    s.total_goal_vnd = total->normalized().to_string();
    return s;
}

// Adds up the source totals, then sorts ids into two lists. With a total of 500000, checkpoints a
// at 200000, b at 500000 and c at 800000, and stored ids a and x, `reached` gets a and b, and
// `forgotten` gets x and c.
Result<CheckpointStanding> checkpoint_standing(const GoalSettings& settings,
                                               const std::vector<std::string>& source_totals,
                                               const std::vector<std::string>& stored_ids) {
    Decimal total;
    for (const auto& text : source_totals) {
        KV_TRY(Decimal part, parse_decimal(text, "total_vnd"));
        KV_TRY(total, total.add(part));
    }
    CheckpointStanding standing;
    standing.current_total_vnd = total.normalized().to_string();
    std::unordered_set<std::string_view> ids;
    for (const auto& c : settings.checkpoints) ids.insert(c.id);
    for (const auto& id : stored_ids) {
        // Takes just the ids missing from the settings. Those still present are judged by amount
        // in the next loop, so a stored id is not listed by both.
        if (!ids.contains(id)) standing.forgotten.push_back(id);
    }
    for (const auto& c : settings.checkpoints) {
        // Each checkpoint of the settings lands in one of the two lists, whether or not its id was
        // stored. A total equal to the amount counts as reached.
        KV_TRY(Decimal amount, parse_decimal(c.amount_vnd, "amountVnd"));
        (total < amount ? standing.forgotten : standing.reached).push_back(c.id);
    }
    return standing;
}

}  // namespace korvanel::goals
