// The worker's decoding of a window into the clip layout, read back by the
// parent's own collector: sizes and rates from the plan, samples equal to
// what ffmpeg plays, and the codes of sources a clip cannot come from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "donation_music/clip_audio/collect.h"
#include "donation_music/audio/mp4_preflight.h"
#include "donation_music/clip_worker/decode_clip.h"
#include "harness/temp_root.h"
#include "music_audio_fixture.h"

namespace korvanel::donation_music::clip_audio {
namespace {

using test_audio::fixture_bytes;
using test_audio::fixture_pcm;
using test_audio::MemorySource;

struct Decoded {
    Status worker;
    Result<DecodedClip> clip;
};

// The worker's output goes through a pipe into the collector, as between
// the two processes.
Decoded decode_through_pipe(MemorySource& memory, const ClipWindow& window, const std::filesystem::path& clips) {
    std::filesystem::create_directories(clips);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Status worker = ok_status();
    std::thread writer([&] {
        worker = decode::decode_clip(*memory.source, window, *memory.cancel, *memory.stats,
                                     memory.source->total_bytes(), fds[1]);
        ::close(fds[1]);
    });
    std::atomic<bool> cancel{false};
    Result<DecodedClip> clip = collect_worker_output(fds[0], window, cancel, clips);
    writer.join();
    return {worker, std::move(clip)};
}

std::vector<std::int16_t> clip_samples(const DecodedClip& clip, std::size_t count) {
    std::vector<std::uint8_t> bytes(count * 2);
    EXPECT_EQ(::pread(clip.fd, bytes.data(), bytes.size(), 44), static_cast<ssize_t>(bytes.size()));
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

struct ClipCase {
    const char* name;
    const char* file;
    ClipWindow window;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint64_t frames;
    const char* reference;  // the first frames of the clip as ffmpeg plays them
};

class ClipDecodes : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipDecodes, TheClipHasThePlannedFramesAndFfmpegsSamples) {
    const ClipCase& c = GetParam();
    korvanel::testing::TempRoot root;
    MemorySource memory(fixture_bytes(c.file));
    ASSERT_TRUE(memory.source);
    Decoded d = decode_through_pipe(memory, c.window, root.path() / "clips");
    ASSERT_TRUE(d.worker.ok()) << d.worker.error().code() << " " << d.worker.error().message();
    ASSERT_TRUE(d.clip.ok()) << d.clip.error().code();
    EXPECT_EQ(d.clip->sample_rate, c.rate);
    EXPECT_EQ(d.clip->channels, c.channels);
    EXPECT_EQ(d.clip->frames, c.frames);
    EXPECT_EQ(d.clip->size, 44 + c.frames * c.channels * 2);
    if (c.reference == nullptr) return;
    const auto want = fixture_pcm(c.reference);
    const auto got = clip_samples(*d.clip, want.size());
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, 1);  // ffmpeg rounds halves to even
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ClipDecodes,
    ::testing::Values(
        ClipCase{"FromTheStart", "music_clip_95s_stereo.m4a", {0, 2'000, 2'000}, 44100, 2, 88'200,
                 "music_clip_95s_stereo.head4096.s16le"},
        ClipCase{"SixtyToNinety", "music_clip_95s_stereo.m4a", {60'000, 90'000, 30'000}, 44100, 2, 1'323'000,
                 "music_clip_95s_stereo.at60s4096.s16le"},
        // Read front to back: the seek before a later start needs no seek
        // of the source.
        ClipCase{"FragmentedFromTheStart", "music_clip_3s_fragmented.m4a", {0, 1'000, 1'000}, 44100, 1, 44'100,
                 nullptr},
        ClipCase{"FragmentedLater", "music_clip_3s_fragmented.m4a", {1'000, 2'500, 1'500}, 44100, 1, 66'150, nullptr},
        ClipCase{"MonoAtHalfRate", "music_clip_3s_mono_faststart.m4a", {0, 2'500, 2'500}, 22050, 1, 55'125,
                 "music_clip_3s_mono_faststart.head4096.s16le"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    const char* file;
    ClipWindow window;
    const char* code;
};

class ClipRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ClipRefused, TheWorkerAnswersItsCodeAndTheParentKeepsNoFile) {
    const RefusedCase& c = GetParam();
    korvanel::testing::TempRoot root;
    MemorySource memory(fixture_bytes(c.file));
    ASSERT_TRUE(memory.source);
    Decoded d = decode_through_pipe(memory, c.window, root.path() / "clips");
    ASSERT_FALSE(d.worker.ok());
    EXPECT_EQ(canonical_clip_code(d.worker.error().code()), c.code) << d.worker.error().code() << " " << d.worker.error().message();
    EXPECT_FALSE(d.clip.ok());
    if (std::filesystem::exists(root.path() / "clips")) {
        EXPECT_TRUE(std::filesystem::is_empty(root.path() / "clips"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ClipRefused,
    ::testing::Values(
        // The layout walk already refuses a rate no clip takes.
        RefusedCase{"RateAboveFortyEightKilohertz", "music_clip_1s_96k.m4a", {0, 500, 500}, "music_clip_decode_failed"},
        RefusedCase{"StreamEndsBeforeTheClip", "music_clip_3s_mono_faststart.m4a", {1'000, 5'000, 4'000},
                    "music_clip_incomplete"},
        RefusedCase{"NotAnMp4", "music_clip_3s_mono_faststart.head4096.s16le", {0, 50, 50},
                    "music_clip_decode_failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClipDecode, SamplesBecomeSixteenBitsClampedWithHalvesAwayFromZero) {
    struct Case {
        float x;
        std::int16_t want;
    };
    for (const Case c : {Case{1.5f, 32767}, Case{1.0f, 32767}, Case{-1.0f, -32768}, Case{-2.0f, -32768},
                         Case{0.5f, 16384}, Case{0.0f, 0}, Case{1.5f / 32768.0f, 2}, Case{-1.5f / 32768.0f, -2}}) {
        EXPECT_EQ(decode::pcm16(c.x), c.want) << c.x;
    }
}

}  // namespace
}  // namespace korvanel::donation_music::clip_audio

namespace korvanel::donation_music::clip_audio {
namespace {

// The layout walk over the committed files made by ffmpeg: plain and
// faststart audio pass seekable, the fragmented one passes marked not
// seekable, and a file with a video track is no plain audio layout.
TEST(ClipPreflightFixtures, FragmentedIsNotSeekableAndAVideoTrackIsRefused) {
    struct Case {
        const char* file;
        bool passes;
        bool seekable;
    };
    for (const Case c : {Case{"music_clip_95s_stereo.m4a", true, true},
                         Case{"music_clip_3s_mono_faststart.m4a", true, true},
                         Case{"music_clip_3s_fragmented.m4a", true, false},
                         Case{"music_clip_2s_with_video.mp4", false, true}}) {
        MemorySource memory(fixture_bytes(c.file));
        ASSERT_TRUE(memory.source) << c.file;
        Status checked = audio::mp4_preflight::preflight_source(*memory.source);
        ASSERT_EQ(checked.ok(), c.passes) << c.file;
        if (!c.passes) {
            EXPECT_EQ(canonical_clip_code(checked.error().code()), "music_clip_decode_failed");
            continue;
        }
        EXPECT_EQ(memory.source->seekable(), c.seekable) << c.file;
    }
}

}  // namespace
}  // namespace korvanel::donation_music::clip_audio
