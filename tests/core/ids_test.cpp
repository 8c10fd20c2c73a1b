/*
 * Pins the exact text forms of identifiers and byte encodings, mostly through tables of text and
 * expected verdict. Generated identifiers are checked for shape and for repeats, and the three
 * UUID checks differ in how many spellings they take. The encoders are tested in both directions,
 * and the decoders must refuse a text that is not the one proper spelling of its bytes.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace korvanel {
namespace {

TEST(Ids, UuidsAreRandomVersionFourInLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
        // Index 14 is the first digit of the third group and holds the version. Index 19 opens the
        // fourth group, whose two top bits are fixed at 10, which leaves only 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        seen.insert(id);
    }
    // The set drops repeats, so a size of 200 means that no two of the generated values were
    // equal.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(random_bytes(32)->size(), 32u);
}

TEST(Ids, UuidTextIsCheckedForItsHyphenatedForm) {
    struct Case {
        const char* text;
        bool canonical;
        bool hyphenated;
    };
    // Several refused rows are 36 characters long, such as the one with its first hyphen moved to
    // the end and the one in braces. They fail on where the characters stand, not on length.
    constexpr Case cases[] = {
        {"3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c", true, true},
        {"3F2B8C1E-9A4D-4E7B-8C21-0D5E6F7A8B9C", false, true},
        {"3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9", false, false},
        {"3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c0", false, false},
        {"3f2b8c1e9a4d-4e7b-8c21-0d5e6f7a8b9c-", false, false},
        {"3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9g", false, false},
        {"{3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b}", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_canonical_uuid(c.text), c.canonical) << c.text;
        EXPECT_EQ(is_hyphenated_uuid(c.text), c.hyphenated) << c.text;
    }
    EXPECT_TRUE(is_canonical_uuid(new_uuid_v4()));
}

TEST(Ids, UuidTextIsReadInEveryFormAndNoOther) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // Braces and the urn prefix are accepted only around the hyphenated form and never together.
    // The bare 32 digits must stand alone.
    constexpr Case cases[] = {
        {"3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c", true},
        {"3F2B8C1E-9A4D-4E7B-8C21-0D5E6F7A8B9C", true},
        {"3f2b8c1e9a4d4e7b8c210d5e6f7a8b9c", true},
        {"3F2B8C1E9A4D4E7B8C210D5E6F7A8B9C", true},
        {"{3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c}", true},
        {"urn:uuid:3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c", true},
        {"URN:UUID:3F2B8C1E-9A4D-4E7B-8C21-0D5E6F7A8B9C", true},
        {"3f2b8c1e9a4d4e7b8c210d5e6f7a8b9g", false},
        {"3f2b8c1e9a4d4e7b8c210d5e6f7a8b9", false},
        {"{3f2b8c1e9a4d4e7b8c210d5e6f7a8b9c}", false},
        {"{3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c", false},
        {"(3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c)", false},
        {"urn:uuid:{3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c}", false},
        {"urn:uuid:3f2b8c1e9a4d4e7b8c210d5e6f7a8b9c", false},
        {"uuid:3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c", false},
        {" 3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c", false},
        {"3f2b8c1e-9a4d4e7b-8c21-0d5e6f7a8b9c-", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.accepted) << c.text;
}

TEST(Ids, YoutubeVideoIdIsElevenUrlSafeCharacters) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // The row ending in \xc3\xa9 has nine letters and digits plus two bytes, so it is eleven bytes
    // long and is refused for its characters alone.
    constexpr Case cases[] = {
        {"dQw4w9WgXcQ", true}, {"a-b_c-d_e-f", true}, {"AZaz09-_AZa", true}, {"dQw4w9WgXc", false},
        {"dQw4w9WgXcQQ", false}, {"dQw4w9WgXc=", false}, {"dQw4w9WgXc+", false}, {"dQw4w9WgXc/", false},
        {"dQw4w9WgXc ", false}, {"dQw4w9WgX\xc3\xa9", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_youtube_video_id(c.text), c.accepted) << c.text;
}

TEST(Ids, HexRoundTripsAndRefusesBadText) {
    // The length is passed because the first byte is zero; without it the string would end there
    // and be empty.
    EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(*hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
    for (const char* bad : {"abc", "zz", "0g", " 00", "0x00"}) {
        EXPECT_EQ(hex_decode(bad).error().code(), "hex_invalid") << bad;
    }
}

struct Codec {
    const char* bytes;
    const char* url;
    const char* standard;
};

TEST(Ids, Base64FormsEncodeAsRfc4648) {
    // The bytes ff fe split into the six-bit values 63, 63 and 56. Value 63 is a slash in the
    // standard alphabet and an underscore in the URL one, and 56 is the digit 4 in both.
    constexpr Codec cases[] = {{"", "", ""},           {"f", "Zg", "Zg=="},     {"fo", "Zm8", "Zm8="},
                               {"foo", "Zm9v", "Zm9v"}, {"\xff\xfe", "__4", "//4="}, {"foob", "Zm9vYg", "Zm9vYg=="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(*base64url_decode(c.url), c.bytes);
        EXPECT_EQ(*base64_decode(c.standard), c.bytes);
    }
}

TEST(Ids, Base64DecodersAreStrict) {
    // Padding, foreign alphabets, white space, impossible lengths and
    // non-zero unused bits would give one byte string several texts.
    for (const char* bad : {"Zg==", "Zh", "Z", "Zm9v!", "Zm 9v", "+/8", "Zm9vY", "Zm8=\n"}) {
        EXPECT_EQ(base64url_decode(bad).error().code(), "base64_invalid") << bad;
    }
    // In "Zh==" the letter h is 33, or 100001. Only its top two bits belong to the single byte,
    // and the leftover 0001 is not zero, whereas g in "Zg==" leaves 0000.
    for (const char* bad : {"Zg", "Zh==", "Zg=A", "Z===", "__4=", "Zm9v\n", "=Zg="}) {
        EXPECT_EQ(base64_decode(bad).error().code(), "base64_invalid") << bad;
    }
}

}  // namespace
}  // namespace korvanel
