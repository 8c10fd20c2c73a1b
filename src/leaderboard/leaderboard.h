// The donor leaderboard and its scrolling ticker: the per-session settings
// document with its fixed Vietnamese messages, the donor key that groups
// the spellings of one name, and the ranking of a session's donations into
// the served record. Pure; the store reads the donations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::leaderboard {

inline constexpr std::string_view default_text_color = "#f6f8fb";
inline constexpr std::string_view default_accent_color = "#9cff57";

struct LeaderboardTheme {
    std::string template_name = "broadcast";
    std::string mode = "dark";
    std::string background = "subtle";
    std::string accent_color = "#9cff57";
    std::string secondary_color = "#63b3ff";
    std::string gray_color = "#71808f";
    std::string background_color = "#091116";
    bool show_card = true;
    std::string title_font_family = "Manrope";
    std::int64_t title_font_size_px = 30;
    std::string title_color = "#f6f8fb";
    bool title_bold = true;
    bool title_italic = false;
    bool title_underline = false;
    std::string row_font_family = "Manrope";
    std::string name_color{default_text_color};
    std::string rank_color{default_accent_color};
    std::string amount_color{default_accent_color};
    std::int64_t rank_font_size_px = 17;
    std::int64_t name_font_size_px = 18;
    std::int64_t amount_font_size_px = 16;
    friend bool operator==(const LeaderboardTheme&, const LeaderboardTheme&) = default;
};

struct LeaderboardTickerSettings {
    bool enabled = false;
    std::string title = "Leaderboard: ";
    std::string font_family = "Manrope";
    std::int64_t font_size_px = 20;
    std::string title_color = "#a5ff5a";
    std::string rank_color = "#ffd166";
    std::string name_color = "#f6f8fb";
    std::int64_t speed_px_per_second = 90;
    std::int64_t repeat_delay_seconds = 3;
    std::string position = "bottom";
    bool show_background = true;
    bool show_amounts = true;
    friend bool operator==(const LeaderboardTickerSettings&, const LeaderboardTickerSettings&) = default;
};

struct LeaderboardSettings {
    std::int64_t schema_version = 1;
    bool enabled = false;
    std::int64_t top_n = 10;
    std::string title = "LEADERBOARD";
    LeaderboardTheme theme;
    LeaderboardTickerSettings ticker;
    friend bool operator==(const LeaderboardSettings&, const LeaderboardSettings&) = default;
};

struct LeaderboardEntry {
    std::string donor_key;
    std::string donor_name;
    std::string total_vnd;
    std::int64_t event_count = 0;
    std::vector<std::string> sources;
    std::string last_donation_at;
};

struct Leaderboard {
    LeaderboardSettings settings;
    std::vector<LeaderboardEntry> entries;
};

LeaderboardSettings default_settings();

// Every key of the settings and of the theme is required except `ticker`
// and the four theme keys with their own default; every ticker key may be
// missing. Null, wrong types and integers with a fraction are unreadable.
Result<LeaderboardSettings> read_settings(const nlohmann::json& value);
Result<LeaderboardSettings> read_settings_text(std::string_view text);
std::string to_text(const LeaderboardSettings& settings);
// The flat served record: the settings' keys, then `entries`.
std::string to_text(const Leaderboard& board);
nlohmann::json to_json(const Leaderboard& board);

// Checks only (nothing is rewritten); the first failing check's message.
Status validate_settings(const LeaderboardSettings& settings);

// Words split at Unicode white space, joined by one blank.
std::string collapse_whitespace(std::string_view text);
// Trimmed, leading "@"s dropped, collapsed, fully lower-cased.
std::string donor_key(std::string_view name);

// One counted donation as the store reads it. `recorded` is the row's order
// of recording (its rowid): among donations of one donor with the same
// created_at, the one recorded last gives the name shown, so the result
// does not depend on the order in which the rows are read.
struct DonationRow {
    std::string donor_name;
    std::string source;
    std::string amount_vnd;
    std::string created_at;
    std::int64_t recorded = 0;
};

// The running totals of a session's counted donations, one accumulator per
// donor key (name shown, exact total, count, sources, latest donation).
// Adding a row is independent of the order of the rows added before it, so
// totals built from a full read and totals built once and then given each
// new donation are the same.
class DonorTotals {
public:
    DonorTotals();
    ~DonorTotals();
    DonorTotals(DonorTotals&&) noexcept;
    DonorTotals& operator=(DonorTotals&&) noexcept;

    // An amount that is not decimal text is the error, and nothing changes;
    // a row with an empty key or name, or an amount of 0 or less, is skipped.
    Status add(const DonationRow& row);
    // The first `top_n` donors, ranked by total, count, then key.
    std::vector<LeaderboardEntry> ranked(std::int64_t top_n) const;

private:
    struct Donors;
    std::unique_ptr<Donors> donors_;
};

// The first `top_n` donors, ranked by total, count, then key. An amount
// that is not decimal text fails the whole ranking.
Result<std::vector<LeaderboardEntry>> rank_donors(const std::vector<DonationRow>& rows, std::int64_t top_n);

// The served board: the settings with the first `top_n` of their donors.
Result<Leaderboard> rank_board(LeaderboardSettings settings, const std::vector<DonationRow>& rows);
Leaderboard rank_board(LeaderboardSettings settings, const DonorTotals& totals);

}  // namespace korvanel::leaderboard
