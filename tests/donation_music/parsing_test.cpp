// "!music" requests: one table of messages with their outcome, and the
// alert text rendered without the request.
#include <gtest/gtest.h>

#include "alert_runtime/music.h"
#include "donation_music/parsing.h"

namespace korvanel::donation_music::parsing {
namespace {

constexpr const char* kParsingId = "dQw4w9WgXcQ";

// The last three fields count only for "ok" rows. Their defaults let a row that expects an error
// or "none" stop after two values.
struct Case {
    std::string message;
    std::string outcome;  // "none", an error's name, or "ok"
    std::string id = "";
    std::uint64_t start = 0;
    std::string status = "";
};

// Flattens the optional variant into one word for the table. An empty outcome means the message is
// no request at all, while an error means a request that was refused. The out parameters are
// written only for a target and otherwise keep what the caller put in them.
std::string describe(const ParseOutcome& outcome, std::string& id, std::uint64_t& start, std::string& status) {
    if (!outcome) return "none";
    if (const auto* error = std::get_if<MusicRequestError>(&*outcome)) return std::string(to_text(*error));
    const auto& target = std::get<MusicRequestTarget>(*outcome);
    id = target.video_id;
    start = target.start_seconds;
    status = std::string(to_text(target.timestamp_status));
    return "ok";
}

// A bad start time does not refuse a request: the video is kept, the start falls back to 0 and the
// status reads "invalid_reset". Refusals come from the link, the video id, extra text or the
// length.
TEST(MusicRequestParsing, MessagesGiveTheirOutcome) {
    const std::string watch = std::string("https://www.youtube.com/watch?v=") + kParsingId;
    // The UTF-8 bytes of U+200B, the zero-width space. The rows put it before and inside the
    // command, and the request is recognised in both places.
    const std::string zwsp = "\xE2\x80\x8B";
    // A time written after the link wins over one inside it (t=1m30s followed by 10 gives 10), and
    // the query wins over the fragment (30, not 60). Giving both t and start resets to 0. The
    // largest accepted start, 18446744073709551, is the last whose milliseconds fit in 64 bits.
    // Hosts match in any case, paths do not. The names "videoseries" and "live_stream" have the 11
    // characters of a video id, so they need a refusal of their own.
    const Case cases[] = {
        {"", "none"},
        {" \t\n", "none"},
        {"thanks !music " + watch, "none"},
        {"!musical " + watch, "none"},
        {"!music" + watch, "none"},
        {"!music", "MissingUrl"},
        {"  !MuSiC   ", "MissingUrl"},
        {zwsp + "!music " + watch, "ok", kParsingId, 0, "omitted"},
        {"!mu" + zwsp + "sic " + watch, "ok", kParsingId, 0, "omitted"},
        {"!music " + watch + " thanks", "ExtraText"},
        {"!music " + watch + " 1:30 thanks", "ExtraText"},
        {"!music " + watch + " https://youtu.be/" + kParsingId, "MultipleUrls"},
        {"!music " + watch + " youtu.be/" + kParsingId, "ExtraText"},
        {"!music " + watch + " 1:30", "ok", kParsingId, 90, "valid"},
        {"!music " + watch + " 1:02:03", "ok", kParsingId, 3723, "valid"},
        {"!music " + watch + " 1m30s", "ok", kParsingId, 0, "invalid_reset"},
        {"!music " + watch + " 1:5", "ok", kParsingId, 0, "invalid_reset"},
        {"!music " + watch + "&t=1m30s", "ok", kParsingId, 90, "valid"},
        {"!music " + watch + "&t=1m30s 10", "ok", kParsingId, 10, "valid"},
        {"!music " + watch + "&t=30#t=60", "ok", kParsingId, 30, "valid"},
        {"!music " + watch + "#t=60", "ok", kParsingId, 60, "valid"},
        {"!music " + watch + "&t=30&start=40", "ok", kParsingId, 0, "invalid_reset"},
        {"!music " + watch + "&t=1h2m3s", "ok", kParsingId, 3723, "valid"},
        {"!music " + watch + "&t=30s1m", "ok", kParsingId, 0, "invalid_reset"},
        {"!music " + watch + "&t=18446744073709551", "ok", kParsingId, 18446744073709551ull, "valid"},
        {"!music " + watch + "&t=18446744073709552", "ok", kParsingId, 0, "invalid_reset"},
        {"!music " + watch + "&list=x&si=y", "ok", kParsingId, 0, "omitted"},
        {"!music " + watch + "&next=https://evil.example", "MultipleUrls"},
        {"!music " + watch + "#foo=1", "InvalidUrl"},
        {"!music https://www.youtube.com/watch", "AmbiguousVideo"},
        {"!music " + watch + "&v=" + kParsingId, "AmbiguousVideo"},
        {"!music https://youtu.be/" + std::string(kParsingId) + "?v=" + kParsingId, "AmbiguousVideo"},
        {"!music https://youtu.be/" + std::string(kParsingId) + "?si=abc&t=42", "ok", kParsingId, 42, "valid"},
        {"!music youtu.be/" + std::string(kParsingId), "ok", kParsingId, 0, "omitted"},
        {"!music HTTP://M.YouTube.com/shorts/" + std::string(kParsingId) + "/", "ok", kParsingId, 0, "omitted"},
        {"!music https://music.youtube.com/watch?v=" + std::string(kParsingId), "ok", kParsingId, 0, "omitted"},
        {"!music https://www.youtube.com/live/" + std::string(kParsingId), "ok", kParsingId, 0, "omitted"},
        {"!music https://www.youtube-nocookie.com/embed/" + std::string(kParsingId), "ok", kParsingId, 0, "omitted"},
        {"!music https://youtube-nocookie.com/watch?v=" + std::string(kParsingId), "InvalidUrl"},
        {"!music https://youtube.com/v/" + std::string(kParsingId), "ok", kParsingId, 0, "omitted"},
        {"!music https://youtube.com?v=" + std::string(kParsingId), "InvalidUrl"},
        {"!music https://youtube.com:443/watch?v=" + std::string(kParsingId), "InvalidUrl"},
        {"!music https://me@youtube.com/watch?v=" + std::string(kParsingId), "InvalidUrl"},
        {"!music https://youtube.com/playlist?list=x", "InvalidUrl"},
        {"!music https://youtube.com/embed/videoseries", "InvalidUrl"},
        {"!music https://youtube.com/embed/live_stream/", "InvalidUrl"},
        {"!music https://youtube.com/./watch?v=" + std::string(kParsingId), "InvalidUrl"},
        {"!music https://youtube.com/shorts/%2e%2e/" + std::string(kParsingId), "InvalidUrl"},
        {"!music https://youtube.com/WATCH?v=" + std::string(kParsingId), "AmbiguousVideo"},
        {"!music https://youtube.com/Shorts/" + std::string(kParsingId), "InvalidUrl"},
        {"!music ftp://youtube.com/watch?v=" + std::string(kParsingId), "InvalidUrl"},
        {"!music https://evil.example/watch?v=" + std::string(kParsingId), "InvalidUrl"},
        {"!music https://youtube.com\\watch?v=" + std::string(kParsingId), "InvalidUrl"},
        {"!music https://youtube.com/watch?v=" + std::string(kParsingId) + "\x7F", "InvalidUrl"},
        {"!music https://youtube.com/watch?v=" + std::string(2100, 'a'), "InvalidUrl"},
        {"!music https://youtube.com/clip/Ugkx1234", "UnsupportedClip"},
        {"!music https://youtu.be/clip/Ugkx1234", "InvalidVideoId"},
        {"!music https://youtu.be/" + std::string(kParsingId) + ".", "InvalidVideoId"},
        {"!music https://youtu.be/", "InvalidVideoId"},
        {"!music https://youtube.com/watch?v=abc", "InvalidVideoId"},
        {"!music " + watch + " " + std::string(8200, '1'), "TooLong"},
    };
    for (const auto& c : cases) {
        std::string id, status;
        std::uint64_t start = 0;
        const std::string got = describe(parse_music_request(c.message), id, start, status);
        // Some rows are thousands of characters long; the cut keeps a failure message readable.
        const std::string shown = c.message.substr(0, 120);
        EXPECT_EQ(got, c.outcome) << shown;
        // Only a parsed target has an id, start and status to compare. A row that expected "ok"
        // and got something else has already failed above, and its empty fields would only add
        // noise.
        if (c.outcome != "ok" || got != "ok") continue;
        EXPECT_EQ(id, c.id) << shown;
        EXPECT_EQ(start, c.start) << shown;
        EXPECT_EQ(status, c.status) << shown;
    }
}

TEST(MusicRequestParsing, StartTimeForms) {
    // Parts after a colon need two digits and stay below 60, so "1:5" and "1:60" are refused, as
    // are a sign, an empty part and a fourth part. 1:02:03 is 3600 + 120 + 3 = 3723. The long run
    // of nines is refused, not wrapped.
    const std::pair<const char*, std::optional<std::uint64_t>> clock[] = {
        {"90", 90}, {"1:30", 90}, {"1:02:03", 3723}, {"1:5", std::nullopt}, {"1:60", std::nullopt},
        {"+30", std::nullopt}, {"", std::nullopt}, {"1::30", std::nullopt}, {"1:00:00:00", std::nullopt},
        {"99999999999999999999", std::nullopt}};
    for (const auto& [text, expected] : clock) EXPECT_EQ(parse_clock_time(text), expected) << text;
    // This form takes clock times too. With units, each number needs its lower-case letter, in the
    // order h, m, s and at most once each: "1m30", "30s1m" and "1h1h" fail. In the last row the
    // number fits in 64 bits, but its seconds, 3600 times as many, do not.
    const std::pair<const char*, std::optional<std::uint64_t>> start[] = {
        {"1h2m3s", 3723}, {"90s", 90}, {"2m", 120}, {"1:30", 90}, {"1m30", std::nullopt},
        {"30s1m", std::nullopt}, {"1M", std::nullopt}, {"m", std::nullopt}, {"1h1h", std::nullopt},
        {"99999999999999999h", std::nullopt}};
    for (const auto& [text, expected] : start) EXPECT_EQ(parse_start_time(text), expected) << text;
}

TEST(MusicRequestRendering, AlertTextLosesTheLinkAndItsStartTime) {
    ::korvanel::alerts::AlertQueueItem item;
    // The parser refuses a link and time followed by more words as ExtraText. Rendering is more
    // lenient: it drops the command, link and time and keeps the donor's words.
    item.donation_message = "!music https://www.youtube.com/watch?v=dQw4w9WgXcQ 1:30 thanks a lot";
    EXPECT_EQ(runtime::alerts::render_without_music_request("<donation_message>", item), "thanks a lot");
    // Only a message that starts with the command is changed, so the "hello" row comes back whole.
    // Whatever link follows is dropped, even from another site, along with brackets and commas
    // around it. Only the time directly after the link goes: 12 is removed, the later 1:30 stays.
    // A repeated command at the end goes too.
    const std::pair<const char*, const char*> messages[] = {
        {"!MUSIC (youtu.be/dQw4w9WgXcQ), 90s great song !music", "great song"},
        {"!music www.example.org 12 thanks 1:30", "thanks 1:30"},
        {"hello !music https://youtu.be/dQw4w9WgXcQ", "hello !music https://youtu.be/dQw4w9WgXcQ"},
        {"!music //youtube.com/watch?v=x", ""},
    };
    for (const auto& [message, expected] : messages) EXPECT_EQ(message_without_music_request(message), expected) << message;
    // A request of this length renders as nothing, so the long run of letters does not reach the
    // alert.
    EXPECT_EQ(message_without_music_request("!music " + std::string(8200, 'a')), "");
}

}  // namespace
}  // namespace korvanel::donation_music::parsing
