// The pure rules of the web connector: channel addresses, the page-script
// placeholders, the snapshot verdicts, the waits and the code mappings.
#include <gtest/gtest.h>

#include "connectors/tasks/youtube_web/youtube_web_task.h"
#include "connectors/youtube_channel/youtube_channel.h"
#include "connectors/youtube_web_browser/page_scripts.h"
#include "connectors/youtube_web_browser/reader.h"
#include "youtube_web_session/operations.h"

namespace korvanel::connectors {
namespace {

using namespace std::chrono_literals;

// One row of the address table. Both pointers refer to string literals, so the rows need no
// ownership, and the input doubles as the failure text.
struct ChannelCase {
    const char* input;
    const char* canonical;  // nullptr: refused
};

class ChannelAddress : public ::testing::TestWithParam<ChannelCase> {};

// The parser answers with an optional. A refused row must give an empty one, and if it doesn't,
// the accepted text is printed to show what was wrongly let through.
TEST_P(ChannelAddress, IsReducedToTheOneCanonicalFormOrRefused) {
    const auto& c = GetParam();
    const auto got = youtube_channel::parse_channel_url(c.input);
    // The null check has to come first: comparing a string with a null pointer would be undefined
    // behaviour, so refused rows never reach the equality below.
    if (c.canonical == nullptr) {
        EXPECT_FALSE(got) << c.input << " gave " << got.value_or("");
    } else {
        // The fatal assertion ends this row before the dereference of an empty optional on the
        // next line.
        ASSERT_TRUE(got) << c.input;
        EXPECT_EQ(*got, c.canonical);
    }
}

constexpr const char* kHandle = "https://www.youtube.com/@korvanel";
// Many refused rows sit one change away from an accepted one. The accepted channel id has 24
// characters; one refused id drops the last, another keeps the length but holds a dot, which the
// /user/ row does allow. Port 443 is dropped while 8443 is refused, and "live" passes as a tail
// but "Live" does not. The raw-byte handle ends in \x63 because a plain "c" is a hex digit and
// would be taken into the escape before it.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelAddress,
    ::testing::Values(
        ChannelCase{"https://www.youtube.com/@korvanel", kHandle}, ChannelCase{"https://m.youtube.com/@korvanel", kHandle},
        ChannelCase{"https://youtube.com/@korvanel", kHandle}, ChannelCase{"https://www.youtube.com/@korvanel/", kHandle},
        ChannelCase{"https://www.youtube.com/@korvanel/live", kHandle},
        ChannelCase{"https://www.youtube.com/@korvanel/streams", kHandle},
        ChannelCase{"  https://www.youtube.com/@korvanel?si=abc#x ", kHandle},
        ChannelCase{"https://www.youtube.com:443/@korvanel", kHandle},
        ChannelCase{"https://www.youtube.com/c/Korvanel", "https://www.youtube.com/c/Korvanel"},
        ChannelCase{"https://www.youtube.com/user/korv.anel/live", "https://www.youtube.com/user/korv.anel"},
        ChannelCase{"https://www.youtube.com/channel/UC0123456789abcdefghij_-", "https://www.youtube.com/channel/UC0123456789abcdefghij_-"},
        // A non-ASCII handle written with escapes comes out escaped again.
        ChannelCase{"https://www.youtube.com/@%C4%91%E1%BB%A9c", "https://www.youtube.com/@%C4%91%E1%BB%A9c"},
        ChannelCase{"https://www.youtube.com/@\xC4\x91\xE1\xBB\xA9\x63", "https://www.youtube.com/@%C4%91%E1%BB%A9c"},
        ChannelCase{"http://www.youtube.com/@korvanel", nullptr}, ChannelCase{"https://www.youtube.com:8443/@korvanel", nullptr},
        ChannelCase{"https://me@www.youtube.com/@korvanel", nullptr}, ChannelCase{"https://www.youtube.com/@", nullptr},
        ChannelCase{"https://www.youtube.com/channel/UC0123456789abcdefghij_", nullptr},
        ChannelCase{"https://www.youtube.com/channel/UC0123456789abcdefghij.-", nullptr},
        ChannelCase{"https://www.youtube.com/c/Korvanel/videos", nullptr},
        ChannelCase{"https://www.youtube.com/@korvanel/live/now", nullptr},
        ChannelCase{"https://www.youtube.com/watch?v=dQw4w9WgXcQ", nullptr},
        ChannelCase{"https://www.youtube.com/@korvanel/Live", nullptr},
        ChannelCase{"https://www.youtube.com/@kor%20vanel", nullptr},
        ChannelCase{"https://www.youtube.com/@kor%2", nullptr}, ChannelCase{"https://www.youtube.com/@kor%zzv", nullptr},
        ChannelCase{"https://www.youtube.com/@%FF%FE", nullptr}, ChannelCase{"https://example.com/@korvanel", nullptr},
        ChannelCase{"not a channel", nullptr}));

// The handle is itself a valid channel name that spells another placeholder, so a fill working in
// repeated passes would replace text inside the value it had just inserted.
TEST(PageScripts, AHandleHoldingAPlaceholderStaysData) {
    const auto channel = youtube_channel::parse_channel_url("https://www.youtube.com/@__CURRENT_VIDEO__");
    ASSERT_TRUE(channel);
    // The default Json() is null, which is why the script must later contain the literal null for
    // the current video.
    auto script = youtube_browser::PageScript::fill(youtube_web_browser::kChannelDiscoveryScript,
                                                    {{"__CHANNEL_URL__", Json(*channel)}, {"__CURRENT_VIDEO__", Json()}});
    ASSERT_TRUE(script.ok()) << script.error().full_text();
    const auto& text = script->expression();
    // Filled once, never read again: the marker inside the handle stays a string.
    const auto at = text.find(R"("https://www.youtube.com/@__CURRENT_VIDEO__")");
    // This must be fatal: npos + 30 wraps round to 29, and the next search would start at a
    // meaningless place.
    ASSERT_NE(at, std::string::npos);
    // The match starts at the opening quote, and the quote plus the address up to "@" take 26
    // characters. Offset 30 is therefore four characters into the handle's own marker, which can
    // no longer match, so a hit would be a different marker left further on.
    EXPECT_EQ(text.find("__CURRENT_VIDEO__", at + 30), std::string::npos);
    EXPECT_NE(text.find("const currentVideo = null;"), std::string::npos);
}

TEST(PageScripts, EveryScriptFillsWithItsOwnPlaceholdersOnly) {
    using youtube_browser::PageScript;
    EXPECT_TRUE(PageScript::fill(youtube_web_browser::kChatSnapshotScript,
                                 {{"__VIDEO__", Json("dQw4w9WgXcQ")}, {"__INCLUDE_INITIAL__", Json(true)}}).ok());
    EXPECT_TRUE(PageScript::fill(youtube_web_browser::kVideoProbeScript, {{"__VIDEO__", Json("dQw4w9WgXcQ")}}).ok());
    // A script whose placeholder gets no value is an error, not a script with the marker still in
    // it.
    EXPECT_FALSE(PageScript::fill(youtube_web_browser::kVideoProbeScript, {}).ok());
}

// The snapshot is kept as JSON text, so a row can leave fields out; the test parses it just before
// classifying.
struct SnapshotCase {
    const char* snapshot;
    youtube_web_browser::SnapshotClass expected;
};
class SnapshotVerdict : public ::testing::TestWithParam<SnapshotCase> {};
TEST_P(SnapshotVerdict, FollowsTheFirstMatchingRule) {
    EXPECT_EQ(youtube_web_browser::classify_snapshot(Json::parse(GetParam().snapshot)), GetParam().expected)
        << GetParam().snapshot;
}
using SC = youtube_web_browser::SnapshotClass;
// Rows with two conditions fix the order of the rules: a disallowed location beats a readable
// chat, an unsupported browser beats a replay, a replay beats readable, and a sign-in notice beats
// a members-only one. Notices match whatever their letter case and may be part of a longer text. A
// readable chat is ready only when the live view is selected as well.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotVerdict,
    ::testing::Values(
        SnapshotCase{R"({"locationAllowed":false,"readable":true,"liveSelected":true})", SC::location_not_allowed},
        SnapshotCase{R"({"locationAllowed":true})", SC::not_ready},
        SnapshotCase{R"({"locationAllowed":true,"unsupportedBrowser":true,"replay":true})", SC::browser_unsupported},
        SnapshotCase{R"({"locationAllowed":true,"replay":true,"readable":true})", SC::chat_disabled},
        SnapshotCase{R"({"locationAllowed":true,"readable":true,"liveSelected":true})", SC::ready},
        SnapshotCase{R"({"locationAllowed":true,"readable":true,"liveSelected":false})", SC::not_ready},
        SnapshotCase{R"({"locationAllowed":true,"readNotice":"Please SIGN IN TO VIEW this"})", SC::sign_in_needed},
        SnapshotCase{R"({"locationAllowed":true,"readNotice":"Live chat is currently unavailable"})", SC::chat_unavailable},
        SnapshotCase{R"({"locationAllowed":true,"readNotice":"Members-only content"})", SC::no_permission},
        SnapshotCase{R"({"locationAllowed":true,"readNotice":"members-only\nsign in to watch"})", SC::sign_in_needed},
        SnapshotCase{R"({"locationAllowed":true,"readNotice":"Chat has ended"})", SC::chat_disabled}));

TEST(WebTaskWaits, AttachFailuresBackOffLinearlyToThirtySeconds) {
    // Attempts count from 1, hence the index attempt - 1. Each wait is 5 s times the attempt, with
    // the factor held at six: attempt 3 waits 15 s, attempt 7 still 30 s.
    const std::chrono::milliseconds expected[] = {5s, 10s, 15s, 20s, 25s, 30s, 30s, 30s};
    for (std::uint32_t attempt = 1; attempt <= 8; ++attempt) {
        EXPECT_EQ(tasks::youtube_web::attach_backoff(attempt), expected[attempt - 1]) << attempt;
    }
    // The largest counter value must still give the cap, so the multiplication may not overflow
    // before the limit applies.
    EXPECT_EQ(tasks::youtube_web::attach_backoff(UINT32_MAX), 30s);
}

TEST(WebTaskWaits, ReadFailuresWaitTheHintWithAFloor) {
    using tasks::youtube_web::read_retry_delay;
    EXPECT_EQ(read_retry_delay("youtube_web_rate_limited", 30s), 30s);
    // The hint of 2 s is below the 5 s floor and is raised to it, while the 12 s hint in the next
    // check is kept as it is.
    EXPECT_EQ(read_retry_delay("youtube_web_network_error", 2s), 5s);
    EXPECT_EQ(read_retry_delay("youtube_web_stream_ended", 12s), 12s);
    EXPECT_EQ(read_retry_delay("youtube_web_chat_unavailable", 5s), 5s);
    // Here the hint has no say: 15 s and 30 s both become a fixed 3 s, and a closed browser is
    // retried with no wait.
    EXPECT_EQ(read_retry_delay("youtube_web_browser_navigation_changed", 15s), 3s);
    EXPECT_EQ(read_retry_delay("youtube_web_permission_required", 30s), 3s);
    EXPECT_EQ(read_retry_delay("youtube_web_browser_closed", 15s), 0s);
}

TEST(WebSessionCodes, MapToStatesAndStatusWords) {
    using namespace youtube_web_session;
    using S = YoutubeWebSessionState;
    // State and word are mapped separately, so one cannot be derived from the other: the error
    // state goes with "waiting" for a disabled chat but with "reconnecting" for a rate limit.
    const std::tuple<const char*, S, const char*> table[] = {
        {"youtube_web_no_live_stream", S::waiting_for_live, "waiting"},
        {"youtube_web_stream_upcoming", S::waiting_for_live, "waiting"},
        {"youtube_web_login_required", S::login_required, "waiting"},
        {"youtube_web_browser_navigation_changed", S::login_required, "waiting"},
        {"youtube_web_browser_closed", S::closed, "waiting"},
        {"youtube_web_browser_recovering", S::opening, "reconnecting"},
        {"youtube_web_permission_required", S::permission_required, "waiting"},
        {"youtube_web_chat_disabled", S::error, "waiting"},
        {"youtube_web_rate_limited", S::error, "reconnecting"},
        {"youtube_web_chat_unavailable", S::error, "reconnecting"},
        // A profile copied from elsewhere waits for the streamer's logout.
        {"youtube_browser_profile_owner_invalid", S::error, "waiting"},
        {"youtube_browser_profile_owner_unavailable", S::error, "waiting"},
        {"youtube_browser_profile_busy", S::error, "reconnecting"},
    };
    for (const auto& [code, state, word] : table) {
        EXPECT_EQ(state_for_error_code(code), state) << code;
        EXPECT_EQ(connector_status_for_error_code(code), word) << code;
    }
    // A login-required code counts even when the first argument is yes. For a permission code that
    // argument decides: yes rules the problem out, unknown leaves it in. With no code, a plain no
    // is not a problem.
    EXPECT_TRUE(is_sign_in_problem(Tristate::yes, "youtube_web_login_required"));
    EXPECT_FALSE(is_sign_in_problem(Tristate::yes, "youtube_web_permission_required"));
    EXPECT_TRUE(is_sign_in_problem(Tristate::unknown, "youtube_web_permission_required"));
    EXPECT_FALSE(is_sign_in_problem(Tristate::no, std::nullopt));
}

TEST(WebSessionCodes, DiscoveryAnswersAreReadStrictly) {
    using namespace youtube_web_session;
    EXPECT_TRUE(std::holds_alternative<DiscoveryWaiting>(read_discovery_result(Json{{"state", "waiting"}})));
    const auto live = read_discovery_result(Json{{"state", "live"}, {"video", "dQw4w9WgXcQ"}});
    // Fatal, because std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<DiscoveryLive>(live));
    EXPECT_EQ(std::get<DiscoveryLive>(live).video_id, "dQw4w9WgXcQ");
    // Near misses fall to the catch-all alternative instead of throwing: a video id of the wrong
    // length, a state in capitals, an unlisted state, a bare string in place of an object, and a
    // live answer without its video.
    for (const char* other : {R"({"state":"live","video":"short"})", R"({"state":"LIVE","video":"dQw4w9WgXcQ"})",
                              R"({"state":"unavailable"})", R"("waiting")", R"({"state":"live"})"}) {
        EXPECT_TRUE(std::holds_alternative<DiscoveryOther>(read_discovery_result(Json::parse(other)))) << other;
    }
}

TEST(LiveChatPage, AddressIsBuiltOnlyForAVideoId) {
    auto url = youtube_web_browser::live_chat_page_url("dQw4w9WgXcQ");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, "https://www.youtube.com/live_chat?is_popout=1&v=dQw4w9WgXcQ&hl=en&gl=US");
    // A full video link is refused; the id is not extracted from it here.
    EXPECT_EQ(youtube_web_browser::live_chat_page_url("https://youtu.be/dQw4w9WgXcQ").error().code(),
              "youtube_web_url_invalid");
    // This value has the right length of 11, so only a check of the characters refuses it. Let
    // through, its "&" would end the v parameter early in the built address.
    EXPECT_EQ(youtube_web_browser::live_chat_page_url("dQw4w9WgXc&").error().code(), "youtube_web_url_invalid");
}

}  // namespace
}  // namespace korvanel::connectors
