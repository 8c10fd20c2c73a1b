// The credit expressions run on ICU's regular expressions: their \b, \s and
// classes follow Unicode, which an ASCII-only engine would not give for the
// Vietnamese markers.
#include <memory>
#include <mutex>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/fatal.h"
#include "core/text.h"
#include "donation_music/risk/risk.h"

namespace korvanel::donation_music::risk {

// Pairs a pattern with its lazily compiled form. Only the pointer to the pattern is kept, so the
// text must outlive the object; the string literals passed below do. The members are mutable
// because compiling happens behind a const interface.
class CreditExpression {
public:
    explicit CreditExpression(const char* pattern) : pattern_(pattern) {}

    const icu::RegexPattern& compiled() const {
        // Threads that arrive together wait for one compilation and then share the result.
        // RegexPattern is immutable, and finds_credit makes its own matcher for each call.
        std::call_once(once_, [this] {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parse_error{};
            // Flags are 0, so matching is case-sensitive and ^ means only the start of the text.
            // Hence the patterns are in lower case, rely on prepare_description, and write
            // (?:^|\n) where they mean the start of a line.
            compiled_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern_), 0, parse_error,
                                                       status));
            if (U_FAILURE(status) || !compiled_) fatal_error("a credit expression does not compile");
        });
        return *compiled_;
    }

private:
    const char* pattern_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<icu::RegexPattern> compiled_;
};

namespace {

// Defines an accessor around a function-local static, built on the first call and kept until the
// program ends. The uses stand outside the unnamed namespace, so the accessors have the external
// linkage risk.h declares.
#define KV_CREDIT_EXPRESSION(name, text)      \
    const CreditExpression& name() {          \
        static const CreditExpression e(text); \
        return e;                             \
    }

}  // namespace

// In each expression group 1 is the credited text, up to 256 characters of the same line, and
// finds_credit relies on that number. Phrases such as "cover by" count anywhere in a line, but a
// bare "cover:" only at its start, so "my cover: name" is no match.
KV_CREDIT_EXPRESSION(cover_credit_expression,
                     R"((?:\b(?:cover(?:ed)?[ \t]+by|cover[ \t]+(?:version[ \t]+of|recording[ \t]+(?:by|belongs[ \t]+to))|cover[ \t]+of)\b[ \t]*[:\-]?[ \t]*|(?:^|\n)[ \t]*cover[ \t]*[:\-][ \t]*|(?:bản cover|ban cover)[ \t]+(?:thuộc về|thuoc ve|của|cua|bởi|boi|[:\-])[ \t]*)([^\n]{1,256}))")
KV_CREDIT_EXPRESSION(remix_credit_expression,
                     R"((?:\b(?:remix[ \t]+of|remix(?:ed)?[ \t]+by)\b[ \t]*[:\-]?[ \t]*|(?:^|\n)[ \t]*remix[ \t]*[:\-][ \t]*)([^\n]{1,256}))")
KV_CREDIT_EXPRESSION(sample_credit_expression,
                     R"((?:\b(?:contains?[ \t]+(?:a[ \t]+)?samples?[ \t]+(?:from|of)|samples?[ \t]+(?:from|of)|sampled[ \t]+from)\b[ \t]*[:\-]?[ \t]*|(?:sử dụng|su dung)[ \t]+sample[ \t]+(?:của|cua|từ|tu)[ \t]*)([^\n]{1,256}))")
KV_CREDIT_EXPRESSION(licensed_music_expression,
                     R"((?:^|\n)[ \t]*(?:licensed to youtube by|(?:music|song|sound recording|recording)[ \t]+licensed[ \t]+(?:by|from))\b[ \t]*[:\-]?[ \t]*([^\n]{1,256}))")
KV_CREDIT_EXPRESSION(copyright_notice_expression,
                     R"((?:^|[\s;])[ \t]*(?:©|\(c\)|copyright)[ \t]*(?:19|20)[0-9]{2}\b(?:[ \t]*[-–/][ \t]*(?:19|20)[0-9]{2}\b)?[ \t]*[,.:\-]?[ \t]*([^\n]{1,256}))")
KV_CREDIT_EXPRESSION(phonogram_notice_expression,
                     R"((?:^|[\s;])[ \t]*(?:℗|\(p\))[ \t]*(?:19|20)[0-9]{2}\b(?:[ \t]*[-–/][ \t]*(?:19|20)[0-9]{2}\b)?[ \t]*[,.:\-]?[ \t]*([^\n]{1,256}))")
KV_CREDIT_EXPRESSION(provided_recording_expression,
                     R"((?:^|\n)[ \t]*provided to youtube by[ \t]+([^\n]{1,256}))")
KV_CREDIT_EXPRESSION(recording_copyright_expression,
                     R"((?:(?:mọi[ \t]+bản[ \t]+quyền|moi[ \t]+ban[ \t]+quyen)[ \t]+(?:thuộc[ \t]+về|thuoc[ \t]+ve)[ \t]+|\ball[ \t]+copyrights?[ \t]+(?:belong(?:s)?[ \t]+to|owned[ \t]+by)[ \t]+|\b(?:all[ \t]+)?(?:song|music|sound recording|recording)[ \t]+copyrights?[ \t]+(?:belongs?[ \t]+to|owned[ \t]+by|by|[:\-])[ \t]*|\bcopyright[ \t]+(?:of|for)[ \t]+(?:the[ \t]+|this[ \t]+)?(?:song|music|sound recording|recording)[ \t]+(?:belongs?[ \t]+to|owned[ \t]+by|[:\-])[ \t]*|\b(?:music|song|recording)[ \t]+copyright[ \t]+(?:owner|holder|credit)s?[ \t]*[:\-][ \t]*|(?:bản quyền|ban quyen)[ \t]+(?:(?:của|cua)[ \t]+)?(?:bài hát|bai hat|ca khúc|ca khuc|âm nhạc|am nhac|nhạc|nhac|bản thu âm|ban thu am|bản ghi âm|ban ghi am|bản cover|ban cover)[ \t]+(?:(?:này|nay)[ \t]+)?(?:thuộc về|thuoc ve|thuộc|thuoc|[:\-])[ \t]*)([^\n]{1,256}))")

#undef KV_CREDIT_EXPRESSION

std::u16string prepare_description(std::string_view utf8) {
    // Lowering works on the UTF-8 text, before the conversion to the UTF-16 that ICU matches on.
    const std::string lowered = text::to_lower_full(utf8);
    const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(lowered);
    std::u16string out;
    out.reserve(static_cast<std::size_t>(wide.length()));
    for (int32_t i = 0; i < wide.length(); ++i) {
        const char16_t c = wide.charAt(i);
        // These invisible characters would split a marker: "co", U+200B, "ver by" must read as
        // "cover by". All three are single UTF-16 units, so going unit by unit leaves surrogate
        // pairs intact.
        if (c == 0x200B || c == 0x2060 || c == 0xFEFF) continue;
        out.push_back(c);
    }
    return out;
}

// Tries the matches in turn until one holds a usable credit; a rejected match does not end the
// search. An ICU error gives false, the same as no match.
bool finds_credit(const CreditExpression& expression, std::u16string_view prepared) {
    // A read-only alias: the matcher never copies the description.
    const icu::UnicodeString input(false, prepared.data(), static_cast<int32_t>(prepared.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(expression.compiled().matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    while (matcher->find(status) && U_SUCCESS(status)) {
        icu::UnicodeString credit = matcher->group(1, status);
        if (U_FAILURE(status)) return false;
        // Unicode white space, as the readers of the description see blanks.
        int32_t begin = 0;
        int32_t end = credit.length();
        // Trimming moves by whole code points from both ends. For two blanks, "abc" and one blank,
        // begin stops at 2 and end at 5.
        while (begin < end && u_hasBinaryProperty(credit.char32At(begin), UCHAR_WHITE_SPACE)) {
            begin = credit.moveIndex32(begin, 1);
        }
        while (end > begin) {
            const int32_t prev = credit.moveIndex32(end, -1);
            if (!u_hasBinaryProperty(credit.char32At(prev), UCHAR_WHITE_SPACE)) break;
            end = prev;
        }
        // An alias into credit, not a copy, so credit must stay unchanged while trimmed is in use.
        const icu::UnicodeString trimmed = credit.tempSubStringBetween(begin, end);
        // Lower-case prefixes are enough because the text was lowered beforehand.
        if (trimmed.startsWith(icu::UnicodeString(u"http://")) || trimmed.startsWith(icu::UnicodeString(u"https://"))) continue;
        // Rejects leftovers without a letter. In "© 2019-2023" with nothing after it, the
        // expression gives up the year range and captures "2023", which names nobody.
        for (int32_t i = 0; i < trimmed.length(); i = trimmed.moveIndex32(i, 1)) {
            if (u_hasBinaryProperty(trimmed.char32At(i), UCHAR_ALPHABETIC)) return true;
        }
    }
    return false;
}

}  // namespace korvanel::donation_music::risk
