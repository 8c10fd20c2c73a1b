// The checks the local fingerprint work runs on its inputs: the clip WAV
// header, the fingerprint invariants and the elapsed-time budget.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "donation_music/acoustic/fingerprint.h"
#include "donation_music/local_fingerprint/wav.h"
#include "donation_music/local_fingerprint/work_budget.h"
#include "harness/temp_root.h"

namespace korvanel::donation_music {
namespace {

void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

struct WavShape {
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    std::uint64_t frames = 1;
    std::int32_t riff_skew = 0;
    bool extra_chunk = false;
};

std::string wav(const WavShape& w) {
    const std::uint32_t block = w.channels * (w.bits / 8);
    const std::uint64_t data = w.frames * block;
    const std::string extra = w.extra_chunk ? std::string("LIST") + std::string("\x04\0\0\0abcd", 8) : "";
    std::string s = "RIFF";
    put32(s, static_cast<std::uint32_t>(36 + extra.size() + data + w.riff_skew));
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 1);
    put16(s, w.channels);
    put32(s, w.rate);
    put32(s, w.rate * block);
    put16(s, static_cast<std::uint16_t>(block));
    put16(s, w.bits);
    s += extra;
    s += "data";
    put32(s, static_cast<std::uint32_t>(data));
    s.append(data, '\0');
    return s;
}

WavShape shape(void (*change)(WavShape&)) {
    WavShape w;
    change(w);
    return w;
}

TEST(ClipWav, AcceptsOnlyTheCanonicalBoundedHeader) {
    struct Case {
        const char* name;
        WavShape shape;
        bool ok;
    };
    const Case cases[] = {
        {"one_stereo_frame", {}, true},
        {"no_samples", shape([](WavShape& w) { w.frames = 0; }), false},
        {"ten_minutes_mono_22050", shape([](WavShape& w) { w.channels = 1; w.rate = 22050; w.frames = 13'230'000; }), true},
        {"past_ten_minutes", shape([](WavShape& w) { w.channels = 1; w.rate = 22050; w.frames = 13'230'001; }), false},
        {"24_bit", shape([](WavShape& w) { w.bits = 24; }), false},
        {"three_channels", shape([](WavShape& w) { w.channels = 3; }), false},
        {"chunk_before_data", shape([](WavShape& w) { w.extra_chunk = true; }), false},
        {"riff_size_one_more", shape([](WavShape& w) { w.riff_skew = 1; }), false},
        {"riff_size_one_less", shape([](WavShape& w) { w.riff_skew = -1; }), false},
        {"rate_7999", shape([](WavShape& w) { w.rate = 7999; }), false},
        {"rate_96000", shape([](WavShape& w) { w.rate = 96000; }), true},
    };
    testing::TempRoot root;
    for (const Case& c : cases) {
        const auto path = root.write(std::string(c.name) + ".wav", wav(c.shape));
        auto opened = local_fingerprint_wav::open_wav(path.string());
        ASSERT_EQ(opened.ok(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(opened->frames(), c.shape.frames) << c.name;
            EXPECT_EQ(opened->sample_rate(), c.shape.rate);
            EXPECT_EQ(opened->channels(), c.shape.channels);
            EXPECT_EQ(::lseek(opened->fd(), 0, SEEK_CUR), 44);
        } else {
            EXPECT_EQ(opened.error().code(), local_fingerprint_wav::kWavInvalid) << c.name;
        }
    }
}

TEST(ClipWav, RefusesDirectoriesLinksAndShortFiles) {
    testing::TempRoot root;
    const auto good = root.write("good.wav", wav({}));
    const auto link = root.path() / "link.wav";
    std::filesystem::create_symlink(good, link);
    std::filesystem::create_directory(root.path() / "folder.wav");
    const auto short_file = root.write("short.wav", wav({}).substr(0, 43));
    for (const auto& p : {link, root.path() / "folder.wav", short_file, root.path() / "missing.wav"}) {
        auto opened = local_fingerprint_wav::open_wav(p.string());
        ASSERT_FALSE(opened.ok()) << p;
        EXPECT_EQ(opened.error().code(), local_fingerprint_wav::kWavInvalid);
    }
    EXPECT_TRUE(local_fingerprint_wav::open_wav(good.string()).ok());
}

using acoustic::AcousticFingerprint;
using acoustic::AcousticLandmark;

std::uint32_t hash(std::uint32_t d, std::uint32_t first, std::uint32_t second) { return (second << 16) | (first << 8) | d; }

// 30 landmarks with 30 distinct hashes over 15 distinct peak pairs, one per
// frame, all well formed.
AcousticFingerprint rich() {
    AcousticFingerprint fp{1, 10'000, {}};
    for (std::uint16_t i = 0; i < 30; ++i) {
        fp.points.push_back({hash(2 + i / 15, 10 + (i % 15), 100 + (i % 15)), i});
    }
    return fp;
}

std::string code_of(const AcousticFingerprint& fp) {
    const Status s = acoustic::validate_fingerprint(fp);
    return s.ok() ? "" : s.error().code();
}

TEST(AcousticFingerprintCheck, InvariantsAndInformationContent) {
    const std::string invalid(acoustic::kFingerprintInvalid);
    const std::string low(acoustic::kLowInformation);
    EXPECT_EQ(code_of(rich()), "");

    struct Case {
        const char* name;
        void (*change)(AcousticFingerprint&);
        const std::string* code;
    };
    const Case cases[] = {
        {"schema_2", [](AcousticFingerprint& f) { f.schema = 2; }, &invalid},
        {"duration_1999", [](AcousticFingerprint& f) { f.duration_ms = 1999; }, &invalid},
        {"duration_36001", [](AcousticFingerprint& f) { f.duration_ms = 36'001; }, &invalid},
        {"empty", [](AcousticFingerprint& f) { f.points.clear(); }, &low},
        {"23_landmarks", [](AcousticFingerprint& f) { f.points.resize(23); }, &low},
        {"repeated_landmark", [](AcousticFingerprint& f) { f.points[5] = f.points[4]; }, &invalid},
        {"out_of_order", [](AcousticFingerprint& f) { std::swap(f.points[3], f.points[4]); }, &invalid},
        {"byte_3_set", [](AcousticFingerprint& f) { f.points[0].hash |= 0x0100'0000; }, &invalid},
        {"distance_17", [](AcousticFingerprint& f) { f.points[0].hash = hash(17, 10, 100); }, &invalid},
        {"close_peaks", [](AcousticFingerprint& f) { f.points[0].hash = hash(2, 100, 102); }, &invalid},
        {"peak_225", [](AcousticFingerprint& f) { f.points[0].hash = hash(2, 225, 100); }, &invalid},
        {"eleven_peak_pairs",
         [](AcousticFingerprint& f) {
             // Many distinct peak values, but only 11 distinct pairs of them.
             for (std::size_t i = 0; i < f.points.size(); ++i) {
                 const std::uint32_t k = i % 11;
                 f.points[i].hash = hash(2 + static_cast<std::uint32_t>(i / 11), 10 + 3 * k, 150 + 5 * k);
             }
         },
         &low},
        {"nineteen_hashes",
         [](AcousticFingerprint& f) {
             for (std::size_t i = 0; i < f.points.size(); ++i) f.points[i].hash = hash(2, 10 + (i % 19), 100 + (i % 19));
         },
         &low},
    };
    for (const Case& c : cases) {
        AcousticFingerprint fp = rich();
        c.change(fp);
        EXPECT_EQ(code_of(fp), *c.code) << c.name;
    }
}

TEST(AcousticFingerprintCheck, LandmarksMustEndInsideTheWindow) {
    // duration 2,000 ms: F = 62; frame + 2d + 4 may reach F + 1 = 63.
    AcousticFingerprint fp = rich();
    fp.duration_ms = 2000;
    fp.points.resize(29);
    for (std::uint16_t i = 0; i < 29; ++i) fp.points[i].frame = i;
    fp.points.push_back({hash(2, 40, 200), 55});
    EXPECT_EQ(code_of(fp), "");
    fp.points.back().frame = 61;
    EXPECT_EQ(code_of(fp), acoustic::kFingerprintInvalid);
}

TEST(WorkBudget, CancelFirstThenFifteenSeconds) {
    using local_fingerprint::check_work_budget;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    const local_fingerprint::WorkBudget budget{cancel, start};
    EXPECT_FALSE(check_work_budget(budget, start + std::chrono::seconds(15)));
    EXPECT_EQ(check_work_budget(budget, start + std::chrono::seconds(15) + std::chrono::nanoseconds(1)),
              std::string(local_fingerprint::kWorkLimit));
    EXPECT_FALSE(check_work_budget(budget, start - std::chrono::seconds(1)));
    EXPECT_FALSE(check_work_budget(budget));
    cancel->store(true);
    EXPECT_EQ(check_work_budget(budget, start + std::chrono::seconds(30)), std::string(local_fingerprint::kCancelled));
}

}  // namespace
}  // namespace korvanel::donation_music
