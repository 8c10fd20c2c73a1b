// The scan decode worker's request rules, reply header and code table, and
// its decode of a span against what ffmpeg plays from the same files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "donation_music/audio/range_source/range_source.h"
#include "donation_music/recognition_worker/recognition_worker.h"
#include "music_audio_fixture.h"

namespace korvanel::donation_music::recognition_worker {
namespace {

// Checks the decode worker's pieces in-process, without starting the program or a server: request
// text goes through parse_decode_request, internal error codes through normalise_reply_code, and
// fixture files held in memory through decode_for_scan. Decoded samples are compared with stored
// PCM references frame by frame. The request builder pastes its arguments in unescaped, so the ids
// and URLs passed to it must need no JSON escaping.
std::string request(const std::string& id, std::uint64_t duration, std::uint64_t start, std::uint64_t end,
                    const std::string& url = "https://rr3.googlevideo.com/videoplayback?id=1") {
    return "{\"schema\":1,\"videoId\":\"" + id + "\",\"sourceUrl\":\"" + url + "\",\"durationMs\":" +
           std::to_string(duration) + ",\"startMs\":" + std::to_string(start) + ",\"endMs\":" + std::to_string(end) + "}";
}

TEST(RecognitionDecodeRequest, RulesTable) {
    // The accepted rows touch the limits: 10,000 to 46,000 is a span of exactly 36,000 ms, and
    // 86,400,000 ms is a full day. The row with start 3000 and end 1000 matters because an
    // unsigned end - start would wrap to a huge value rather than go negative.
    const std::pair<std::string, bool> table[] = {
        {request("dQw4w9WgXcQ", 60'000, 0, 2000), true},
        {request("dQw4w9WgXcQ", 60'000, 10'000, 46'000), true},
        {request("dQw4w9WgXcQ", 86'400'000, 0, 2000), true},
        {request("dQw4w9WgXc", 60'000, 0, 2000), false},
        {request("dQw4w9WgXcQQ", 60'000, 0, 2000), false},
        {request("dQw4w9WgX.Q", 60'000, 0, 2000), false},
        {request("dQw4w9WgXcQ", 0, 0, 0), false},
        {request("dQw4w9WgXcQ", 86'400'001, 0, 2000), false},
        {request("dQw4w9WgXcQ", 60'000, 59'000, 61'000), false},
        {request("dQw4w9WgXcQ", 60'000, 0, 1999), false},
        {request("dQw4w9WgXcQ", 60'000, 0, 36'001), false},
        {request("dQw4w9WgXcQ", 60'000, 3000, 1000), false},
        {request("dQw4w9WgXcQ", 60'000, 0, 2000, "http://rr3.googlevideo.com/x"), false},
        {request("dQw4w9WgXcQ", 60'000, 0, 2000, "https://example.com/x"), false},
        {"{\"schema\":1}", false},
    };
    for (const auto& [text, accepted] : table) {
        auto parsed = parse_decode_request(text);
        EXPECT_EQ(parsed.ok(), accepted) << text;
        // Whatever rule a row breaks, the code is the same, so a caller cannot tell from it which
        // field was wrong.
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().code(), "music_recognition_decode_failed");
        }
    }
}

TEST(RecognitionDecodeReply, CodesFoldIntoWhatACallerMayTellApart) {
    // Redirect loop and unavailable both turn into source_unavailable, while forbidden, clip limit
    // and probe failure fold into decode_failed. Timeout, incomplete and cancelled pass through
    // unchanged.
    const std::pair<const char*, const char*> table[] = {
        {"music_cancelled", "music_cancelled"},
        {"music_audio_redirect_loop", "music_recognition_source_unavailable"},
        {"music_audio_unavailable", "music_recognition_source_unavailable"},
        {"music_recognition_source_timeout", "music_recognition_source_timeout"},
        {"music_recognition_source_forbidden", "music_recognition_decode_failed"},
        {"music_recognition_clip_limit", "music_recognition_decode_failed"},
        {"music_recognition_incomplete", "music_recognition_incomplete"},
        {"mp4_audio_probe_failed", "music_recognition_decode_failed"},
    };
    for (const auto& [produced, reply] : table) EXPECT_EQ(normalise_reply_code(produced), reply) << produced;
    clip_audio::ClipDecodeStats failed;
    failed.code = "music_recognition_incomplete";
    EXPECT_EQ(clip_audio::write_clip_decode_stats(failed),
              "{\"schema\":1,\"ok\":false,\"code\":\"music_recognition_incomplete\",\"samples\":0,\"networkMs\":0,"
              "\"fetchedBytes\":0,\"pages\":0,\"sourceTotalBytes\":0}");
}

struct SpanCase {
    const char* file;
    const char* reference;  // what ffmpeg plays from the span's start, at the file's rate
    std::uint16_t channels;
    std::size_t step;  // output samples per source frame: 44,100 / the file's rate
    std::uint64_t start_ms;
};

TEST(RecognitionSpanDecode, SamplesLineUpWithWhatFfmpegPlays) {
    // A step of 2 stands for a 22,050 Hz file: its frame i is compared with output sample 2i. The
    // stereo row starts at 60 s, so a span deep inside a file is tested as well as one at the
    // beginning.
    const SpanCase table[] = {
        {"music_clip_3s_mono_faststart.m4a", "music_clip_3s_mono_faststart.head4096.s16le", 1, 2, 0},
        {"music_clip_95s_stereo.m4a", "music_clip_95s_stereo.at60s4096.s16le", 2, 1, 60'000},
    };
    for (const SpanCase& c : table) {
        SCOPED_TRACE(c.file);
        test_audio::MemorySource memory(test_audio::fixture_bytes(c.file));
        ASSERT_TRUE(memory.source);
        auto decoded = recognition_client::decode::decode_for_scan(*memory.source, c.start_ms, c.start_ms + 2000, 2000,
                                                                   memory.cancel, *memory.stats);
        ASSERT_TRUE(decoded) << decoded.error().code();
        ASSERT_EQ(decoded->size(), 88'200U);
        const auto want = test_audio::fixture_pcm(c.reference);
        int worst = 0;
        // The reference is interleaved, so its size is divided by the channel count to get frames.
        // Channels of 101 and 104 sum to 205 and give 102 after integer division; the largest
        // difference over the frames is kept.
        for (std::size_t i = 0; i < want.size() / c.channels; ++i) {
            int mono = 0;
            for (std::uint16_t ch = 0; ch < c.channels; ++ch) mono += want[i * c.channels + ch];
            worst = std::max(worst, std::abs((*decoded)[i * c.step] - mono / c.channels));
        }
        // Scaled by 32,767 here and 32,768 by ffmpeg, each channel rounded
        // there before the mean: a few steps apart, where one sample of
        // misalignment would be hundreds.
        EXPECT_LE(worst, 8);
    }
}

TEST(RecognitionSpanDecode, CancelAndSpanMismatchStopTheDecode) {
    test_audio::MemorySource mismatch(test_audio::fixture_bytes("music_clip_3s_mono_faststart.m4a"));
    // The fourth argument is the span length the caller expects: 0 to 2000 against 1999 is one
    // millisecond off and is refused.
    auto limit = recognition_client::decode::decode_for_scan(*mismatch.source, 0, 2000, 1999, mismatch.cancel,
                                                             *mismatch.stats);
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().code(), "music_recognition_clip_limit");
    test_audio::MemorySource source(test_audio::fixture_bytes("music_clip_3s_mono_faststart.m4a"));
    // The flag is already up before the call, and the span is one that decodes in the test above,
    // so the cancel is what stops it.
    const auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto stopped = recognition_client::decode::decode_for_scan(*source.source, 0, 2000, 2000, cancel, *source.stats);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), "music_cancelled");
}

}  // namespace
}  // namespace korvanel::donation_music::recognition_worker
