// The parent's reading of a clip worker's output, fed from a file the test
// writes: each way the output can break maps to its code and leaves no file
// in the clips folder; a good output becomes a read-only clip whose digest is
// the SHA-256 of the WAV, deleted on release.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/crypto.h"
#include "donation_music/clip_audio/collect.h"
#include "harness/temp_root.h"

namespace korvanel::donation_music::clip_audio {
namespace {

// Builds a worker's output stream in memory, lets a test spoil one part of it, and feeds it
// through a file into collect_worker_output. The stream is a length-prefixed header record, the
// WAV, then a length-prefixed statistics record. The WAV depends on kWindow alone, so editing the
// header in Output makes it disagree with unchanged samples. ClipCollect supplies the descriptor,
// the cancel flag and the clips folder that the tests then inspect. A separate test covers how a
// worker's error text is sorted into kinds.
const ClipWindow kWindow{0, 100, 100, false};  // 800 frames at 8 kHz mono

// The prefix is four bytes, lowest first: 300 is 0x012C and goes out as 2C 01 00 00. An explicit
// length makes the prefix disagree with the JSON.
std::string record(const std::string& json, std::optional<std::uint32_t> length = std::nullopt) {
    const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(json.size()));
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + json;
}

std::string wav_bytes() {
    const ClipPlan plan = *plan_clip(kWindow, 8000, 1);
    const auto header = *wav_header(plan);
    std::string wav(header.begin(), header.end());
    // Two bytes per frame, 1600 in all. The period of 251 shares no factor with power-of-two block
    // sizes, so a repeated or shifted block would show in the digest.
    for (std::uint64_t i = 0; i < plan.frames * 2; ++i) wav += static_cast<char>(i % 251);
    return wav;
}

struct Output {
    // 1644 is the 44-byte WAV header plus 800 frames of 2 bytes. The defaults must agree with
    // kWindow, or a broken case could fail for the wrong reason.
    ClipHeader header{2, 0, 100, 8000, 1, 800, 1644};
    ClipStats stats{2, 120, 262'144, 1, 300'000};
    std::optional<std::uint32_t> header_length;
    std::string tail;
    std::size_t cut = 0;  // bytes dropped from the end

    std::string bytes() const {
        std::string s = record(write_clip_header(header), header_length) + wav_bytes() +
                        record(write_clip_stats(stats)) + tail;
        // A cut of 3 falls inside the statistics; 200 reaches the WAV only while the statistics
        // record, prefix included, is shorter than 200 bytes.
        return s.substr(0, s.size() - cut);
    }
};

class ClipCollect : public ::testing::Test {
protected:
    Result<DecodedClip> collect(const std::string& output, bool cancelled = false) {
        const auto path = root.write("worker-output.bin", output);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Set before the collector starts, so the cancelled case does not depend on timing.
        std::atomic<bool> cancel{cancelled};
        auto clip = collect_worker_output(fd, kWindow, cancel, clips());
        ::close(fd);
        return clip;
    }
    std::filesystem::path clips() const { return root.path() / "clips"; }
    std::size_t files_in_clips() const {
        // The fixture does not create the folder, and directory_iterator throws on a missing one,
        // so missing counts as no files.
        if (!std::filesystem::exists(clips())) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(clips()), {}));
    }
    testing::TempRoot root;
};

TEST_F(ClipCollect, GoodOutputBecomesAReadOnlyClipWithItsDigest) {
    auto clip = collect(Output{}.bytes());
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->digest, crypto::sha256_hex(wav_bytes()));
    EXPECT_EQ(clip->frames, 800u);
    EXPECT_EQ(clip->duration_ms, 100u);
    EXPECT_EQ(clip->size, 1644u);
    EXPECT_EQ(clip->stats.pages, 1u);
    struct stat info {};
    ASSERT_EQ(::stat(clip->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
    EXPECT_EQ(clip->path.filename().string().rfind(".korvanel-clip-", 0), 0u);
    EXPECT_EQ(clip->path.filename().string().size(), 21u);
    // Copied before the move, because released removes the file when its block ends.
    const auto path = clip->path;
    { DecodedClip released = std::move(*clip); }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ClipCollect, BrokenOutputsMapToTheirCodesAndLeaveNoFile) {
    struct Case {
        const char* name;
        void (*change)(Output&);
        const char* code;
        bool cancelled = false;
    };
    const Case cases[] = {
        {"header_length_0", [](Output& o) { o.header_length = 0; }, "music_clip_decode_failed"},
        {"header_length_4097", [](Output& o) { o.header_length = 4097; }, "music_clip_decode_failed"},
        {"extra_byte", [](Output& o) { o.tail = "x"; }, "music_clip_decode_failed"},
        {"cut_in_the_statistics", [](Output& o) { o.cut = 3; }, "music_clip_incomplete"},
        {"cut_in_the_wav", [](Output& o) { o.cut = 200; }, "music_clip_incomplete"},
        {"other_window", [](Output& o) { o.header.clip_start_ms = 1; }, "music_clip_decode_failed"},
        {"frames_disagree", [](Output& o) { o.header.frames = 801; }, "music_clip_decode_failed"},
        {"rate_96000", [](Output& o) { o.header.sample_rate = 96'000; }, "music_clip_invalid"},
        {"six_channels", [](Output& o) { o.header.channels = 6; }, "music_clip_format_unsupported"},
        {"no_pages", [](Output& o) { o.stats.pages = 0; }, "music_clip_decode_failed"},
        {"network_over_25s", [](Output& o) { o.stats.network_ms = 25'001; }, "music_clip_decode_failed"},
        {"cancelled", [](Output&) {}, "music_cancelled", true},
    };
    for (const Case& c : cases) {
        Output o;
        c.change(o);
        auto clip = collect(o.bytes(), c.cancelled);
        ASSERT_FALSE(clip.ok()) << c.name;
        EXPECT_EQ(clip.error().code(), c.code) << c.name;
        // All cases share one folder, so checking inside the loop names the case that left a file.
        EXPECT_EQ(files_in_clips(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace korvanel::donation_music::clip_audio

namespace korvanel::donation_music::clip_audio {
namespace {

TEST(WorkerError, OnlyOneCanonicalCodeCounts) {
    using Kind = WorkerError::Kind;
    struct Case {
        std::string text;
        Kind kind;
        // Stays empty for the kinds other than code, where the result must carry no code either.
        const char* code = "";
    };
    const Case cases[] = {
        {"", Kind::empty},
        {"music_clip_invalid\n", Kind::code, "music_clip_invalid"},
        {"music_clip_source_range_rejected", Kind::code, "music_clip_source_range_rejected"},
        {"music_clip_invalid\n\n", Kind::unrecognised},
        {"music_recognition_source_range_rejected\n", Kind::unrecognised},
        {"music_clip_decode_failed", Kind::code, "music_clip_decode_failed"},
        {"\n", Kind::unrecognised},
        {"panic: something", Kind::unrecognised},
        {std::string("music_clip_invalid\xff"), Kind::unrecognised},
        {std::string(4097, 'a'), Kind::unrecognised},
    };
    for (const Case& c : cases) {
        const WorkerError e = classify_worker_error(c.text, false);
        EXPECT_EQ(e.kind, c.kind) << c.text.substr(0, 40);
        EXPECT_EQ(e.code, c.code) << c.text.substr(0, 40);
    }
    // The same empty text is Kind::empty when the flag is false.
    EXPECT_EQ(classify_worker_error("", true).kind, Kind::unrecognised);

    // The 10,000 bytes fit in a Linux pipe's default buffer, so one thread can write them all
    // before reading. Closing the write end lets the reader reach the end of input.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string big(10'000, 'b');
    ASSERT_EQ(::write(pipe_fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    ::close(pipe_fds[1]);
    EXPECT_EQ(read_worker_error(pipe_fds[0]).kind, Kind::unrecognised);
}

}  // namespace
}  // namespace korvanel::donation_music::clip_audio
