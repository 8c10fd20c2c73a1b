// The goal settings document: reading, writing and the validator.
#include <algorithm>
#include <cctype>
#include <array>
#include <optional>
#include <set>

#include "core/decimal.h"
#include "core/json.h"
#include "core/text.h"
#include "goals/goals.h"

namespace korvanel::goals {

namespace {

constexpr std::array<std::string_view, 8> kTemplates = {"neon",   "clean",  "ocean", "warm",
                                                        "forest", "sakura", "cyber", "custom"};
constexpr std::array<std::string_view, 25> kAccents = {
    "gold", "bronze", "brown", "orange", "tomato", "red",   "ruby",  "crimson", "pink",
    "plum", "purple", "violet", "iris",  "indigo", "blue",  "cyan",  "teal",    "jade",
    "green", "grass", "sky",   "mint",   "lime",   "yellow", "amber"};
constexpr std::array<std::string_view, 6> kGrays = {"gray", "mauve", "slate", "sage", "olive", "sand"};
constexpr std::array<std::string_view, 2> kModes = {"dark", "light"};
constexpr std::array<std::string_view, 3> kBackgrounds = {"solid", "subtle", "transparent"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}


// Decimal text with "_" allowed between two digits, plain or scientific,
// no blanks anywhere.
std::optional<Decimal> read_amount(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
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

const Decimal& max_amount() {
    static const Decimal kMax = Decimal::from_int64(1'000'000'000'000'000);
    return kMax;
}

// U+0000..U+001F, U+007F and the C1 range (UTF-8 C2 80..C2 9F).
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

bool font_ok(std::string_view font) {
    const std::string trimmed = text::trim_unicode(font);
    return !trimmed.empty() && trimmed.size() <= 120 && !has_control(font);
}

bool id_ok(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Result<GoalTheme> read_theme(JsonReader& r) {
    GoalTheme t;
    KV_TRY_STATUS(r.required("template", t.template_name));
    KV_TRY_STATUS(r.required("mode", t.mode));
    KV_TRY_STATUS(r.required("accent", t.accent));
    KV_TRY_STATUS(r.required("gray", t.gray));
    KV_TRY_STATUS(r.required("background", t.background));
    KV_TRY_STATUS(r.optional("accentColor", t.accent_color));
    KV_TRY_STATUS(r.optional("grayColor", t.gray_color));
    KV_TRY_STATUS(r.optional("backgroundColor", t.background_color));
    KV_TRY_STATUS(r.optional("showCard", t.show_card));
    KV_TRY_STATUS(r.optional("fontFamily", t.font_family));
    KV_TRY_STATUS(r.optional("primaryFontSizePx", t.primary_font_size_px));
    KV_TRY_STATUS(r.optional("secondaryFontSizePx", t.secondary_font_size_px));
    KV_TRY_STATUS(r.finish());
    return t;
}

OrderedJson ordered(const GoalTheme& t) {
    OrderedJson o = OrderedJson::object();
    o["template"] = t.template_name;
    o["mode"] = t.mode;
    o["accent"] = t.accent;
    o["gray"] = t.gray;
    o["background"] = t.background;
    o["accentColor"] = t.accent_color;
    o["grayColor"] = t.gray_color;
    o["backgroundColor"] = t.background_color;
    o["showCard"] = t.show_card;
    o["fontFamily"] = t.font_family;
    o["primaryFontSizePx"] = t.primary_font_size_px;
    o["secondaryFontSizePx"] = t.secondary_font_size_px;
    return o;
}

OrderedJson ordered(const GoalSettings& s) {
    OrderedJson o = OrderedJson::object();
    o["schemaVersion"] = s.schema_version;
    o["enabled"] = s.enabled;
    o["totalGoalVnd"] = s.total_goal_vnd;
    o["itemsPerPage"] = s.items_per_page;
    o["secondsPerPage"] = s.seconds_per_page;
    o["progressTheme"] = ordered(s.progress_theme);
    o["checkpointsTheme"] = ordered(s.checkpoints_theme);
    OrderedJson list = OrderedJson::array();
    for (const auto& c : s.checkpoints) {
        OrderedJson cj = OrderedJson::object();
        cj["id"] = c.id;
        cj["amountVnd"] = c.amount_vnd;
        cj["label"] = c.label;
        list.push_back(std::move(cj));
    }
    o["checkpoints"] = std::move(list);
    return o;
}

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
    KV_TRY_STATUS(r.optional("schemaVersion", s.schema_version));
    KV_TRY_STATUS(r.optional("enabled", s.enabled));
    KV_TRY_STATUS(r.optional("totalGoalVnd", s.total_goal_vnd));
    KV_TRY_STATUS(r.optional("itemsPerPage", s.items_per_page));
    KV_TRY_STATUS(r.optional("secondsPerPage", s.seconds_per_page));
    for (auto [key, theme] : {std::pair{"progressTheme", &s.progress_theme},
                              std::pair{"checkpointsTheme", &s.checkpoints_theme}}) {
        KV_TRY(auto tr, r.optional_record(key, "struct GoalTheme"));
        if (tr) {
            KV_TRY(*theme, read_theme(*tr));
        }
    }
    KV_TRY(auto list, r.record_list("checkpoints", "struct GoalCheckpoint", false));
    for (auto& cr : list) {
        GoalCheckpoint c;
        KV_TRY_STATUS(cr.required("id", c.id));
        KV_TRY_STATUS(cr.required("amountVnd", c.amount_vnd));
        KV_TRY_STATUS(cr.required("label", c.label));
        KV_TRY_STATUS(cr.finish());
        s.checkpoints.push_back(std::move(c));
    }
    KV_TRY_STATUS(r.finish());
    return s;
}

Result<GoalSettings> read_goal_settings_text(std::string_view text) {
    KV_TRY(auto value, parse_json(text, 64));
    return read_goal_settings(value);
}

std::string to_text(const GoalSettings& settings) { return write_ordered(ordered(settings)); }
std::string to_text(const GoalProgress& progress) { return write_ordered(ordered(progress)); }
Json to_json(const GoalProgress& progress) { return Json::parse(write_sorted(ordered(progress))); }

bool is_optional_hex_color(std::string_view s) {
    if (s.empty()) return true;
    if (s.size() != 7 || s[0] != '#') return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool is_valid_theme(const GoalTheme& t) {
    return one_of(kTemplates, t.template_name) && one_of(kModes, t.mode) && one_of(kAccents, t.accent) &&
           one_of(kGrays, t.gray) && one_of(kBackgrounds, t.background) && font_ok(t.font_family) &&
           t.primary_font_size_px >= 8 && t.primary_font_size_px <= 40 && t.secondary_font_size_px >= 8 &&
           t.secondary_font_size_px <= 40 && is_optional_hex_color(t.accent_color) &&
           is_optional_hex_color(t.gray_color) && is_optional_hex_color(t.background_color);
}

Result<GoalSettings> validate_goal_settings(GoalSettings s) {
    if (s.schema_version != 1) return Error::coded("goals_schema_version_unsupported");
    const auto total = read_amount(s.total_goal_vnd);
    if (!total) return Error::coded("goals_total_invalid");
    if (total->is_negative() || total->is_zero() || !total->is_integer() || *total > max_amount() ||
        s.items_per_page < 1 || s.items_per_page > 12 || s.seconds_per_page < 1 || s.seconds_per_page > 300 ||
        s.checkpoints.size() > 100 || !is_valid_theme(s.progress_theme) || !is_valid_theme(s.checkpoints_theme)) {
        return Error::coded("goals_settings_invalid");
    }
    std::set<std::string> ids;
    std::vector<Decimal> amounts;
    std::vector<std::pair<Decimal, GoalCheckpoint>> sorted;
    for (auto& c : s.checkpoints) {
        c.label = text::collapse_whitespace(c.label);
        const auto amount = read_amount(c.amount_vnd);
        if (!amount) return Error::coded("goal_checkpoint_amount_invalid");
        const bool repeated = std::find(amounts.begin(), amounts.end(), *amount) != amounts.end();
        if (!id_ok(c.id) || !ids.insert(c.id).second || c.label.empty() || c.label.size() > 160 ||
            has_control(c.label) || amount->is_negative() || amount->is_zero() || !amount->is_integer() ||
            *amount > *total || repeated) {
            return Error::coded("goal_checkpoint_invalid_or_duplicate");
        }
        amounts.push_back(*amount);
        c.amount_vnd = amount->normalized().to_string();
        sorted.emplace_back(*amount, c);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < sorted.size(); ++i) s.checkpoints[i] = std::move(sorted[i].second);
    s.total_goal_vnd = total->normalized().to_string();
    return s;
}

}  // namespace korvanel::goals
