// The Gank webhook signature header: window edges, header forms, a changed
// body byte, and the memory of accepted signatures.
#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"
#include "core/ids.h"
#include "runtime/webhook_signature.h"

namespace korvanel::runtime {
namespace {

constexpr std::string_view kSecret = "whsec-test-secret";
constexpr std::string_view kBody = R"({"event":"USER_MEMBERSHIP.TX_SUCCEED"})";
constexpr std::int64_t kNow = 1'700'000'000;

// Builds the signature as the sender does: HMAC-SHA256 over the time in plain decimal, a dot and
// the raw body, written as hex. Because the number is signed and not its spelling in the header,
// "t=+1700000000" and "t=0001700000000" still match.
std::string sign(std::int64_t t, std::string_view body = kBody, std::string_view secret = kSecret) {
    return hex_encode(crypto::hmac_sha256(secret, std::to_string(t) + "." + std::string(body)));
}
std::string upper(std::string s) {
    // The cast to unsigned char matters, as toupper is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The last two members have defaults, so a row names a body or a clock only when it departs from
// the signed body or from kNow.
struct Case {
    const char* name;
    std::string header;
    bool passes;
    std::string body = std::string(kBody);
    // With 999 ms left over, a timestamp 300 seconds old passes only if the clock is cut down to
    // whole seconds; rounding up would make it 301.
    std::int64_t now_millis = kNow * 1000 + 999;  // the remainder is dropped
};

class GankSignature : public ::testing::TestWithParam<Case> {};

TEST_P(GankSignature, AcceptsOnlyAuthenticFreshHeaders) {
    const Case& c = GetParam();
    EXPECT_EQ(check_gank_signature(c.body, c.header, kSecret, kGankSignatureToleranceSeconds, c.now_millis).has_value(),
              c.passes);
}

const std::string good = sign(kNow);
// Well-formed hex of the right length, so it can fail only when compared with the expected
// signature, not while being parsed.
const std::string wrong(64, 'a');

// The window includes both ends: 300 seconds either way passes, 301 does not. The 66-digit row
// begins with the correct 64 digits, so the length has to be checked and not just a prefix
// compared. The rows with the smallest 64-bit time or clock need a refusal where a plain
// subtraction of the two could overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, GankSignature,
    ::testing::Values(
        Case{"plain", "t=" + std::to_string(kNow) + ",v1=" + good, true},
        Case{"signature_first_blanks_around", "  v1=" + good + " , t=" + std::to_string(kNow) + " ", true},
        Case{"upper_case_hex", "t=" + std::to_string(kNow) + ",v1=" + upper(good), true},
        Case{"second_v1_matches", "t=" + std::to_string(kNow) + ",v1=" + wrong + ",v1=" + good, true},
        Case{"plus_sign_signs_plain_number", "t=+" + std::to_string(kNow) + ",v1=" + good, true},
        Case{"leading_zeros_sign_plain_number", "t=000" + std::to_string(kNow) + ",v1=" + good, true},
        Case{"300_seconds_old", "t=" + std::to_string(kNow - 300) + ",v1=" + sign(kNow - 300), true},
        Case{"300_seconds_ahead", "t=" + std::to_string(kNow + 300) + ",v1=" + sign(kNow + 300), true},
        Case{"301_seconds_old", "t=" + std::to_string(kNow - 301) + ",v1=" + sign(kNow - 301), false},
        Case{"301_seconds_ahead", "t=" + std::to_string(kNow + 301) + ",v1=" + sign(kNow + 301), false},
        Case{"milliseconds_timestamp", "t=" + std::to_string(kNow * 1000) + ",v1=" + sign(kNow * 1000), false},
        Case{"only_first_t_counts",
             "t=" + std::to_string(kNow - 1000) + ",t=" + std::to_string(kNow) + ",v1=" + good, false},
        Case{"empty_t", "t=,v1=" + good, false},
        Case{"lone_sign", "t=-,v1=" + good, false},
        Case{"letter_in_time", "t=17000a0000,v1=" + good, false},
        Case{"no_t", "v1=" + good, false},
        Case{"time_beyond_64_bits", "t=99999999999999999999,v1=" + good, false},
        Case{"most_negative_time_far_from_now", "t=-9223372036854775808,v1=" + good, false},
        Case{"63_hex_digits", "t=" + std::to_string(kNow) + ",v1=" + good.substr(1), false},
        Case{"66_hex_digits", "t=" + std::to_string(kNow) + ",v1=" + good + "00", false},
        Case{"not_hex", "t=" + std::to_string(kNow) + ",v1=" + std::string(64, 'g'), false},
        Case{"empty_header", "", false},
        Case{"body_changed_by_one_byte", "t=" + std::to_string(kNow) + ",v1=" + good, false,
             R"({"event":"USER_MEMBERSHIP.TX_SUCCEEd"})"},
        Case{"body_reserialised", "t=" + std::to_string(kNow) + ",v1=" + good, false,
             R"({"event": "USER_MEMBERSHIP.TX_SUCCEED"})"},
        Case{"clock_at_most_negative_millis", "t=" + std::to_string(kNow) + ",v1=" + good, false,
             std::string(kBody), INT64_MIN}),
    [](const auto& info) { return std::string(info.param.name); });

// HMAC-SHA256 replaces a key longer than its 64-byte block by the key's SHA-256 digest, so signing
// with the digest of this 100-byte secret must equal signing with the secret itself. The signed
// text "1.x" is time 1 and body x, checked at 1000 ms.
TEST(GankSignatureKey, KeyLongerThanABlockIsHashedFirst) {
    const std::string long_secret(100, 'k');
    const std::string mac = hex_encode(crypto::hmac_sha256(crypto::sha256(long_secret), "1.x"));
    EXPECT_TRUE(check_gank_signature("x", "t=1,v1=" + mac, long_secret, 300, 1000));
}

TEST(AcceptedSignatures, ReplayWithinWindowIsRefusedAndForgottenAfterIt) {
    AcceptedSignatures seen;
    const auto match = check_gank_signature(kBody, "t=" + std::to_string(kNow) + ",v1=" + good, kSecret, 300,
                                            kNow * 1000);
    ASSERT_TRUE(match);
    EXPECT_TRUE(seen.remember(*match, 300, kNow * 1000));
    // At exactly 300 seconds the header would still pass the time check, so the entry must still
    // be held and the repeat refused.
    EXPECT_FALSE(seen.remember(*match, 300, (kNow + 300) * 1000));
    // Once the timestamp has left the window the check itself refuses it, so
    // the entry can go.
    EXPECT_TRUE(seen.remember(GankSignatureMatch{kNow + 1000, "other"}, 300, (kNow + 1000) * 1000));
    // One, not two: remembering the second signature 1000 seconds later also dropped the first.
    EXPECT_EQ(seen.size(), 1u);
    seen.forget("other");
    EXPECT_EQ(seen.size(), 0u);
}

TEST(AcceptedSignatures, CapacityDropsTheOldestArrival) {
    AcceptedSignatures seen(2);
    // The three share one timestamp and one clock, so none can expire and only the capacity of 2
    // can push an entry out.
    for (const char* mac : {"a", "b", "c"}) EXPECT_TRUE(seen.remember({kNow, mac}, 300, kNow * 1000));
    EXPECT_EQ(seen.size(), 2u);
    // The newest arrival must survive the eviction, or its replay would be accepted straight away.
    EXPECT_FALSE(seen.remember({kNow, "c"}, 300, kNow * 1000));
}

}  // namespace
}  // namespace korvanel::runtime
