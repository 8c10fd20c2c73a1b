/*
 * Table tests for the text helpers: white space, case mapping, and UTF-8 checking, counting,
 * cutting and repair. Inputs are spelled as byte escapes, so the expected results do not depend on
 * the encoding of the source.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace korvanel::text {
namespace {

struct Case {
    const char* input;
    const char* expected;
};

TEST(Text, TrimsAndCollapsesUnicodeWhiteSpace) {
    // The first row is wrapped in U+00A0 and U+3000, which a trim that knows only ASCII blanks
    // would leave in place.
    constexpr Case trim[] = {{"\xC2\xA0 x \xE3\x80\x80", "x"}, {"\t a b \n", "a b"}, {"  ", ""}, {"", ""},
                             {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}};  // zero-width space is not White_Space
    for (const auto& c : trim) EXPECT_EQ(trim_unicode(c.input), c.expected) << c.input;
    constexpr Case collapse[] = {{" a \t b\n\nc ", "a b c"}, {"\xC2\xA0Gold\xE3\x80\x80 Member ", "Gold Member"},
                                 {"one", "one"}, {" \t ", ""}};
    for (const auto& c : collapse) EXPECT_EQ(collapse_whitespace(c.input), c.expected) << c.input;
}

TEST(Text, LowerCasesWithTheFullUnicodeMapping) {
    constexpr Case cases[] = {
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xC4\x90\xE1\xBB\x92NG", "\xC4\x91\xE1\xBB\x93ng"},                      // ĐỒNG -> đồng
        {"\xC4\xB0", "i\xCC\x87"},                                                 // İ -> i + dot above
        {"Gold MEMBER", "gold member"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.input), c.expected) << c.input;
    // One letter may grow into two: the sharp s becomes SS. The literal is split because the e
    // would otherwise be read as another digit of the hex escape.
    EXPECT_EQ(to_upper_full("stra\xC3\x9F" "e"), "STRASSE");
}

TEST(Text, AsciiLoweringLeavesEveryOtherByte) {
    constexpr Case cases[] = {
        {"YouTube.COM", "youtube.com"},
        {"\xC4\x90\xE1\xBB\x92NG", "\xC4\x90\xE1\xBB\x92ng"},  // ĐỒNG: only the ASCII letters move
        {"\xC4\xB0I", "\xC4\xB0i"},                              // İ is no ASCII letter
        {"@[`{ AZ az 09", "@[`{ az az 09"},                      // the bytes around A-Z stay
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.input), c.expected) << c.input;
    // As static assertions these also require ascii_iequals to be usable in constant expressions.
    static_assert(ascii_iequals("Content-Type", "content-TYPE"));
    // A common prefix is not enough; the lengths must match too.
    static_assert(!ascii_iequals("host", "hosts"));
    EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ outside ASCII
}

TEST(Text, ValidatesAndCountsUtf8) {
    struct Validity {
        std::string_view text;
        bool valid;
    };
    // The refused rows are a lead byte with no continuation, the surrogate U+D800, an overlong
    // slash and U+110000, one past the last code point. The last row passes an explicit length,
    // since a plain literal would end at the NUL.
    const Validity cases[] = {{"\xC3\xA9", true},       {"\xF0\x9F\x98\x80", true}, {"\xC3", false},
                              {"\xED\xA0\x80", false},  {"\xC0\xAF", false},        {"\xF4\x90\x80\x80", false},
                              {std::string_view("a\0b", 3), true}};
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    // Seven bytes make three code points: one byte, then two, then four.
    EXPECT_EQ(code_point_count("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(truncate_code_points("a\xC3\xA9\xF0\x9F\x98\x80" "b", 3), "a\xC3\xA9\xF0\x9F\x98\x80");
    // A limit beyond the end returns the whole text.
    EXPECT_EQ(truncate_code_points("ab", 5), "ab");
    struct Lossy {
        std::string_view bytes;
        std::string_view text;
    };
    // Each maximal ill-formed part is one U+FFFD; valid text passes unchanged.
    const Lossy lossy[] = {{"\xC3\xA9", "\xC3\xA9"},
                           {"a\xFF\xFE" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
                           {"\xF0\x9F\x98" "x", "\xEF\xBF\xBD" "x"},
                           {"\xC3", "\xEF\xBF\xBD"}};
    // The three bytes F0 9F 98 begin one valid sequence and so give one replacement, while FF and
    // FE can begin nothing and give one each.
    for (const auto& c : lossy) EXPECT_EQ(to_utf8_lossy(c.bytes), c.text) << c.bytes;
    EXPECT_TRUE(is_unicode_whitespace(U'\u3000'));
    EXPECT_FALSE(is_unicode_whitespace(U'x'));
}

}  // namespace
}  // namespace korvanel::text
