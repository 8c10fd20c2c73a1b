// The checks of the upstream audio fetch that need no network: the audio URL
// check, the public-address policy, the strict header readers, the judgement
// of a page answer's head and the validators kept over the pages of a file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "donation_music/audio/audio_host.h"
#include "donation_music/audio/clip_transport.h"
#include "donation_music/audio/range_source/page_checks.h"
#include "donation_music/audio/upstream/address_policy.h"
#include "donation_music/audio/upstream/redirect.h"

namespace korvanel::donation_music::audio {
namespace {

// Accepted rows show what may vary: letter case, an explicit port 443 and the query. Refused rows
// each break one rule: another port, user info, a fragment, plain http, the bare domain, a name
// that only resembles the media domain, or an IP literal. The last two rows meet at the length
// limit: the prefix up to the first slash is 28 characters, so 16,384 - 28 letters give a URL of
// exactly 16,384, which passes, and one more letter is refused.
TEST(AudioUrlCheck, OnlyHttpsMediaServerUrlsPass) {
    struct Case {
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"https://rr3---sn-abc.googlevideo.com/videoplayback?id=1&mime=audio%2Fmp4", true},
        {"HTTPS://RR3.GoogleVideo.COM/videoplayback", true},
        {"https://rr3.googlevideo.com:443/videoplayback", true},
        {"https://rr3.googlevideo.com:8443/videoplayback", false},
        {"https://user@rr3.googlevideo.com/videoplayback", false},
        {"https://user:pw@rr3.googlevideo.com/videoplayback", false},
        {"https://rr3.googlevideo.com/videoplayback#t=1", false},
        {"http://rr3.googlevideo.com/videoplayback", false},
        {"https://googlevideo.com/videoplayback", false},
        {"https://rr3.googlevideo.com.evil.example/videoplayback", false},
        {"https://evilgooglevideo.com/videoplayback", false},
        {"https://127.0.0.1/videoplayback", false},
        {"not a url", false},
        {"https://rr3.googlevideo.com/" + std::string(16'384 - 28, 'a'), true},
        {"https://rr3.googlevideo.com/" + std::string(16'384 - 27, 'a'), false},
    };
    for (const Case& c : cases) {
        auto checked = check_audio_host(c.url);
        EXPECT_EQ(checked.ok(), c.ok) << c.url.substr(0, 80);
        // The code is compared only when the refusal really happened, because an accepted result
        // has no error to read. A wrong verdict has already been recorded by the line before, and
        // the loop goes on to the next URL.
        if (!c.ok && !checked.ok()) {
            EXPECT_EQ(checked.error().code(), kAudioUnavailable);
        }
    }
    // Normalisation lower-cases the scheme and host but must leave the target alone: the B in the
    // query survives. The redirect check compares href strings to find loops, so two spellings of
    // one host have to end up as the same href.
    auto upper = check_audio_host("HTTPS://RR3.GoogleVideo.COM/videoplayback?a=B");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper->host, "rr3.googlevideo.com");
    EXPECT_EQ(upper->target, "/videoplayback?a=B");
    EXPECT_EQ(upper->href, "https://rr3.googlevideo.com/videoplayback?a=B");
}

TEST(UpstreamAddresses, OnlyPublicUnicastMayBeContacted) {
    struct Case {
        const char* address;
        bool contact;
    };
    const Case cases[] = {
        {"10.1.2.3", false},       {"100.64.0.1", false},     {"169.254.1.1", false},    {"192.0.1.5", false},
        {"198.19.0.1", false},     {"127.0.0.1", false},      {"0.1.2.3", false},        {"172.16.0.1", false},
        {"172.31.255.255", false}, {"192.168.1.1", false},    {"198.51.100.7", false},   {"203.0.113.9", false},
        {"224.0.0.1", false},      {"255.255.255.255", false}, {"100.63.255.255", true},  {"100.128.0.1", true},
        {"198.20.0.1", true},      {"172.32.0.1", true},      {"8.8.8.8", true},         {"::ffff:1.2.3.4", true},
        {"::ffff:10.0.0.1", false}, {"2001:db8::1", false},   {"2001:1ff::1", false},    {"2001:200::1", true},
        {"2002::1", false},        {"2607:f8b0::1", true},    {"::1", false},            {"fe80::1", false},
        {"fc00::1", false},        {"ff02::1", false},        {"4000::1", false},
    };
    for (const Case& c : cases) {
        auto ip = upstream::parse_ip_address(c.address);
        // Refused addresses must parse too: the parser reads the form and the policy judges the
        // value. ASSERT is needed here because the next line dereferences the result.
        ASSERT_TRUE(ip.ok()) << c.address;
        EXPECT_EQ(upstream::is_public_address(*ip), c.contact) << c.address;
    }
    // The parser takes bare literals only. A zone suffix is an error rather than being cut off,
    // and a host name is not looked up.
    EXPECT_FALSE(upstream::parse_ip_address("fe80::1%eth0").ok());
    EXPECT_FALSE(upstream::parse_ip_address("rr3.googlevideo.com").ok());

    // An empty list is refused, so a lookup that yields nothing can't count as "no bad address
    // found".
    const std::vector<upstream::IpAddress> none;
    EXPECT_EQ(upstream::require_public_addresses(none).error().code(), upstream::kNetworkBlocked);
    const std::vector<upstream::IpAddress> mixed = {upstream::IpAddress::v4_of_for_tests(8, 8, 8, 8),
                                                    upstream::IpAddress::v4_of_for_tests(10, 0, 0, 1)};
    EXPECT_EQ(upstream::require_public_addresses(mixed).error().code(), upstream::kNetworkBlocked);
    EXPECT_EQ(upstream::require_public_addresses(std::span(mixed).first(1))->size(), 1u);
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(UpstreamHeaders, RepeatsAndOddBytesAreRefused) {
    // The etag value holds quotes and a tab, both of which are allowed. The x-bin value ends in
    // the DEL byte 0x7f, which is not.
    const HeaderList h = {{"etag", "\"abc\"\tx"}, {"x-dup", "1"}, {"x-dup", "2"}, {"x-bin", std::string("a\x7f", 2)}};
    // Two layers are unwrapped: the outer one says whether the header could be read, the inner one
    // whether it was there. A missing header is therefore a success holding nothing, while a
    // repeated or odd one is an error, and callers have to tell the two apart.
    EXPECT_EQ(**clip_transport::read_header_text(h, "etag"), "\"abc\"\tx");
    EXPECT_FALSE(clip_transport::read_header_text(h, "missing")->has_value());
    EXPECT_EQ(clip_transport::read_header_text(h, "x-dup").error().code(), clip_transport::kSourceUnavailable);
    EXPECT_EQ(clip_transport::read_header_text(h, "x-bin").error().code(), clip_transport::kSourceUnavailable);

    // Only plain decimal digits count: no sign, blank, hex prefix or empty text. The last entry is
    // all digits but has 13 of them, one over the limit.
    for (const char* bad : {"", "+1", "-1", " 1", "1 ", "0x10", "1234567890123"}) {
        EXPECT_FALSE(clip_transport::parse_length_header(bad).ok()) << bad;
    }
    // The limit counts digits, not magnitude: twelve digits with leading zeros are fine and read
    // as decimal 42. The largest twelve-digit value does not fit in 32 bits, so the result type
    // must be wider.
    EXPECT_EQ(*clip_transport::parse_length_header("000000000042"), 42u);
    EXPECT_EQ(*clip_transport::parse_length_header("999999999999"), 999'999'999'999u);
}

// One row: an answer's status and headers, the range that had been asked for, and the expected
// verdict. The two expected sizes come last with defaults so that refused rows can leave them out;
// they are compared only for accepted rows.
struct HeadCase {
    const char* name;
    long status;
    HeaderList headers;
    // First and last byte asked for, both inclusive: 0 to 262,143 is 262,144 bytes.
    std::uint64_t first;
    std::uint64_t last;
    // Empty on the opening page, when the file size is still unknown. Later pages carry the size
    // learnt before, and the answer has to repeat it.
    std::optional<std::uint64_t> known_total;
    const char* code;  // empty: accepted
    std::uint64_t length = 0;
    std::uint64_t total = 0;
};

// Supplies a valid content-type so that a row can fail only for the header it is about. The extras
// are appended, not merged: a row that passes its own content-type gets two of them, which is how
// mime_twice is built. The other mime rows write their list by hand for that reason.
HeaderList audio(HeaderList extra) {
    HeaderList h = {{"content-type", "audio/mp4"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
}

TEST(UpstreamPageHead, EveryAnswerMapsToItsCode) {
    const std::string etag257(257, 'e');
    // A 200 is accepted only for the opening page, with a content-length that fits one page:
    // 100,000 passes, 262,145 does not. For a 206 the length comes from content-range, so
    // 262144-299999 gives 299,999 - 262,144 + 1 = 37,856, and a content-length, if sent, must
    // agree. An answer may end before the range asked for when the file does: "bytes 0-9/10" is a
    // full ten-byte file. A 302 counts as a plain HTTP failure here, since redirects are dealt
    // with before the head is judged.
    const HeadCase cases[] = {
        {"whole_file_200", 200, audio({{"content-length", "100000"}}), 0, 262'143, {}, "", 100'000, 100'000},
        {"whole_file_200_above_a_page", 200, audio({{"content-length", "262145"}}), 0, 262'143, {},
         "music_recognition_source_too_large"},
        {"whole_file_200_without_length", 200, audio({}), 0, 262'143, {}, "music_recognition_source_length_invalid"},
        {"200_to_a_later_page", 200, audio({{"content-length", "1000"}}), 262'144, 299'999, 300'000,
         "music_recognition_source_range_invalid"},
        {"200_with_content_range", 200, audio({{"content-length", "10"}, {"content-range", "bytes 0-9/10"}}), 0,
         262'143, {}, "music_recognition_source_range_invalid"},
        {"opening_206", 206, audio({{"content-range", "bytes 0-262143/1000000"}}), 0, 262'143, {}, "", 262'144,
         1'000'000},
        {"opening_206_star_total", 206, audio({{"content-range", "bytes 0-262143/*"}}), 0, 262'143, {},
         "music_recognition_source_range_invalid"},
        {"opening_206_first_byte_1", 206, audio({{"content-range", "bytes 1-262143/1000000"}}), 0, 262'143, {},
         "music_recognition_source_range_invalid"},
        {"opening_206_equals_sign", 206, audio({{"content-range", "bytes=0-262143/1000000"}}), 0, 262'143, {},
         "music_recognition_source_range_invalid"},
        {"opening_206_too_large", 206, audio({{"content-range", "bytes 0-262143/134217729"}}), 0, 262'143, {},
         "music_recognition_source_too_large"},
        {"206_without_content_range", 206, audio({}), 0, 262'143, {}, "music_recognition_source_range_invalid"},
        {"second_page", 206, audio({{"content-range", "bytes 262144-299999/300000"}, {"content-length", "37856"}}),
         262'144, 299'999, 300'000, "", 37'856, 300'000},
        {"second_page_total_changed", 206, audio({{"content-range", "bytes 262144-299999/300001"}}), 262'144,
         299'999, 300'000, "music_recognition_source_range_invalid"},
        {"206_length_disagrees", 206, audio({{"content-range", "bytes 0-9/10"}, {"content-length", "11"}}), 0,
         262'143, {}, "music_recognition_source_length_invalid"},
        {"mime_with_parameters", 206, {{"content-type", "audio/mp4; codecs=mp4a.40.2"}, {"content-range", "bytes 0-9/10"}},
         0, 262'143, {}, "", 10, 10},
        {"mime_upper_case", 206, {{"content-type", "Audio/MP4"}, {"content-range", "bytes 0-9/10"}}, 0, 262'143, {},
         "music_recognition_source_mime_invalid"},
        {"mime_leading_space", 206, {{"content-type", " audio/mp4"}, {"content-range", "bytes 0-9/10"}}, 0, 262'143,
         {}, "music_recognition_source_mime_invalid"},
        {"mime_space_before_semicolon", 206, {{"content-type", "audio/mp4 ;a=b"}, {"content-range", "bytes 0-9/10"}},
         0, 262'143, {}, "music_recognition_source_mime_invalid"},
        {"mime_missing", 206, {{"content-range", "bytes 0-9/10"}}, 0, 262'143, {},
         "music_recognition_source_mime_invalid"},
        {"mime_twice", 206, audio({{"content-type", "audio/mp4"}, {"content-range", "bytes 0-9/10"}}), 0, 262'143,
         {}, "music_recognition_source_unavailable"},
        {"encoding_identity", 206, audio({{"content-encoding", "identity"}, {"content-range", "bytes 0-9/10"}}), 0,
         262'143, {}, "", 10, 10},
        {"encoding_gzip", 206, audio({{"content-encoding", "gzip"}, {"content-range", "bytes 0-9/10"}}), 0, 262'143,
         {}, "music_recognition_source_encoding_invalid"},
        {"length_with_plus", 206, audio({{"content-length", "+10"}, {"content-range", "bytes 0-9/10"}}), 0, 262'143,
         {}, "music_recognition_source_length_invalid"},
        {"length_13_digits", 206, audio({{"content-length", "0000000000010"}, {"content-range", "bytes 0-9/10"}}), 0,
         262'143, {}, "music_recognition_source_length_invalid"},
        {"etag_256", 206, audio({{"content-range", "bytes 0-9/10"}, {"etag", std::string(256, 'e')}}), 0, 262'143, {},
         "", 10, 10},
        {"etag_257", 206, audio({{"content-range", "bytes 0-9/10"}, {"etag", etag257}}), 0, 262'143, {},
         "music_recognition_source_unavailable"},
        {"status_403", 403, audio({}), 0, 262'143, {}, "music_recognition_source_forbidden"},
        {"status_410", 410, audio({}), 0, 262'143, {}, "music_recognition_source_not_found"},
        {"status_416", 416, audio({}), 0, 262'143, {}, "music_recognition_source_range_rejected"},
        {"status_500", 500, audio({}), 0, 262'143, {}, "music_recognition_source_http_failed"},
        {"status_302_as_final", 302, audio({}), 0, 262'143, {}, "music_recognition_source_http_failed"},
    };
    for (const HeadCase& c : cases) {
        auto head = range_source::check_page_head(c.status, c.headers, c.first, c.last, c.known_total);
        // Wrapped in a string so that the text is tested and not the pointer.
        if (std::string(c.code).empty()) {
            ASSERT_TRUE(head.ok()) << c.name << ": " << head.error().message();
            EXPECT_EQ(head->length, c.length) << c.name;
            EXPECT_EQ(head->total, c.total) << c.name;
        } else {
            ASSERT_FALSE(head.ok()) << c.name;
            EXPECT_EQ(head.error().code(), c.code) << c.name;
        }
    }
    // The request form has an equals sign after "bytes", whereas content-range has a space. The
    // row opening_206_equals_sign checks that the two are not confused.
    EXPECT_EQ(range_source::range_value(262'144, 299'999), "bytes=262144-299999");
}

TEST(UpstreamValidators, LearntOnceThenHeldOverEveryPage) {
    // The check reads and updates this object, so the calls below depend on their order: each is
    // judged against what the earlier ones stored.
    range_source::Validators known;
    // A page without an etag is fine while none is known. Its date is learnt at once, and the etag
    // stays open for a later page to fill.
    ASSERT_TRUE(range_source::check_validators(known, {std::nullopt, "Tue, 01 Jan 2030 00:00:00 GMT"}).ok());
    EXPECT_FALSE(known.etag.has_value());
    // Page 2 brings an etag: it is learnt.
    ASSERT_TRUE(range_source::check_validators(known, {"\"v1\"", "Tue, 01 Jan 2030 00:00:00 GMT"}).ok());
    EXPECT_EQ(known.etag, "\"v1\"");
    // Page 3 lacks it: refused, and nothing known changes.
    auto third = range_source::check_validators(known, {std::nullopt, "Tue, 01 Jan 2030 00:00:00 GMT"});
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().code(), "music_recognition_source_validator_changed");
    EXPECT_EQ(known.etag, "\"v1\"");
    // Both validators must hold. First the etag differs under the same date, then the date differs
    // under the same etag, and either change alone is refused.
    EXPECT_FALSE(range_source::check_validators(known, {"\"v2\"", "Tue, 01 Jan 2030 00:00:00 GMT"}).ok());
    EXPECT_FALSE(range_source::check_validators(known, {"\"v1\"", "Wed, 02 Jan 2030 00:00:00 GMT"}).ok());
    // Passing again after three refusals shows that neither "v2" nor the second date replaced the
    // stored values.
    EXPECT_TRUE(range_source::check_validators(known, {"\"v1\"", "Tue, 01 Jan 2030 00:00:00 GMT"}).ok());
}

}  // namespace
}  // namespace korvanel::donation_music::audio

namespace korvanel::donation_music::audio::upstream {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(UpstreamRedirect, EveryRefusalHasItsCode) {
    const AudioUrl current = *check_audio_host("https://rr1.googlevideo.com/videoplayback?id=1");
    // The current URL is itself on the visited list, so a redirect back to it is a loop.
    const std::vector<std::string> visited = {current.href, "https://rr2.googlevideo.com/videoplayback?id=2"};
    struct Case {
        const char* name;
        Headers headers;
        // Counts the redirects already followed, from 0: at 4 the fifth may still be taken, at 5
        // the next is refused even though its target is good.
        int hop;
        const char* code;  // empty: followed
        const char* target = "";
    };
    // A relative location is resolved against the current URL, and the header name matches in
    // either case. Two locations are refused rather than the first being chosen. Loops are found
    // by whole URL, not by host: id=3 on rr1 is followed, id=1 on rr1 is not. The RR2 row matches
    // its visited entry only because the host is lower-cased before the comparison.
    const Case cases[] = {
        {"relative_path", {{"location", "/videoplayback?id=3"}}, 0, "", "https://rr1.googlevideo.com/videoplayback?id=3"},
        {"other_media_host", {{"Location", "https://rr9.googlevideo.com/x"}}, 4, "", "https://rr9.googlevideo.com/x"},
        {"hop_5", {{"location", "https://rr9.googlevideo.com/x"}}, 5, "music_audio_redirect_limit"},
        {"no_location", {}, 0, "music_audio_redirect_invalid"},
        {"two_locations", {{"location", "/a"}, {"location", "/b"}}, 0, "music_audio_redirect_invalid"},
        {"blank", {{"location", " \t "}}, 0, "music_audio_redirect_invalid"},
        {"control_byte", {{"location", std::string("/a\x01", 3)}}, 0, "music_audio_redirect_invalid"},
        {"too_long", {{"location", "/" + std::string(16'384, 'a')}}, 0, "music_audio_redirect_invalid"},
        {"leaves_media_servers", {{"location", "https://example.com/x"}}, 0, "music_audio_network_blocked"},
        {"down_to_http", {{"location", "http://rr1.googlevideo.com/x"}}, 0, "music_audio_network_blocked"},
        {"back_to_the_first", {{"location", "/videoplayback?id=1"}}, 1, "music_audio_redirect_loop"},
        {"to_a_visited_host", {{"location", "https://RR2.googlevideo.com/videoplayback?id=2"}}, 1,
         "music_audio_redirect_loop"},
    };
    for (const Case& c : cases) {
        auto next = check_redirect(current, c.headers, c.hop, visited);
        if (std::string(c.code).empty()) {
            ASSERT_TRUE(next.ok()) << c.name << ": " << next.error().message();
            EXPECT_EQ(next->href, c.target) << c.name;
        } else {
            ASSERT_FALSE(next.ok()) << c.name;
            EXPECT_EQ(next.error().code(), c.code) << c.name;
        }
    }
}

}  // namespace
}  // namespace korvanel::donation_music::audio::upstream
