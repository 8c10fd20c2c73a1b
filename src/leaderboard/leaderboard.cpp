// The leaderboard settings document, its validator, donor keys and the
// ranking of donors.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/decimal.h"
#include "core/json.h"
#include "core/text.h"
#include "leaderboard/leaderboard.h"

namespace korvanel::leaderboard {

namespace {

constexpr std::array<std::string_view, 24> kTemplates = {
    "broadcast", "townhouse", "barn",     "storefront",    "metro",   "modern", "arcade", "royal",
    "scoreboard", "newspaper", "glass",   "cyber",         "festival", "racing", "constellation", "minimal",
    "kawaii",    "manga",     "winxp",    "magical",       "bento",   "vhs",    "mecha",  "shrine"};

constexpr std::string_view kTickerInvalid =
    "Thiết lập ticker không hợp lệ: kiểm tra cỡ chữ, màu, tốc độ và thời gian nghỉ";
constexpr std::string_view kSchemaInvalid = "Leaderboard schemaVersion không được hỗ trợ";
constexpr std::string_view kTopNInvalid = "Top N phải nằm trong khoảng 3–30";
constexpr std::string_view kTitleInvalid = "Tiêu đề Leaderboard phải có 1–80 ký tự";
constexpr std::string_view kTemplateInvalid = "Template Leaderboard không hợp lệ";
constexpr std::string_view kModeInvalid = "Light/Dark hoặc độ phủ Leaderboard không hợp lệ";
constexpr std::string_view kColorInvalid = "Màu Leaderboard phải có dạng #RRGGBB";
constexpr std::string_view kFontInvalid = "Font Leaderboard không hợp lệ";
constexpr std::string_view kSizeInvalid = "Cỡ chữ Leaderboard không hợp lệ";

Error invalid(std::string_view message) { return Error("leaderboard_settings_invalid", std::string(message)); }

bool font_ok(std::string_view font) { return !text::trim_unicode(font).empty() && font.size() <= 160; }
bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

Result<LeaderboardTheme> read_theme(JsonReader& r) {
    LeaderboardTheme t;
    KV_TRY_STATUS(r.required("template", t.template_name));
    KV_TRY_STATUS(r.required("mode", t.mode));
    KV_TRY_STATUS(r.required("background", t.background));
    KV_TRY_STATUS(r.required("accentColor", t.accent_color));
    KV_TRY_STATUS(r.required("secondaryColor", t.secondary_color));
    KV_TRY_STATUS(r.required("grayColor", t.gray_color));
    KV_TRY_STATUS(r.required("backgroundColor", t.background_color));
    KV_TRY_STATUS(r.required("showCard", t.show_card));
    KV_TRY_STATUS(r.required("titleFontFamily", t.title_font_family));
    KV_TRY_STATUS(r.required("titleFontSizePx", t.title_font_size_px));
    KV_TRY_STATUS(r.required("titleColor", t.title_color));
    KV_TRY_STATUS(r.required("titleBold", t.title_bold));
    KV_TRY_STATUS(r.required("titleItalic", t.title_italic));
    KV_TRY_STATUS(r.optional("titleUnderline", t.title_underline));
    KV_TRY_STATUS(r.required("rowFontFamily", t.row_font_family));
    KV_TRY_STATUS(r.optional("nameColor", t.name_color));
    KV_TRY_STATUS(r.optional("rankColor", t.rank_color));
    KV_TRY_STATUS(r.optional("amountColor", t.amount_color));
    KV_TRY_STATUS(r.required("rankFontSizePx", t.rank_font_size_px));
    KV_TRY_STATUS(r.required("nameFontSizePx", t.name_font_size_px));
    KV_TRY_STATUS(r.required("amountFontSizePx", t.amount_font_size_px));
    KV_TRY_STATUS(r.finish());
    return t;
}

Result<LeaderboardTickerSettings> read_ticker(JsonReader& r) {
    LeaderboardTickerSettings t;
    KV_TRY_STATUS(r.optional("enabled", t.enabled));
    KV_TRY_STATUS(r.optional("title", t.title));
    KV_TRY_STATUS(r.optional("fontFamily", t.font_family));
    KV_TRY_STATUS(r.optional("fontSizePx", t.font_size_px));
    KV_TRY_STATUS(r.optional("titleColor", t.title_color));
    KV_TRY_STATUS(r.optional("rankColor", t.rank_color));
    KV_TRY_STATUS(r.optional("nameColor", t.name_color));
    KV_TRY_STATUS(r.optional("speedPxPerSecond", t.speed_px_per_second));
    KV_TRY_STATUS(r.optional("repeatDelaySeconds", t.repeat_delay_seconds));
    KV_TRY_STATUS(r.optional("position", t.position));
    KV_TRY_STATUS(r.optional("showBackground", t.show_background));
    KV_TRY_STATUS(r.optional("showAmounts", t.show_amounts));
    KV_TRY_STATUS(r.finish());
    return t;
}

OrderedJson ordered(const LeaderboardSettings& s) {
    OrderedJson o = OrderedJson::object();
    o["schemaVersion"] = s.schema_version;
    o["enabled"] = s.enabled;
    o["topN"] = s.top_n;
    o["title"] = s.title;
    const auto& t = s.theme;
    OrderedJson theme = OrderedJson::object();
    theme["template"] = t.template_name;
    theme["mode"] = t.mode;
    theme["background"] = t.background;
    theme["accentColor"] = t.accent_color;
    theme["secondaryColor"] = t.secondary_color;
    theme["grayColor"] = t.gray_color;
    theme["backgroundColor"] = t.background_color;
    theme["showCard"] = t.show_card;
    theme["titleFontFamily"] = t.title_font_family;
    theme["titleFontSizePx"] = t.title_font_size_px;
    theme["titleColor"] = t.title_color;
    theme["titleBold"] = t.title_bold;
    theme["titleItalic"] = t.title_italic;
    theme["titleUnderline"] = t.title_underline;
    theme["rowFontFamily"] = t.row_font_family;
    theme["nameColor"] = t.name_color;
    theme["rankColor"] = t.rank_color;
    theme["amountColor"] = t.amount_color;
    theme["rankFontSizePx"] = t.rank_font_size_px;
    theme["nameFontSizePx"] = t.name_font_size_px;
    theme["amountFontSizePx"] = t.amount_font_size_px;
    o["theme"] = std::move(theme);
    const auto& k = s.ticker;
    OrderedJson ticker = OrderedJson::object();
    ticker["enabled"] = k.enabled;
    ticker["title"] = k.title;
    ticker["fontFamily"] = k.font_family;
    ticker["fontSizePx"] = k.font_size_px;
    ticker["titleColor"] = k.title_color;
    ticker["rankColor"] = k.rank_color;
    ticker["nameColor"] = k.name_color;
    ticker["speedPxPerSecond"] = k.speed_px_per_second;
    ticker["repeatDelaySeconds"] = k.repeat_delay_seconds;
    ticker["position"] = k.position;
    ticker["showBackground"] = k.show_background;
    ticker["showAmounts"] = k.show_amounts;
    o["ticker"] = std::move(ticker);
    return o;
}

OrderedJson ordered(const Leaderboard& b) {
    OrderedJson o = ordered(b.settings);
    OrderedJson entries = OrderedJson::array();
    for (const auto& e : b.entries) {
        OrderedJson ej = OrderedJson::object();
        ej["donorKey"] = e.donor_key;
        ej["donorName"] = e.donor_name;
        ej["totalVnd"] = e.total_vnd;
        ej["eventCount"] = e.event_count;
        ej["sources"] = e.sources;
        ej["lastDonationAt"] = e.last_donation_at;
        entries.push_back(std::move(ej));
    }
    o["entries"] = std::move(entries);
    return o;
}

}  // namespace

LeaderboardSettings default_settings() { return LeaderboardSettings{}; }

Result<LeaderboardSettings> read_settings(const Json& value) {
    KV_TRY(auto r, JsonReader::open(value, "struct LeaderboardSettings"));
    r.refuse_null();
    LeaderboardSettings s;
    KV_TRY_STATUS(r.required("schemaVersion", s.schema_version));
    KV_TRY_STATUS(r.required("enabled", s.enabled));
    KV_TRY_STATUS(r.required("topN", s.top_n));
    KV_TRY_STATUS(r.required("title", s.title));
    {
        KV_TRY(auto tr, r.required_record("theme", "struct LeaderboardTheme"));
        KV_TRY(s.theme, read_theme(tr));
    }
    KV_TRY(auto kr, r.optional_record("ticker", "struct LeaderboardTickerSettings"));
    if (kr) {
        KV_TRY(s.ticker, read_ticker(*kr));
    }
    KV_TRY_STATUS(r.finish());
    return s;
}

Result<LeaderboardSettings> read_settings_text(std::string_view text) {
    KV_TRY(auto value, parse_json(text, 64));
    return read_settings(value);
}

std::string to_text(const LeaderboardSettings& settings) { return write_ordered(ordered(settings)); }
std::string to_text(const Leaderboard& board) { return write_ordered(ordered(board)); }
Json to_json(const Leaderboard& board) { return Json::parse(write_sorted(ordered(board))); }

bool is_hex_color(std::string_view s) {
    if (s.size() != 7 || s[0] != '#') return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

Status validate_settings(const LeaderboardSettings& s) {
    const auto& k = s.ticker;
    if (text::code_point_count(k.title) > 80 || !font_ok(k.font_family) || !in_range(k.font_size_px, 12, 96) ||
        !in_range(k.speed_px_per_second, 20, 400) || !in_range(k.repeat_delay_seconds, 0, 60) ||
        (k.position != "top" && k.position != "bottom") || !is_hex_color(k.title_color) ||
        !is_hex_color(k.rank_color) || !is_hex_color(k.name_color)) {
        return invalid(kTickerInvalid);
    }
    if (s.schema_version != 1) return invalid(kSchemaInvalid);
    if (!in_range(s.top_n, 3, 30)) return invalid(kTopNInvalid);
    if (text::trim_unicode(s.title).empty() || text::code_point_count(s.title) > 80) return invalid(kTitleInvalid);
    const auto& t = s.theme;
    if (std::find(kTemplates.begin(), kTemplates.end(), t.template_name) == kTemplates.end()) {
        return invalid(kTemplateInvalid);
    }
    if ((t.mode != "dark" && t.mode != "light") ||
        (t.background != "subtle" && t.background != "solid" && t.background != "transparent")) {
        return invalid(kModeInvalid);
    }
    for (const std::string* c : {&t.accent_color, &t.secondary_color, &t.gray_color, &t.background_color,
                                 &t.title_color, &t.name_color, &t.rank_color, &t.amount_color}) {
        if (!is_hex_color(*c)) return invalid(kColorInvalid);
    }
    if (!font_ok(t.title_font_family) || !font_ok(t.row_font_family)) return invalid(kFontInvalid);
    if (!in_range(t.title_font_size_px, 12, 96) || !in_range(t.rank_font_size_px, 9, 48) ||
        !in_range(t.name_font_size_px, 9, 48) || !in_range(t.amount_font_size_px, 9, 48)) {
        return invalid(kSizeInvalid);
    }
    return ok_status();
}

std::string collapse_whitespace(std::string_view text) { return text::collapse_whitespace(text); }

std::string donor_key(std::string_view name) {
    std::string trimmed = text::trim_unicode(name);
    std::size_t at = 0;
    while (at < trimmed.size() && trimmed[at] == '@') ++at;
    return text::to_lower_full(text::collapse_whitespace(std::string_view(trimmed).substr(at)));
}

struct DonorTotals::Donors {
    struct Donor {
        std::string name;
        Decimal total;
        std::int64_t count = 0;
        std::set<std::string> sources;
        std::string latest;
        std::int64_t latest_recorded = 0;
    };
    std::unordered_map<std::string, Donor> by_key;
};

DonorTotals::DonorTotals() : donors_(std::make_unique<Donors>()) {}
DonorTotals::~DonorTotals() = default;
DonorTotals::DonorTotals(DonorTotals&&) noexcept = default;
DonorTotals& DonorTotals::operator=(DonorTotals&&) noexcept = default;

Status DonorTotals::add(const DonationRow& row) {
    KV_TRY(Decimal amount, parse_decimal(row.amount_vnd, "amount_vnd"));
    std::string key = donor_key(row.donor_name);
    std::string name = collapse_whitespace(row.donor_name);
    if (key.empty() || name.empty() || amount.is_negative() || amount.is_zero()) return ok_status();
    auto found = donors_->by_key.find(key);
    if (found == donors_->by_key.end()) {
        Donors::Donor d;
        d.name = std::move(name);
        d.total = amount;
        d.count = 1;
        d.sources.insert(row.source);
        d.latest = row.created_at;
        d.latest_recorded = row.recorded;
        donors_->by_key.emplace(std::move(key), std::move(d));
        return ok_status();
    }
    Donors::Donor& d = found->second;
    // The sum first: an overflowing total leaves the donor as it was.
    KV_TRY(Decimal total, d.total.add(amount));
    d.total = total;
    d.count += 1;
    d.sources.insert(row.source);
    // Equal pairs come only from rows without a recording order (a plain
    // list of rows): the later one in the list wins, as it always did.
    if (std::tie(row.created_at, row.recorded) >= std::tie(d.latest, d.latest_recorded)) {
        d.name = std::move(name);
        d.latest = row.created_at;
        d.latest_recorded = row.recorded;
    }
    return ok_status();
}

// Only the first `top_n` are sorted and written out: on a long session the
// board shows a few dozen of thousands of donors.
std::vector<LeaderboardEntry> DonorTotals::ranked(std::int64_t top_n) const {
    using Item = const std::pair<const std::string, Donors::Donor>*;
    std::vector<Item> items;
    items.reserve(donors_->by_key.size());
    for (const auto& item : donors_->by_key) items.push_back(&item);
    const auto before = [](Item a, Item b) {
        if (a->second.total != b->second.total) return a->second.total > b->second.total;
        if (a->second.count != b->second.count) return a->second.count > b->second.count;
        return a->first < b->first;
    };
    const std::size_t keep = std::min(items.size(), static_cast<std::size_t>(std::max<std::int64_t>(top_n, 0)));
    std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(keep), items.end(), before);
    std::vector<LeaderboardEntry> out;
    out.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        const auto& [key, d] = *items[i];
        LeaderboardEntry e;
        e.donor_key = key;
        e.donor_name = d.name;
        e.total_vnd = d.total.normalized().to_string();
        e.event_count = d.count;
        e.sources.assign(d.sources.begin(), d.sources.end());
        e.last_donation_at = d.latest;
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<LeaderboardEntry>> rank_donors(const std::vector<DonationRow>& rows, std::int64_t top_n) {
    DonorTotals totals;
    for (const auto& row : rows) KV_TRY_STATUS(totals.add(row));
    return totals.ranked(top_n);
}

}  // namespace korvanel::leaderboard
