// Unicode-aware text helpers (ICU underneath). All take and give UTF-8.
// Inputs that are not valid UTF-8 are not refused here: invalid bytes count as
// one non-space character each and pass through unchanged, except in
// to_lower_full, which turns them into U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanel::text {

// ASCII digits only: no byte of a UTF-8 text, and no digit of another script,
// is taken for one.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Every byte an ASCII digit; true for an empty text.
constexpr bool all_ascii_digits(std::string_view s) {
    for (char c : s) {
        if (!is_ascii_digit(c)) return false;
    }
    return true;
}

// ASCII letters lowered and every other byte, UTF-8 sequences included,
// kept: for protocol words, codes, host names and file extensions, where a
// full Unicode mapping (to_lower_full) could turn another letter into one
// of them.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal once both are lowered by ascii_lower: header names, schemes, words
// of a protocol.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view text);
// The text with every ill-formed sequence (each maximal invalid part, as
// ICU and the WHATWG decoder see it) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property (tab, line feed, blank, U+00A0, U+3000, ...).
bool is_unicode_whitespace(char32_t code_point);

// Drops leading and trailing Unicode white space.
std::string trim_unicode(std::string_view text);
// Splits at every run of Unicode white space into words and joins the words
// with one blank (so the ends are trimmed too).
std::string collapse_whitespace(std::string_view text);
// Full Unicode lower-case mapping in the root locale (final sigma included:
// "ΟΔΟΣ" -> "οδος" ends in "ς").
std::string to_lower_full(std::string_view text);
// Full upper-case mapping in the root locale ("ß" -> "SS").
std::string to_upper_full(std::string_view text);

// A C0 or C1 control character (U+0000..U+001F, U+007F..U+009F) among the
// code points; bytes that are not UTF-8 are read as one code point each.
bool has_control_character(std::string_view text);

// Code points in the text (an invalid byte counts as one).
std::size_t code_point_count(std::string_view text);
// The first `max_code_points` code points, never cutting one in half.
std::string truncate_code_points(std::string_view text, std::size_t max_code_points);
// The length of the longest prefix of at most `max_bytes` bytes that ends
// between two code points: where a text bounded in bytes may be cut.
std::size_t prefix_within_bytes(std::string_view text, std::size_t max_bytes);

// A value of an application/x-www-form-urlencoded body or query: ASCII
// letters, digits and -._* as they are, a space as "+", every other byte as
// %XX.
std::string form_encode(std::string_view value);

}  // namespace korvanel::text
