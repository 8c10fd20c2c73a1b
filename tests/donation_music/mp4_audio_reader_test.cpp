// The demuxer and decoder over a range source: the first kept frame of a
// file with priming is the first frame ffmpeg itself plays, a seek lands on
// the same samples, and what is not plain MP4 audio never gets a decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "donation_music/mp4_audio_reader/mp4_audio_reader.h"
#include "music_audio_fixture.h"

namespace korvanel::donation_music::audio::mp4_audio_reader {
namespace {

using test_audio::fixture_bytes;
using test_audio::fixture_pcm;
using test_audio::MemorySource;

// Full scale is 32768, one more than the largest sample, so +1.0 becomes 32768 and the last clamp
// brings it to 32767, while -1.0 fits as -32768. Without that clamp the cast would go out of
// range.
std::int16_t to_s16(float x) {
    const double v = std::round(static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 32768.0);
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// Frames from `first` on, `count` of them, placed by each buffer's start.
std::vector<std::int16_t> decode_frames(Mp4AudioReader& reader, std::uint64_t first, std::uint64_t count) {
    std::vector<std::int16_t> out;
    const std::uint32_t rate = reader.sample_rate();
    const std::uint16_t channels = reader.channels();
    std::uint64_t next = first;
    while (next < first + count) {
        auto packet = reader.next_packet();
        // An error ends the loop, the end of the file included, so the result can be short.
        // expect_near_reference compares the sizes first and reports that.
        if (!packet.ok()) break;
        auto buffer = reader.decode_packet();
        if (!buffer.ok()) break;
        if (buffer->frames == 0) continue;
        // The start time is turned back into a frame number. Rounding matters because a time in
        // seconds is seldom exact: 60 s at 44,100 Hz must give 2,646,000 and not one less.
        const auto start = static_cast<std::uint64_t>(std::llround(*buffer->start_seconds * rate));
        const std::uint64_t end = start + buffer->frames;
        // Buffers that end before the wanted frame are dropped, which happens after a seek that
        // lands early. next moves forward alone, so no frame is taken twice.
        if (end <= next) continue;
        EXPECT_LE(start, next);
        const std::uint64_t upto = std::min(end, first + count);
        for (std::uint64_t f = next; f < upto; ++f) {
            // Samples are interleaved by channel. In a stereo buffer starting at frame 1024, frame
            // 1500 is at 952 and 953.
            for (std::uint16_t c = 0; c < channels; ++c) out.push_back(to_s16(buffer->samples[(f - start) * channels + c]));
        }
        next = upto;
    }
    return out;
}

void expect_near_reference(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& want) {
    // ASSERT leaves this helper but not the test that called it. It keeps the loop below from
    // indexing past the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    // ffmpeg rounds halves to even; the clip rounds them away from zero.
    EXPECT_LE(worst, 1);
}

struct ReferenceCase {
    const char* name;
    const char* file;
    const char* reference;
    double seek_seconds;
    std::uint64_t first_frame;
    std::uint32_t rate;
    std::uint16_t channels;
};

class ReaderMatchesFfmpeg : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReaderMatchesFfmpeg, FramesEqualWhatFfmpegPlays) {
    const ReferenceCase& c = GetParam();
    MemorySource memory(fixture_bytes(c.file));
    ASSERT_TRUE(memory.source);
    auto reader = Mp4AudioReader::open(*memory.source);
    ASSERT_TRUE(reader.ok()) << reader.error().code();
    ASSERT_TRUE((*reader)->track().time_base.has_value());
    ASSERT_TRUE((*reader)->open_decoder().ok());
    EXPECT_EQ((*reader)->sample_rate(), c.rate);
    EXPECT_EQ((*reader)->channels(), c.channels);
    ASSERT_TRUE((*reader)->seek(c.seek_seconds).ok());
    const auto want = fixture_pcm(c.reference);
    expect_near_reference(decode_frames(**reader, c.first_frame, want.size() / c.channels), want);
}

// The seek case aims at 59.9 s, frame 2,641,590, which is 4,410 frames before the reference at 60
// s. decode_frames drops that lead.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReaderMatchesFfmpeg,
    ::testing::Values(
        ReferenceCase{"StereoFromTheStart", "music_clip_95s_stereo.m4a", "music_clip_95s_stereo.head4096.s16le", 0.0,
                      0, 44100, 2},
        ReferenceCase{"StereoAfterASeek", "music_clip_95s_stereo.m4a", "music_clip_95s_stereo.at60s4096.s16le", 59.9,
                      2'646'000, 44100, 2},
        ReferenceCase{"MonoFaststart", "music_clip_3s_mono_faststart.m4a",
                      "music_clip_3s_mono_faststart.head4096.s16le", 0.0, 0, 22050, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4AudioReader, TakesTheAudioTrackBesideVideoAndReadsOnlyIts) {
    MemorySource memory(fixture_bytes("music_clip_2s_with_video.mp4"));
    ASSERT_TRUE(memory.source);
    auto reader = Mp4AudioReader::open(*memory.source);
    ASSERT_TRUE(reader.ok()) << reader.error().code();
    ASSERT_TRUE((*reader)->open_decoder().ok());
    const int audio = (*reader)->track().id;
    int packets = 0;
    // The failure that ends this loop is not told apart from the end of the track; the packet
    // count afterwards shows that enough was read. At 44,100 Hz, 2 s would be about 86 packets.
    for (auto p = (*reader)->next_packet(); p.ok(); p = (*reader)->next_packet()) {
        EXPECT_EQ(p->track_id, audio);
        ++packets;
    }
    EXPECT_GT(packets, 80);  // 2 s of 1,024-frame packets
}

TEST(Mp4AudioReader, ReportsTheSourceRateEvenAboveWhatAClipTakes) {
    MemorySource memory(fixture_bytes("music_clip_1s_96k.m4a"));
    ASSERT_TRUE(memory.source);
    auto reader = Mp4AudioReader::open(*memory.source);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE((*reader)->open_decoder().ok());
    EXPECT_EQ((*reader)->sample_rate(), 96000u);
}

TEST(Mp4AudioReader, RefusesWhatIsNotMp4Audio) {
    // A WAV file and bytes that merely start like an MP4 box.
    std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    wav.resize(4096, 0);
    // The file opens with a well-formed 16-byte ftyp box, then holds 0xff to the end, so the next
    // box header is nonsense.
    std::vector<std::uint8_t> junk = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0, 0, 0, 0};
    junk.resize(4096, 0xff);
    for (const auto& bytes : {wav, junk}) {
        MemorySource memory(bytes);
        ASSERT_TRUE(memory.source);
        auto reader = Mp4AudioReader::open(*memory.source);
        // Opening may succeed on bytes that look close enough, so the check is that no packet
        // comes out after a decoder was opened.
        if (reader.ok()) {
            EXPECT_FALSE((*reader)->open_decoder().ok() && (*reader)->next_packet().ok());
        } else {
            EXPECT_TRUE(reader.error().code() == kProbeFailed || reader.error().code() == kNoTrack);
        }
    }
}

TEST(Mp4AudioReader, AFailedSourceReadIsAReadFailureWithItsCodeInTheSlot) {
    MemorySource memory(fixture_bytes("music_clip_95s_stereo.m4a"));
    ASSERT_TRUE(memory.source);
    auto reader = Mp4AudioReader::open(*memory.source);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE((*reader)->open_decoder().ok());
    memory.cancel->store(true);
    // Packets from data already read can still come after the cancel, hence the loop. The 95 s
    // file has about 4,100 packets, so 10,000 tries are enough to reach its end.
    Result<PacketInfo> packet = (*reader)->next_packet();
    for (int i = 0; i < 10'000 && packet.ok(); ++i) packet = (*reader)->next_packet();
    ASSERT_FALSE(packet.ok());
    EXPECT_EQ(packet.error().code(), kReadFailed);
    // The reader reports a general read failure; the cause, here the cancel, is found in the
    // source's stats.
    EXPECT_EQ(memory.stats->failure(), "music_cancelled");
}

}  // namespace
}  // namespace korvanel::donation_music::audio::mp4_audio_reader
