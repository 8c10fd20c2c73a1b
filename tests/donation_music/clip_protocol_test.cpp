// What the program and its clip decode worker share: the strict records,
// the request check, the frame arithmetic, the WAV header and the canonical
// failure codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "donation_music/clip_audio/protocol.h"

namespace korvanel::donation_music::clip_audio {
namespace {

// Starting point for the tests that break one rule at a time: a 200,000 ms video with a 30,000 ms
// window from 60,000 to 90,000. It is returned by value, so a change made in one case can't reach
// the next.
DecodeRequest good_request() {
    return {2, "dQw4w9WgXcQ", "https://rr1---sn-x.googlevideo.com/videoplayback?id=1", 200'000, 60'000, 90'000};
}

TEST(ClipProtocol, RecordsRoundTripInTheirKeyOrder) {
    // The text is compared whole, so key order and the absence of spaces are part of what is
    // checked; reordering the writer's keys fails here even though the JSON means the same.
    const std::string request = write_decode_request(good_request());
    EXPECT_EQ(request,
              "{\"schema\":2,\"videoId\":\"dQw4w9WgXcQ\",\"sourceUrl\":\"https://rr1---sn-x.googlevideo.com/"
              "videoplayback?id=1\",\"durationMs\":200000,\"startMs\":60000,\"endMs\":90000}");
    auto read = read_decode_request(request);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->end_ms, 90'000u);

    // The numbers agree with each other: 30 s at 44,100 Hz is 1,323,000 frames, and at 2 channels
    // of 2 bytes plus the 44-byte header that makes 5,292,044 bytes.
    const ClipHeader header{2, 60'000, 90'000, 44'100, 2, 1'323'000, 5'292'044};
    EXPECT_EQ(write_clip_header(header), "{\"schema\":2,\"clipStartMs\":60000,\"clipEndMs\":90000,\"sampleRate\":44100,"
                                         "\"channels\":2,\"frames\":1323000,\"wavBytes\":5292044}");
    EXPECT_EQ(read_clip_header(write_clip_header(header))->frames, 1'323'000u);
    const ClipStats stats{2, 120, 524'288, 2, 1'000'000};
    EXPECT_EQ(read_clip_stats(write_clip_stats(stats))->source_total_bytes, 1'000'000u);
    // This record carries schema 1 where the others carry 2, and a failure still writes every
    // counter as 0 instead of leaving keys out.
    EXPECT_EQ(write_clip_decode_stats({1, false, "music_cancelled", 0, 0, 0, 0, 0}),
              "{\"schema\":1,\"ok\":false,\"code\":\"music_cancelled\",\"samples\":0,\"networkMs\":0,"
              "\"fetchedBytes\":0,\"pages\":0,\"sourceTotalBytes\":0}");
}

TEST(ClipProtocol, StrictReadersRefuseExtraRepeatedMissingAndWrongKeys) {
    // Each text spoils the header accepted below in one way: an added key, a repeated one, a
    // missing one, a schema out of range, a negative or quoted number, an array in place of the
    // object, or nothing at all.
    const char* headers[] = {
        R"({"schema":2,"clipStartMs":0,"clipEndMs":1,"sampleRate":8000,"channels":1,"frames":8,"wavBytes":60,"x":1})",
        R"({"schema":2,"schema":2,"clipStartMs":0,"clipEndMs":1,"sampleRate":8000,"channels":1,"frames":8,"wavBytes":60})",
        R"({"clipStartMs":0,"clipEndMs":1,"sampleRate":8000,"channels":1,"frames":8,"wavBytes":60})",
        R"({"schema":256,"clipStartMs":0,"clipEndMs":1,"sampleRate":8000,"channels":1,"frames":8,"wavBytes":60})",
        R"({"schema":2,"clipStartMs":-1,"clipEndMs":1,"sampleRate":8000,"channels":1,"frames":8,"wavBytes":60})",
        R"({"schema":2,"clipStartMs":"0","clipEndMs":1,"sampleRate":8000,"channels":1,"frames":8,"wavBytes":60})",
        R"([2,0,1,8000,1,8,60])",
        "",
    };
    for (const char* h : headers) {
        auto read = read_clip_header(h);
        ASSERT_FALSE(read.ok()) << h;
        EXPECT_EQ(read.error().code(), kClipInvalid);
    }
    // The unspoiled header passes, which pins the refusals above on their single change. Its sizes
    // fit too: 8 frames of one 2-byte channel plus 44 bytes make 60.
    EXPECT_TRUE(read_clip_header(R"({"schema":2,"clipStartMs":0,"clipEndMs":1,"sampleRate":8000,"channels":1,"frames":8,"wavBytes":60})").ok());
    EXPECT_FALSE(read_clip_stats(R"({"schema":2,"networkMs":0,"fetchedBytes":0,"pages":0})").ok());
    EXPECT_FALSE(read_clip_stats(R"({"schema":2,"networkMs":0,"fetchedBytes":0,"pages":0,"sourceTotalBytes":1,"y":0})").ok());
    std::string extra = write_decode_request(good_request());
    // Inserting before the last character puts the pair inside the closing brace, so the text
    // stays valid JSON and the refusal is for the unknown key.
    extra.insert(extra.size() - 1, ",\"more\":1");
    EXPECT_FALSE(read_decode_request(extra).ok());
    EXPECT_FALSE(read_decode_request(std::string(kMaxRequestBytes + 1, ' ')).ok());
}

TEST(ClipProtocol, RequestCheckTable) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(DecodeRequest&);
    };
    // Several rows sit one step past a limit: 86,400,001 ms is a day plus 1 ms, and 200,001 is 1
    // ms past the video's end. The 600,001 ms window also raises the duration to 700,000, so that
    // the window doesn't fail for running past the video.
    const Case bad[] = {
        {"twelve_char_id", [](DecodeRequest& r) { r.video_id = "dQw4w9WgXcQQ"; }},
        {"plus_in_id", [](DecodeRequest& r) { r.video_id = "dQw4w9WgXc+"; }},
        {"duration_0", [](DecodeRequest& r) { r.duration_ms = 0; r.start_ms = 0; r.end_ms = 0; }},
        {"duration_86400001", [](DecodeRequest& r) { r.duration_ms = 86'400'001; }},
        {"end_after_duration", [](DecodeRequest& r) { r.end_ms = 200'001; }},
        {"start_after_end", [](DecodeRequest& r) { r.start_ms = 90'001; }},
        {"window_600001", [](DecodeRequest& r) { r.duration_ms = 700'000; r.start_ms = 0; r.end_ms = 600'001; }},
        {"empty_window", [](DecodeRequest& r) { r.start_ms = 90'000; }},
        {"schema_1", [](DecodeRequest& r) { r.schema = 1; }},
        {"http_source", [](DecodeRequest& r) { r.source_url = "http://rr1.googlevideo.com/videoplayback"; }},
    };
    auto window = validate_request(good_request());
    ASSERT_TRUE(window.ok());
    EXPECT_EQ(window->duration_ms, 30'000u);
    EXPECT_FALSE(window->start_reset);
    for (const Case& c : bad) {
        DecodeRequest r = good_request();
        c.change(r);
        auto checked = validate_request(r);
        ASSERT_FALSE(checked.ok()) << c.name;
        EXPECT_EQ(checked.error().code(), kClipInvalid) << c.name;
    }
    // The partner of the 600,001 row: exactly 600,000 ms passes, so the limit is inclusive, and a
    // window may cover the whole video.
    DecodeRequest longest = good_request();
    longest.duration_ms = 600'000;
    longest.start_ms = 0;
    longest.end_ms = 600'000;
    EXPECT_TRUE(validate_request(longest).ok());
}

TEST(ClipProtocol, FramesPlanAndHeader) {
    // 60 s and 90 s at 44,100 Hz give frames 2,646,000 and 3,969,000. The end is exclusive, so
    // their difference is the clip's 1,323,000 frames.
    auto range = clip_frame_range({60'000, 90'000, 30'000, false}, 44'100);
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(range->first, 2'646'000u);
    EXPECT_EQ(range->end, 3'969'000u);
    // Between whole frames the start rounds up and the end rounds down: 1 ms is frame 44.1 and
    // becomes 45, 2 ms is 88.2 and becomes 88. No frame from outside the window gets in.
    auto tiny = clip_frame_range({1, 2, 1, false}, 44'100);
    EXPECT_EQ(tiny->first, 45u);
    EXPECT_EQ(tiny->end, 88u);
    // The window's own duration says 1 ms while its ends are 2 ms apart; the mismatch is refused,
    // not repaired.
    EXPECT_FALSE(clip_frame_range({1, 3, 1, false}, 44'100).ok());

    auto plan = plan_clip({60'000, 90'000, 30'000, false}, 44'100, 2);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->frames, 1'323'000u);
    EXPECT_EQ(plan->wav_bytes, 5'292'044u);
    auto header = wav_header(*plan);
    ASSERT_TRUE(header.ok());
    // WAV numbers are little-endian, so the bytes are gathered from the highest down, which gives
    // the same value on a host of either byte order.
    auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | (*header)[at + i];
        return v;
    };
    EXPECT_EQ(std::memcmp(header->data(), "RIFF", 4), 0);
    // The RIFF size leaves out its own first 8 bytes (5,292,044 - 8), the byte rate is 44,100
    // frames of 4 bytes, and the data size is the file less the 44-byte header.
    EXPECT_EQ(le32(4), 5'292'036u);
    EXPECT_EQ(le32(28), 176'400u);
    EXPECT_EQ((*header)[32], 4);
    EXPECT_EQ(std::memcmp(header->data() + 36, "data", 4), 0);
    EXPECT_EQ(le32(40), 5'292'000u);

    EXPECT_EQ(plan_clip({0, 600'000, 600'000, false}, 48'000, 2)->wav_bytes, 115'200'044u);
    // Both calls ask for 96,000 Hz, yet six channels get the format code and two get kClipInvalid,
    // so the channel count decides which refusal is reported.
    EXPECT_EQ(plan_clip({0, 1000, 1000, false}, 96'000, 6).error().code(), kFormatUnsupported);
    EXPECT_EQ(plan_clip({0, 1000, 1000, false}, 96'000, 2).error().code(), kClipInvalid);
    // The header writer checks the plan again: one byte more no longer matches the frame count.
    // The plan is then copied afresh, so the second refusal is for the sample rate alone.
    ClipPlan off = *plan;
    off.wav_bytes += 1;
    EXPECT_EQ(wav_header(off).error().code(), kClipLimit);
    off = *plan;
    off.sample_rate = 7'999;
    EXPECT_EQ(wav_header(off).error().code(), kClipLimit);
}

TEST(ClipProtocol, CanonicalCodes) {
    // A known source code keeps its ending and changes its prefix, while a bare prefix, an unknown
    // recognition code or an empty text falls back to music_clip_decode_failed. Cancellation and a
    // blocked network pass through unchanged, so callers can still tell them from a bad clip.
    const std::pair<const char*, const char*> cases[] = {
        {"music_recognition_source_range_rejected", "music_clip_source_range_rejected"},
        {"music_recognition_source_validator_changed", "music_clip_source_validator_changed"},
        {"music_audio_redirect_loop", "music_clip_source_unavailable"},
        {"music_audio_timeout", "music_clip_source_timeout"},
        {"music_recognition_format_unsupported", "music_clip_format_unsupported"},
        {"music_clip_decode_failed", "music_clip_decode_failed"},
        {"music_recognition_incomplete", "music_clip_decode_failed"},
        {"music_recognition_source_", "music_clip_decode_failed"},
        {"music_cancelled", "music_cancelled"},
        {"music_audio_network_blocked", "music_audio_network_blocked"},
        {"", "music_clip_decode_failed"},
    };
    for (const auto& [from, to] : cases) EXPECT_EQ(canonical_clip_code(from), to) << from;
}

}  // namespace
}  // namespace korvanel::donation_music::clip_audio
