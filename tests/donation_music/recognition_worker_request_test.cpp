// The scan decode worker's request rules, reply header and code table.
#include <gtest/gtest.h>

#include <string>

#include "donation_music/recognition_worker/recognition_worker.h"

namespace korvanel::donation_music::recognition_worker {
namespace {

std::string request(const std::string& id, std::uint64_t duration, std::uint64_t start, std::uint64_t end,
                    const std::string& url = "https://rr3.googlevideo.com/videoplayback?id=1") {
    return "{\"schema\":1,\"videoId\":\"" + id + "\",\"sourceUrl\":\"" + url + "\",\"durationMs\":" +
           std::to_string(duration) + ",\"startMs\":" + std::to_string(start) + ",\"endMs\":" + std::to_string(end) + "}";
}

TEST(RecognitionDecodeRequest, RulesTable) {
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
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().code(), "music_recognition_decode_failed");
        }
    }
}

TEST(RecognitionDecodeReply, CodesFoldIntoWhatACallerMayTellApart) {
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
    ClipDecodeStats failed;
    failed.code = "music_recognition_incomplete";
    EXPECT_EQ(write_stats_header(failed),
              "{\"schema\":1,\"ok\":false,\"code\":\"music_recognition_incomplete\",\"samples\":0,\"networkMs\":0,"
              "\"fetchedBytes\":0,\"pages\":0,\"sourceTotalBytes\":0}");
}

}  // namespace
}  // namespace korvanel::donation_music::recognition_worker
