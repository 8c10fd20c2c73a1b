// The leaderboard settings document's tables: every key of its records in
// the order they are written, with bounds, allowed words and the sentence
// each is refused with. The reader, the writer and the validator walk them,
// and the leaderboard editor's copy is generated from them.
#pragma once

#include <array>
#include <string_view>

#include "core/document_table.h"
#include "leaderboard/leaderboard.h"

namespace korvanel::leaderboard::tables {

using document::Field;
using document::Kind;
using document::Length;
using document::Shape;

// The count is written by hand: a word too many fails the build, but a count left too high
// compiles and adds empty words to the allowed list.
inline constexpr std::array<std::string_view, 24> kTemplates = {
    "broadcast", "townhouse", "barn",     "storefront",    "metro",   "modern", "arcade", "royal",
    "scoreboard", "newspaper", "glass",   "cyber",         "festival", "racing", "constellation", "minimal",
    "kawaii",    "manga",     "winxp",    "magical",       "bento",   "vhs",    "mecha",  "shrine"};
inline constexpr std::array<std::string_view, 2> kModes = {"dark", "light"};
inline constexpr std::array<std::string_view, 3> kBackgrounds = {"subtle", "solid", "transparent"};
inline constexpr std::array<std::string_view, 2> kPositions = {"top", "bottom"};

// A code, not a sentence. The theme and ticker records of kSettings carry it without a message,
// and code_of cannot look it up because kRefusals has no entry for it.
inline constexpr std::string_view kInvalid = "leaderboard_settings_invalid";
// The one sentence shared by the ticker keys that carry a message, so a refusal does not tell
// which of them was wrong.
inline constexpr std::string_view kTickerInvalid =
    "Thiết lập ticker không hợp lệ: kiểm tra cỡ chữ, màu, tốc độ và thời gian nghỉ";
inline constexpr std::string_view kSchemaInvalid = "Leaderboard schemaVersion không được hỗ trợ";
// The numbers and the en dash are matched against topN's bounds by the static_assert at the end,
// so change both together.
inline constexpr std::string_view kTopNInvalid = "Top N phải nằm trong khoảng 3–30";
inline constexpr std::string_view kTitleInvalid = "Tiêu đề Leaderboard phải có 1–80 ký tự";
inline constexpr std::string_view kTemplateInvalid = "Template Leaderboard không hợp lệ";
// Shared by the theme's mode and background keys.
inline constexpr std::string_view kModeInvalid = "Light/Dark hoặc độ phủ Leaderboard không hợp lệ";
inline constexpr std::string_view kColorInvalid = "Màu Leaderboard phải có dạng #RRGGBB";
inline constexpr std::string_view kFontInvalid = "Font Leaderboard không hợp lệ";
inline constexpr std::string_view kSizeInvalid = "Cỡ chữ Leaderboard không hợp lệ";

// Every sentence of the document under its own code, which the route's
// answer gives as its reason: the page words the refusal by that code.
inline constexpr document::Refusal kRefusals[] = {
    {"leaderboard_ticker_invalid", kTickerInvalid},     {"leaderboard_schema_unsupported", kSchemaInvalid},
    {"leaderboard_top_n_invalid", kTopNInvalid},        {"leaderboard_title_invalid", kTitleInvalid},
    {"leaderboard_template_invalid", kTemplateInvalid}, {"leaderboard_mode_invalid", kModeInvalid},
    {"leaderboard_color_invalid", kColorInvalid},       {"leaderboard_font_invalid", kFontInvalid},
    {"leaderboard_size_invalid", kSizeInvalid},
};

// The code of a sentence of the table; a sentence it does not hold fails the build.
constexpr std::string_view code_of(std::string_view sentence) {
    // Compares the text, not the address. If two entries held the same sentence, the first one's
    // code would be given for both.
    for (const auto& refusal : kRefusals)
        if (refusal.sentence == sentence) return refusal.code;
    // Reaching a throw while a constant is being evaluated is a compile error, which is how a
    // table entry with an unlisted sentence stops the build. A call made at run time would throw
    // instead.
    throw "no such refusal";
}

// The refusals in the order they are checked: the ticker first, then the
// settings, then the theme.
inline constexpr std::array<std::string_view, 1> kTickerOrder = {kTickerInvalid};
// Follows the order of the keys in kSettings. The booleans and the two records have no sentence
// and so no place here.
inline constexpr std::array<std::string_view, 3> kSettingsOrder = {kSchemaInvalid, kTopNInvalid, kTitleInvalid};
// This is an order of sentences, not of keys. In kTheme titleFontSizePx stands before titleColor,
// but a theme with a size of 100 and a bad titleColor meets the colour sentence first, because
// colour comes before size here.
inline constexpr std::array<std::string_view, 5> kThemeOrder = {kTemplateInvalid, kModeInvalid, kColorInvalid,
                                                                kFontInvalid, kSizeInvalid};

// A font name: not blank, at most 160 bytes as given.
template <class R>
constexpr Field<R> font(std::string_view key, std::string R::*member, std::string_view message) {
    // The minimum of 0 leaves the empty name to the not_blank shape. The key is required in every
    // field built here, which is why the ticker's optional fontFamily is written out by hand.
    return {.key = key, .kind = Kind::text, .member = member, .code = code_of(message), .message = message, .min = 0,
            .max = 160, .shape = Shape::not_blank, .required = true};
}
// A colour key. Whether it may be missing is left to the caller, since the ticker's colours and
// three of the theme's are optional while the other theme colours are required.
template <class R>
constexpr Field<R> color(std::string_view key, std::string R::*member, std::string_view message, bool required) {
    // Both bounds are 7 because "#1A2B3C" is one sign and six digits. The length alone would let
    // "1A2B3C4" through, and the hex_color shape is what refuses it.
    return {.key = key, .kind = Kind::text, .member = member, .code = code_of(message), .message = message, .min = 7,
            .max = 7, .shape = Shape::hex_color, .required = required};
}
// A required whole number of pixels. The ticker's fontSizePx may be missing, so it is not built
// with this.
template <class R>
constexpr Field<R> size(std::string_view key, std::int64_t R::*member, std::string_view message, double min,
                        double max) {
    return {.key = key, .kind = Kind::integer, .member = member, .code = code_of(message), .message = message,
            .min = min, .max = max, .required = true};
}

using T = LeaderboardTheme;
// Four keys may be missing: titleUnderline, nameColor, rankColor and amountColor. The others are
// required, so a new key marked required would refuse documents that were written without it.
// Booleans have no bounds or words to break and carry no sentence. The count must match the list,
// as a higher one would add a field with an empty key.
inline constexpr std::array<Field<T>, 21> kTheme = {{
    {.key = "template", .kind = Kind::word, .member = &T::template_name, .code = code_of(kTemplateInvalid),
     .message = kTemplateInvalid, .words = kTemplates, .required = true},
    {.key = "mode", .kind = Kind::word, .member = &T::mode, .code = code_of(kModeInvalid), .message = kModeInvalid,
     .words = kModes, .required = true},
    {.key = "background", .kind = Kind::word, .member = &T::background, .code = code_of(kModeInvalid),
     .message = kModeInvalid, .words = kBackgrounds, .required = true},
    color<T>("accentColor", &T::accent_color, kColorInvalid, true),
    color<T>("secondaryColor", &T::secondary_color, kColorInvalid, true),
    color<T>("grayColor", &T::gray_color, kColorInvalid, true),
    color<T>("backgroundColor", &T::background_color, kColorInvalid, true),
    {.key = "showCard", .kind = Kind::boolean, .member = &T::show_card, .required = true},
    font<T>("titleFontFamily", &T::title_font_family, kFontInvalid),
    size<T>("titleFontSizePx", &T::title_font_size_px, kSizeInvalid, 12, 96),
    color<T>("titleColor", &T::title_color, kColorInvalid, true),
    {.key = "titleBold", .kind = Kind::boolean, .member = &T::title_bold, .required = true},
    {.key = "titleItalic", .kind = Kind::boolean, .member = &T::title_italic, .required = true},
    {.key = "titleUnderline", .kind = Kind::boolean, .member = &T::title_underline},
    font<T>("rowFontFamily", &T::row_font_family, kFontInvalid),
    color<T>("nameColor", &T::name_color, kColorInvalid, false),
    color<T>("rankColor", &T::rank_color, kColorInvalid, false),
    color<T>("amountColor", &T::amount_color, kColorInvalid, false),
    size<T>("rankFontSizePx", &T::rank_font_size_px, kSizeInvalid, 9, 48),
    size<T>("nameFontSizePx", &T::name_font_size_px, kSizeInvalid, 9, 48),
    size<T>("amountFontSizePx", &T::amount_font_size_px, kSizeInvalid, 9, 48),
}};

// Every ticker key may be missing.
using K = LeaderboardTickerSettings;
// The title may be empty here, unlike the settings title, and its limit of 80 counts code points:
// a letter such as "ế" stored as one code point takes three bytes in UTF-8 but counts once. The
// font name has no length unit given, so it keeps the default one. All entries with a sentence use
// the ticker's, including the colours, so kTickerOrder needs a single entry.
inline constexpr std::array<Field<K>, 12> kTicker = {{
    {.key = "enabled", .kind = Kind::boolean, .member = &K::enabled},
    {.key = "title", .kind = Kind::text, .member = &K::title, .code = code_of(kTickerInvalid), .message = kTickerInvalid,
     .min = 0, .max = 80, .length = Length::code_points},
    {.key = "fontFamily", .kind = Kind::text, .member = &K::font_family, .code = code_of(kTickerInvalid),
     .message = kTickerInvalid, .min = 0, .max = 160, .shape = Shape::not_blank},
    {.key = "fontSizePx", .kind = Kind::integer, .member = &K::font_size_px, .code = code_of(kTickerInvalid),
     .message = kTickerInvalid, .min = 12, .max = 96},
    color<K>("titleColor", &K::title_color, kTickerInvalid, false),
    color<K>("rankColor", &K::rank_color, kTickerInvalid, false),
    color<K>("nameColor", &K::name_color, kTickerInvalid, false),
    {.key = "speedPxPerSecond", .kind = Kind::integer, .member = &K::speed_px_per_second, .code = code_of(kTickerInvalid),
     .message = kTickerInvalid, .min = 20, .max = 400},
    {.key = "repeatDelaySeconds", .kind = Kind::integer, .member = &K::repeat_delay_seconds, .code = code_of(kTickerInvalid),
     .message = kTickerInvalid, .min = 0, .max = 60},
    {.key = "position", .kind = Kind::word, .member = &K::position, .code = code_of(kTickerInvalid), .message = kTickerInvalid,
     .words = kPositions},
    {.key = "showBackground", .kind = Kind::boolean, .member = &K::show_background},
    {.key = "showAmounts", .kind = Kind::boolean, .member = &K::show_amounts},
}};

using S = LeaderboardSettings;
// The two records name no member and no sentence, just the general code; their own keys are
// described by kTheme and kTicker. The ticker may be missing, the theme may not. schemaVersion has
// 1 as both bounds, so 1 is the one version accepted. The title needs its shape as well as its
// minimum: three spaces satisfy the minimum of 1 but are blank.
inline constexpr std::array<Field<S>, 6> kSettings = {{
    {.key = "schemaVersion", .kind = Kind::integer, .member = &S::schema_version, .code = code_of(kSchemaInvalid),
     .message = kSchemaInvalid, .min = 1, .max = 1, .required = true},
    {.key = "enabled", .kind = Kind::boolean, .member = &S::enabled, .required = true},
    {.key = "topN", .kind = Kind::integer, .member = &S::top_n, .code = code_of(kTopNInvalid), .message = kTopNInvalid,
     .min = 3, .max = 30, .required = true},
    {.key = "title", .kind = Kind::text, .member = &S::title, .code = code_of(kTitleInvalid), .message = kTitleInvalid,
     .min = 1, .max = 80, .length = Length::code_points, .shape = Shape::not_blank, .required = true},
    {.key = "theme", .kind = Kind::record, .code = kInvalid, .required = true},
    {.key = "ticker", .kind = Kind::record, .code = kInvalid},
}};

// The two sentences that name their field's bounds keep the words the page
// matches them by; a bound changed without its sentence fails the build.
static_assert(document::names(kTopNInvalid, document::field<S>(kSettings, "topN").min, "–",
                              document::field<S>(kSettings, "topN").max));
// For example, raising the title's max to 100 while the sentence still says "1–80" stops the build
// here. The size sentence names no numbers, so the size bounds can change without such a check.
static_assert(document::names(kTitleInvalid, document::field<S>(kSettings, "title").min, "–",
                              document::field<S>(kSettings, "title").max));

}  // namespace korvanel::leaderboard::tables
