/*
 * Walks UTF-8 text one step at a time and builds trimming, counting, cutting and validity checks
 * on that walk; step_at decodes one code point and gives the index where the next starts, which
 * the loops take as their new position. Case mapping goes another way, through an ICU UTF-16
 * string and back, and form encoding works on plain bytes. ICU counts in int32_t, so texts must
 * stay below 2 GiB. There is no shared state, so calls are independent of each other.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace korvanel::text {

namespace {

// One decoded step: the code point (negative for an invalid byte) and where
// the next one starts.
struct Step {
    UChar32 cp;
    std::size_t next;
};

// Needs i < s.size(). U8_NEXT can move past several bytes of a broken sequence at once, so its
// position is dropped on an error and the step is one byte: E2 82 41 gives two invalid steps, then
// 'A'.
Step step_at(std::string_view s, std::size_t i) {
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    if (c < 0) return {c, i + 1};  // an invalid byte counts alone
    return {c, static_cast<std::size_t>(pos)};
}

bool is_space_step(const Step& s) { return s.cp >= 0 && u_hasBinaryProperty(s.cp, UCHAR_WHITE_SPACE); }

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Step s = step_at(text, i);
        if (s.cp < 0) return false;
        i = s.next;
    }
    return true;
}

// Uses U8_NEXT's own position instead of step_at, so a cut sequence such as E2 82 becomes one
// U+FFFD, not two.
std::string to_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto size = static_cast<int32_t>(bytes.size());
    int32_t pos = 0;
    while (pos < size) {
        const int32_t start = pos;
        UChar32 c;
        U8_NEXT(data, pos, size, c);
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
    }
    return out;
}

bool is_unicode_whitespace(char32_t code_point) {
    return code_point <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

std::string trim_unicode(std::string_view text) {
    // begin == text.size() means that no non-space has been seen yet. A blank text keeps begin at
    // its size and end at 0, which the test after the loop turns into an empty result.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        Step s = step_at(text, i);
        if (!is_space_step(s)) {
            if (begin == text.size()) begin = i;
            end = s.next;
        }
        i = s.next;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        Step s = step_at(text, i);
        if (is_space_step(s)) {
            // A blank is owed only once a word has been written, and is paid before the next word,
            // so neither end gets one.
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(text.substr(i, s.next - i));
        }
        i = s.next;
    }
    return out;
}

namespace {

template <typename Map>
std::string mapped(std::string_view text, Map map) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    map(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
    return mapped(text, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string to_upper_full(std::string_view text) {
    return mapped(text, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i = step_at(text, i).next) ++n;
    return n;
}

std::string truncate_code_points(std::string_view text, std::size_t max_code_points) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_code_points && i < text.size(); ++n) i = step_at(text, i).next;
    return std::string(text.substr(0, i));
}

std::size_t prefix_within_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    std::size_t end = 0;
    // "aé" with max_bytes 2: 'a' ends at 1 and fits, 'é' ends at 3 and does not, so the cut is at
    // 1.
    for (std::size_t next = 0; end < text.size() && (next = step_at(text, end).next) <= max_bytes;) end = next;
    return end;
}

std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t cp = b;
        std::size_t len = 1;
        if (b >= 0xC0 && b < 0xE0 && i + 1 < s.size()) {
            // U+0085 is C2 85: (2 << 6) | 5 gives 0x85, a C1 control. Byte tests alone would take
            // an 85 inside another character for one.
            cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
            len = 2;
        } else if (b >= 0xE0) {
            len = b < 0xF0 ? 3 : 4;  // never a control character
            cp = 0x800;
        }
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
        i += len;
    }
    return false;
}

}  // namespace korvanel::text
