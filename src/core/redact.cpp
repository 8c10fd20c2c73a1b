/*
 * Rewrites a text so that credentials, URLs, e-mail addresses, profile paths and token-like runs
 * become fixed markers. Known secrets are scrubbed first, then the text is cut to length, then one
 * pass from left to right tries the matchers at each position. A matcher returns the length of
 * what it found, or 0, and the pass skips that many bytes. The order of the matchers matters,
 * since the first hit takes the whole stretch.
 */
#include "core/redact.h"
#include "core/known_secrets.h"
#include "core/text.h"

#include <cstddef>

namespace korvanel {

namespace {

// Runs shorter than this stay readable even if they look random: 23 characters pass, 24 are
// tested.
constexpr std::size_t kSecretRun = 24;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// This set also defines the word borders in redact(). Bytes of non-ASCII letters are outside it,
// so they end a word.
bool is_token_char(char c) { return is_alpha(c) || text::is_ascii_digit(c) || c == '-' || c == '_'; }
bool is_email_local(char c) { return is_alpha(c) || text::is_ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool is_domain_char(char c) { return is_alpha(c) || text::is_ascii_digit(c) || c == '.' || c == '-'; }

// Steps by the length that each lead byte announces, so valid UTF-8 is not split: "đ" is two bytes
// and counts as one. A sequence broken off at the end can push i past the text, hence the clamp on
// return.
std::string cut(std::string_view text, std::size_t max_code_points) {
    std::size_t points = 0;
    std::size_t i = 0;
    while (i < text.size() && points < max_code_points) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        i += len;
        ++points;
    }
    return std::string(text.substr(0, i < text.size() ? i : text.size()));
}

// Length of a URL starting at i ("letters://" then up to white space), or 0.
std::size_t url_at(std::string_view s, std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && (is_alpha(s[j]) || text::is_ascii_digit(s[j]) || s[j] == '+' || s[j] == '.' || s[j] == '-')) ++j;
    if (j == i || !is_alpha(s[i]) || s.substr(j, 3) != "://") return 0;
    j += 3;
    while (j < s.size() && !is_space(s[j]) && s[j] != '"' && s[j] != '\'') ++j;
    return j - i;
}

// Length of a profile path starting at i, or 0.
std::size_t profile_path_at(std::string_view s, std::size_t i) {
    // Folds only the text to lower case, so word has to be given in lower case. A word reaching
    // past the end does not match.
    auto lower_eq = [&](std::size_t at, std::string_view word) {
        if (at + word.size() > s.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            char c = s[at + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[k]) return false;
        }
        return true;
    };
    // Becomes the first byte after the users folder: 9 past the start for "C:\Users\", 6 for
    // "/home/", 7 for "/Users/". From there the match runs to the end of the line or a quote,
    // across spaces, because folder names may hold them; words after an unquoted path go with it.
    std::size_t j = 0;
    if (i + 3 < s.size() && is_alpha(s[i]) && s[i + 1] == ':' && (s[i + 2] == '\\' || s[i + 2] == '/') &&
        lower_eq(i + 3, "users") && i + 8 < s.size() && (s[i + 8] == '\\' || s[i + 8] == '/')) {
        j = i + 9;
    } else if (s[i] == '/' && (lower_eq(i + 1, "home/") || lower_eq(i + 1, "users/"))) {
        j = i + (lower_eq(i + 1, "home/") ? 6 : 7);
    } else {
        return 0;
    }
    while (j < s.size() && s[j] != '\n' && s[j] != '"' && s[j] != '\'') ++j;
    return j - i;
}

// Length of an e-mail address starting at i, or 0.
std::size_t email_at(std::string_view s, std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && is_email_local(s[j])) ++j;
    if (j == i || j >= s.size() || s[j] != '@') return 0;
    std::size_t k = j + 1;
    while (k < s.size() && is_domain_char(s[k])) ++k;
    while (k > j + 1 && (s[k - 1] == '.' || s[k - 1] == '-')) --k;
    std::string_view domain = s.substr(j + 1, k - j - 1);
    const auto dot = domain.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2) return 0;
    for (char c : domain.substr(dot + 1)) {
        if (!is_alpha(c)) return 0;
    }
    return k - i;
}

// Error codes are long snake_case words ("streamlabs_widget_producer_required")
// and must stay readable; a credential mixes letter cases or holds digits.
// A code may carry a number as a segment of its own ("widget_info_http_404");
// a token mixes digits into its letters.
bool is_error_code(std::string_view run) {
    // A single word without "_" gets no exemption and is judged by its characters.
    if (run.find('_') == std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= run.size()) {
        std::size_t end = run.find('_', start);
        if (end == std::string_view::npos) end = run.size();
        bool letters = false, digits = false;
        for (char c : run.substr(start, end - start)) {
            if (c >= 'a' && c <= 'z') letters = true;
            else if (text::is_ascii_digit(c)) digits = true;
            else return false;
        }
        // Judged per segment: "http_404" passes, "ab12_cd" does not. An empty segment, as in
        // "a__b", passes.
        if (letters && digits) return false;
        start = end + 1;
    }
    return true;
}

// A long run in one letter case without digits is not taken for a token.
bool looks_like_token(std::string_view run) {
    if (is_error_code(run)) return false;
    bool digit = false, upper = false, lower = false;
    for (char c : run) {
        digit = digit || text::is_ascii_digit(c);
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
    }
    return digit || (upper && lower);
}

}  // namespace

std::string redact(std::string_view input, std::size_t max_code_points) {
    // Scrubbing comes before the cut; the other way round, a secret lying across the limit would
    // lose its tail and no longer match.
    const std::string text = cut(known_secrets::scrub(input), max_code_points);
    const std::string_view s = text;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const bool word_start = i == 0 || !is_token_char(s[i - 1]);
        if (word_start) {
            if (std::size_t n = url_at(s, i)) {
                out += "[url]";
                i += n;
                continue;
            }
            if (std::size_t n = email_at(s, i)) {
                out += "[email]";
                i += n;
                continue;
            }
        }
        if (std::size_t n = profile_path_at(s, i); n != 0 && (i == 0 || !is_token_char(s[i - 1]))) {
            out += "[local-path]";
            i += n;
            continue;
        }
        if (word_start && is_token_char(s[i])) {
            std::size_t j = i;
            while (j < s.size() && is_token_char(s[j])) ++j;
            const bool word_end = j == s.size() || !is_token_char(s[j]);
            if (j - i >= kSecretRun && word_end && looks_like_token(s.substr(i, j - i))) {
                out += "[secret]";
            } else {
                out.append(s.substr(i, j - i));
            }
            // The run is passed as a whole, so its tail is not tested again as a word of its own.
            i = j;
            continue;
        }
        out += s[i++];
    }
    return out;
}

}  // namespace korvanel
