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
#include "core/document_table_json.h"
#include "core/json.h"
#include "core/text.h"
#include "leaderboard/leaderboard.h"
#include "leaderboard/leaderboard_table.h"

namespace korvanel::leaderboard {

namespace {

using tables::kSettings;
using tables::kTheme;
using tables::kTicker;

// Reads, writes and checks the leaderboard settings, and ranks donors from donation rows. The
// settings side walks field tables, with callbacks for the nested theme and ticker. On the ranking
// side, DonorTotals::add groups rows under donor_key and keeps a running total for each donor, and
// ranked turns those totals into sorted entries. rank_board joins the entries with the settings,
// either from a list of rows or from totals already built, and the result is then written as one
// flat record.
Result<LeaderboardTheme> read_theme(JsonReader& r) {
    LeaderboardTheme t;
    KV_TRY_STATUS(document::read_fields<LeaderboardTheme>(r, kTheme, t, [](const auto&) { return ok_status(); }));
    KV_TRY_STATUS(r.finish());
    return t;
}

// Starts from the struct's defaults, so a ticker key that is missing keeps its default value.
Result<LeaderboardTickerSettings> read_ticker(JsonReader& r) {
    LeaderboardTickerSettings t;
    KV_TRY_STATUS(
        document::read_fields<LeaderboardTickerSettings>(r, kTicker, t, [](const auto&) { return ok_status(); }));
    KV_TRY_STATUS(r.finish());
    return t;
}

// The callback is reached for the nested records. "theme" is tested by key and the other one is
// taken as the ticker, so a further nested record needs its own branch.
OrderedJson ordered(const LeaderboardSettings& s) {
    return document::write_fields<LeaderboardSettings>(kSettings, s, [&](const auto& f) {
        if (f.key == "theme")
            return document::write_fields<LeaderboardTheme>(kTheme, s.theme, [](const auto&) { return OrderedJson(); });
        return document::write_fields<LeaderboardTickerSettings>(kTicker, s.ticker,
                                                                 [](const auto&) { return OrderedJson(); });
    });
}

// Appends `entries` to the settings object itself, so the settings' keys are not nested under a
// key of their own.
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
    KV_TRY_STATUS(document::read_fields<LeaderboardSettings>(r, kSettings, s, [&](const auto& f) -> Status {
        // The theme must be present, while a missing ticker leaves the defaults in s.ticker.
        if (f.key == "theme") {
            KV_TRY(auto tr, r.required_record(f.key, "struct LeaderboardTheme"));
            KV_TRY(s.theme, read_theme(tr));
            return ok_status();
        }
        KV_TRY(auto kr, r.optional_record(f.key, "struct LeaderboardTickerSettings"));
        if (kr) {
            KV_TRY(s.ticker, read_ticker(*kr));
        }
        return ok_status();
    }));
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

// The order of the three checks decides which message is returned: when both the ticker and the
// theme are wrong, the ticker's message wins.
Status validate_settings(const LeaderboardSettings& s) {
    KV_TRY_STATUS(document::check_fields<LeaderboardTickerSettings>(kTicker, tables::kTickerOrder, s.ticker));
    KV_TRY_STATUS(document::check_fields<LeaderboardSettings>(kSettings, tables::kSettingsOrder, s));
    return document::check_fields<LeaderboardTheme>(kTheme, tables::kThemeOrder, s.theme);
}

// The parameter hides nothing here, because a name before "::" is looked up only among namespaces
// and types.
std::string collapse_whitespace(std::string_view text) { return text::collapse_whitespace(text); }

// "  @@Minh   Anh " gives "minh anh". Trimming comes first so that the "@"s stand at the start,
// and collapsing comes after they are dropped, so "@ Minh" leaves no leading blank. A name of only
// "@"s gives an empty key.
std::string donor_key(std::string_view name) {
    std::string trimmed = text::trim_unicode(name);
    std::size_t at = 0;
    while (at < trimmed.size() && trimmed[at] == '@') ++at;
    return text::to_lower_full(text::collapse_whitespace(std::string_view(trimmed).substr(at)));
}

// Defined here so that the header needs only the forward declaration and no Decimal. The set of
// sources drops repeats and keeps them sorted.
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
// The destructor and the moves are defaulted here, where Donors is complete, because unique_ptr
// must be able to delete it. A moved-from object holds a null pointer and must be assigned again
// before add or ranked is called.
DonorTotals::~DonorTotals() = default;
DonorTotals::DonorTotals(DonorTotals&&) noexcept = default;
DonorTotals& DonorTotals::operator=(DonorTotals&&) noexcept = default;

Status DonorTotals::add(const DonationRow& row) {
    // Parsed before the skip test, so an unreadable amount is an error even when the row's name is
    // empty.
    KV_TRY(Decimal amount, parse_decimal(row.amount_vnd, "amount_vnd"));
    std::string key = donor_key(row.donor_name);
    std::string name = collapse_whitespace(row.donor_name);
    // Key and name are tested separately: "@@" is a name that is not empty, yet its key is.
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
        // The name moves together with the latest donation. If "Minh" gave at 10:00 and "@MINH" at
        // 10:05, both count under "minh" and "@MINH" is shown, whichever row is added first.
        // created_at is compared as text, so its format must sort in time order.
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
    // Pointers to the map's entries spare copying each donor just to sort. They stay valid because
    // the map is not changed during this call.
    std::vector<Item> items;
    items.reserve(donors_->by_key.size());
    for (const auto& item : donors_->by_key) items.push_back(&item);
    // Larger total first, then more donations, then the smaller key. Keys are unique, so no two
    // donors tie and the hash map's iteration order cannot show in the result.
    const auto before = [](Item a, Item b) {
        if (a->second.total != b->second.total) return a->second.total > b->second.total;
        if (a->second.count != b->second.count) return a->second.count > b->second.count;
        return a->first < b->first;
    };
    // A negative top_n becomes 0 before the cast, which would otherwise turn it into a huge count.
    // The other bound keeps the sort's middle inside the list: a top_n of 10 with 4 donors keeps
    // 4.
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
        // Copied from the set, so the sources come out sorted and without repeats.
        e.sources.assign(d.sources.begin(), d.sources.end());
        e.last_donation_at = d.latest;
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<LeaderboardEntry>> rank_donors(const std::vector<DonationRow>& rows, std::int64_t top_n) {
    DonorTotals totals;
    // The first unreadable amount or overflowing sum ends the ranking, and the partial totals are
    // discarded with the local object.
    for (const auto& row : rows) KV_TRY_STATUS(totals.add(row));
    return totals.ranked(top_n);
}

Result<Leaderboard> rank_board(LeaderboardSettings settings, const std::vector<DonationRow>& rows) {
    Leaderboard board;
    // Ranks with settings.top_n before the settings are moved into the board.
    KV_TRY(board.entries, rank_donors(rows, settings.top_n));
    board.settings = std::move(settings);
    return board;
}

// Returns a plain board because the amounts were already parsed when the rows were added. The
// totals are only read, so the same object can take more donations and be ranked again.
Leaderboard rank_board(LeaderboardSettings settings, const DonorTotals& totals) {
    Leaderboard board;
    board.entries = totals.ranked(settings.top_n);
    board.settings = std::move(settings);
    return board;
}

}  // namespace korvanel::leaderboard
