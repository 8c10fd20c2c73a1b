// Music recognition on audio the tests make: the fingerprint of a window, the
// match against reference windows, the denied-recordings file, learning a
// refused clip and recognising it again when it comes back cut, shifted and
// re-encoded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "donation_music/acoustic/matching.h"
#include "donation_music/acoustic/transform.h"
#include "donation_music/local_fingerprint/learn_scan.h"
#include "donation_music/local_fingerprint/store.h"
#include "donation_music/local_fingerprint/windows.h"
#include "harness/temp_root.h"

namespace korvanel::donation_music {
namespace {

namespace fs = std::filesystem;
using acoustic::AcousticFingerprint;
using local_fingerprint::WorkBudget;

// The first member is the cancel flag, null here so nothing can stop the work; the second is the
// clock read at this call. Taking a new budget for each step keeps the seconds spent making audio
// out of a later step's reading.
WorkBudget fresh_budget() { return WorkBudget{nullptr, std::chrono::steady_clock::now()}; }

// The number is written in decimal and right-aligned, so hex64(1000, 'b') is sixty b's and then
// 1000. Decimal digits are valid hex digits, so the result has the form of a SHA-256 digest as
// long as `fill` is a hex digit too.
std::string hex64(std::uint32_t n, char fill = '0') {
    std::string s(64, fill);
    const std::string digits = std::to_string(n);
    s.replace(64 - digits.size(), digits.size(), digits);
    return s;
}

// A melody over a bass line, notes of 250 ms with harmonics and a soft
// attack: enough strong, moving peaks to look like music. `seed` picks the
// tune; the same seed gives the same song.
std::vector<std::int16_t> song(std::uint32_t rate, double seconds, unsigned seed, double start_seconds = 0) {
    std::mt19937 rng(seed);
    const double scale[] = {261.63, 293.66, 329.63, 392.0, 440.0, 523.25, 587.33, 659.25, 783.99, 880.0};
    const double note_seconds = 0.25;
    // Two spare notes keep the last index in range: 10.37 s + 6 s is 65.48 notes, so 67 are drawn
    // and index 65 is the highest used.
    const std::size_t notes = static_cast<std::size_t>((start_seconds + seconds) / note_seconds) + 2;
    std::vector<double> melody(notes);
    std::vector<double> bass(notes);
    // Notes are drawn from the song's beginning even when the audio starts later, melody and bass
    // in turn. Note i therefore does not depend on the length or start asked for, and song(rate,
    // 6, 21, 10.37) is a true cut out of song(rate, 30, 21). Drawing all the melody first would
    // break this for the bass.
    for (std::size_t i = 0; i < notes; ++i) {
        melody[i] = scale[rng() % 10] * (rng() % 2 == 0 ? 1.0 : 2.0);
        bass[i] = scale[rng() % 5] / 2;
    }
    const auto count = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> out(count);
    for (std::size_t n = 0; n < count; ++n) {
        // Time counts from the song's origin, not from the cut, so the phase of every sine in a
        // cut agrees with the full song.
        const double t = start_seconds + static_cast<double>(n) / rate;
        const auto note = static_cast<std::size_t>(t / note_seconds);
        const double in_note = t - static_cast<double>(note) * note_seconds;
        // The level rises linearly over 10 ms, which avoids a click at each note, and then decays
        // to about 0.47 of its value by the end of the 250 ms.
        const double envelope = std::min(1.0, in_note / 0.01) * std::exp(-3.0 * in_note);
        double v = 0;
        for (int h = 1; h <= 3; ++h) {
            v += 0.3 / h * std::sin(2 * std::numbers::pi * melody[note] * h * t);
        }
        // The bass index is halved, so a bass note lasts two melody notes, 500 ms.
        v += 0.25 * std::sin(2 * std::numbers::pi * bass[note / 2] * t);
        // The amplitudes add up to at most 0.3 + 0.15 + 0.1 + 0.25 = 0.8, so a sample stays within
        // 9,600 and the cast cannot overflow.
        out[n] = static_cast<std::int16_t>(std::lround(12000.0 * envelope * v));
    }
    return out;
}

// WAV fields are little-endian, so the low byte goes first whatever the byte order of the machine;
// put32 builds on this by writing its low half first.
void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// Interleaved samples as a canonical 44-byte-header WAV.
std::string wav_bytes(const std::vector<std::int16_t>& interleaved, std::uint32_t rate, std::uint16_t channels) {
    // Counts samples of all channels, two bytes each.
    const auto data = static_cast<std::uint32_t>(interleaved.size() * 2);
    std::string s = "RIFF";
    // The RIFF size leaves out the first 8 bytes, so it is the 44-byte header less 8, plus the
    // data.
    put32(s, 36 + data);
    s += "WAVEfmt ";
    put32(s, 16);
    // Format tag 1 is plain integer PCM; the 16 written before it is the length of this fmt block.
    put16(s, 1);
    put16(s, channels);
    put32(s, rate);
    // Bytes per second: 88,200 for mono at 44,100 Hz. The next field is the bytes in one frame, 2
    // for mono and 4 for stereo.
    put32(s, rate * channels * 2);
    put16(s, static_cast<std::uint16_t>(channels * 2));
    put16(s, 16);
    s += "data";
    put32(s, data);
    // The cast keeps the two's complement bits, so -1 is stored as FF FF.
    for (std::int16_t v : interleaved) put16(s, static_cast<std::uint16_t>(v));
    return s;
}

std::string write_wav(const testing::TempRoot& root, const std::string& name, const std::vector<std::int16_t>& samples,
                      std::uint32_t rate, std::uint16_t channels = 1) {
    return root.write(name, wav_bytes(samples, rate, channels)).string();
}

// Through AAC and back with Debian's ffmpeg, as a re-uploaded video would be.
std::vector<std::int16_t> through_aac(const testing::TempRoot& root, const std::vector<std::int16_t>& samples,
                                      std::uint32_t rate) {
    const std::string in = write_wav(root, "aac-in.wav", samples, rate);
    const std::string m4a = (root.path() / "aac.m4a").string();
    const std::string raw = (root.path() / "aac.raw").string();
    const std::string encode = "ffmpeg -nostdin -loglevel error -y -i " + in + " -c:a aac -b:a 128k " + m4a;
    // The output is raw samples without a header, mixed to one channel at the input's rate, so the
    // loop below can read it as plain 16-bit pairs.
    const std::string decode =
        "ffmpeg -nostdin -loglevel error -y -i " + m4a + " -ac 1 -ar " + std::to_string(rate) + " -f s16le " + raw;
    // A failed command gives an empty result rather than a test failure here, so the caller has to
    // check the length. Decoding is not tried when encoding fails.
    if (std::system(encode.c_str()) != 0 || std::system(decode.c_str()) != 0) return {};
    std::ifstream file(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Both bytes pass through an unsigned type first; a negative char would otherwise fill the
        // upper bits with ones. Bytes 80 01 give 0x0180, which is 384.
        out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return out;
}

// ---- fingerprint -----------------------------------------------------------

TEST(AcousticFingerprint, SampleRateAndLengthBoundsTable) {
    // `skew` is in samples and is added to seconds * rate, so a row can sit one sample outside a
    // limit.
    struct Shape {
        std::uint32_t rate;
        std::uint64_t seconds;
        std::int64_t skew;
        const char* code;  // none: accepted
    };
    // Both limits are inclusive: 8,000 to 96,000 Hz and 2 to 36 s. The rows with a bad rate last 4
    // s, so only the rate can refuse them, and the rows with a bad length use a good rate. At
    // 44,100 Hz, 88,200 samples pass and 88,199 do not.
    const Shape table[] = {
        {7999, 4, 0, "music_acoustic_sample_rate_invalid"},
        {96'001, 4, 0, "music_acoustic_sample_rate_invalid"},
        {8000, 4, 0, nullptr},
        {96'000, 4, 0, nullptr},
        {44'100, 2, 0, nullptr},
        {44'100, 36, 0, nullptr},
        {44'100, 2, -1, "music_acoustic_duration_invalid"},
        {44'100, 36, 1, "music_acoustic_duration_invalid"},
    };
    for (const Shape& s : table) {
        SCOPED_TRACE(std::to_string(s.rate) + " Hz, " + std::to_string(s.seconds) + " s" + std::to_string(s.skew));
        // The extra millisecond is at least 7 samples at these rates, more than the largest skew
        // of 1, so the resize below only cuts and never pads with zeros.
        std::vector<std::int16_t> samples = song(s.rate, static_cast<double>(s.seconds) + 0.001, 7);
        samples.resize(static_cast<std::size_t>(static_cast<std::int64_t>(s.seconds * s.rate) + s.skew));
        auto fp = acoustic::compute_fingerprint(samples, s.rate, fresh_budget());
        if (s.code == nullptr) {
            ASSERT_TRUE(fp) << fp.error().code();
            // Whole milliseconds, rounded down: 88,200 samples at 44,100 Hz give 2,000.
            EXPECT_EQ(fp->duration_ms, samples.size() * 1000 / s.rate);
            EXPECT_GE(fp->points.size(), 24U);
        } else {
            ASSERT_FALSE(fp);
            EXPECT_EQ(fp.error().code(), s.code);
        }
    }
}

TEST(AcousticFingerprint, QuietOrPeaklessWindowsCarryTooLittleInformation) {
    const std::uint32_t rate = 16'000;
    std::vector<std::int16_t> silence(rate * 5, 0);
    std::vector<std::int16_t> whisper = song(rate, 5, 3);
    // The song peaks at 9,600 at most, so after the division no sample is larger than 4 in size.
    for (auto& v : whisper) v = static_cast<std::int16_t>(v / 2000);  // RMS far below 2^-11
    std::vector<std::int16_t> steady(rate * 5);  // one tone: its peaks never pair 6 bins apart
    for (std::size_t n = 0; n < steady.size(); ++n) {
        steady[n] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000.0 * n / rate));
    }
    // One error code covers different causes: two inputs lack energy, while the tone is loud but
    // gives no pairs. All last 5 s at 16,000 Hz, inside the accepted bounds, so neither rate nor
    // length can be the reason.
    for (const auto* samples : {&silence, &whisper, &steady}) {
        auto fp = acoustic::compute_fingerprint(*samples, rate, fresh_budget());
        ASSERT_FALSE(fp);
        EXPECT_EQ(fp.error().code(), "music_acoustic_low_information");
    }
}

TEST(AcousticFingerprint, SameInputGivesTheSameLandmarksAndPassesItsOwnCheck) {
    const auto samples = song(44'100, 30, 11);
    auto a = acoustic::compute_fingerprint(samples, 44'100, fresh_budget());
    auto b = acoustic::compute_fingerprint(samples, 44'100, fresh_budget());
    ASSERT_TRUE(a && b);
    // A recording with a single window is the wrapper that write_disk needs. The copy below
    // differs only in which of the two runs made its fingerprint, so equal text means equal
    // fingerprints as the store would save them.
    std::deque<local_fingerprint::Recording> one{
        {{"music_credits", "abcdefghijk", 0, 30}, std::string(64, 'a'), 30'000, 1, {{std::string(64, 'b'), 0, *a}}}};
    std::deque<local_fingerprint::Recording> two = one;
    two[0].windows[0].fingerprint = *b;
    EXPECT_EQ(local_fingerprint::write_disk(one), local_fingerprint::write_disk(two));
    EXPECT_TRUE(acoustic::validate_fingerprint(*a).ok());
}

// White noise pairs peaks everywhere: a loud start and a rest 18 dB quieter
// give far more than 12,000 landmarks in 30 s.
std::vector<std::int16_t> dense_noise(std::uint32_t rate, double seconds, double loud_seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0, 1);
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t n = 0; n < out.size(); ++n) {
        // 6,000 against 750 is a factor of 8, which is the 18 dB.
        const double level = static_cast<double>(n) < loud_seconds * rate ? 6000 : 750;
        // At a deviation of 6,000 a rare draw beyond about 5.5 deviations leaves the 16-bit range;
        // the clamp flattens it, where a bare cast would wrap it to the other sign.
        out[n] = static_cast<std::int16_t>(std::clamp(std::lround(level * white(rng)), -32768L, 32767L));
    }
    return out;
}

TEST(AcousticFingerprint, ADenseWindowKeepsItsStrongestLandmarks) {
    const std::uint32_t rate = 8000;
    auto fp = acoustic::compute_fingerprint(dense_noise(rate, 30, 20, 9), rate, fresh_budget());
    ASSERT_TRUE(fp) << fp.error().code();
    // The exact count shows that the cap was reached; a smaller number would mean the noise was
    // not dense enough to test the trimming.
    EXPECT_EQ(fp->points.size(), 12'000U);
    EXPECT_TRUE(acoustic::validate_fingerprint(*fp).ok());
    // The loud 20 s alone pair more than 12,000: the quiet rest gives none.
    const auto loud_frames = static_cast<std::uint16_t>(20 * rate / 256);
    // 20 s at 8,000 Hz is 160,000 samples, or 625 hops of 256. Landmarks kept by strength stay at
    // or before frame 625, while an even thinning over the window would leave some after it.
    for (const auto& p : fp->points) ASSERT_LE(p.frame, loud_frames) << p.frame;
}

TEST(AcousticFingerprint, ACancelledJobStopsTheWork) {
    auto flag = std::make_shared<std::atomic<bool>>(true);
    const auto samples = song(8000, 4, 1);
    // The flag is already set before the call. The sample-rate and length table accepts 4 s at
    // 8,000 Hz, so cancelling is the only reason left to refuse.
    auto fp = acoustic::compute_fingerprint(samples, 8000, WorkBudget{flag, std::chrono::steady_clock::now()});
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().code(), "music_cancelled");
}

TEST(AcousticFingerprint, TransformAgreesWithTheDefiningSum) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> re(1024);
    std::vector<float> im(1024);
    for (auto& v : re) v = value(rng);
    for (auto& v : im) v = value(rng);
    // The transform works in place, so the input is copied first for the direct sum.
    const auto in_re = re;
    const auto in_im = im;
    acoustic::fft_1024(re.data(), im.data());
    double worst = 0;
    // The direct sum costs 1,024 steps a bin, so only 28 bins are checked: 0, 37, 74 up to 999.
    // The odd step reaches both even and odd bins.
    for (std::size_t k = 0; k < 1024; k += 37) {
        std::complex<double> sum = 0;
        for (std::size_t n = 0; n < 1024; ++n) {
            // The exponent is negative and nothing is divided by 1,024, so the test also pins the
            // sign and scale of fft_1024: a scaled or conjugated result would fail.
            sum += std::complex<double>(in_re[n], in_im[n]) * std::polar(1.0, -2 * std::numbers::pi * n * k / 1024);
        }
        worst = std::max(worst, std::abs(sum - std::complex<double>(re[k], im[k])));
    }
    EXPECT_LT(worst, 1e-3);
}

// ---- matching --------------------------------------------------------------

TEST(FingerprintMatching, ProbesCoverNeighboursInsideTheValidBytes) {
    // A hash packs three bytes, and a probe varies each by -1, 0 and +1, giving 3 * 3 * 3 = 27
    // values.
    const auto middle = acoustic::probe_hashes_for_tests(100 << 16 | 50 << 8 | 8);
    ASSERT_EQ(middle.size(), 27U);
    // The high byte varies slowest, so the unchanged hash stands in the middle, at 1 * 9 + 1 * 3 +
    // 1 = 13. plain_match walks its neighbours in the same order.
    EXPECT_EQ(middle[13], 100U << 16 | 50U << 8 | 8U);
    EXPECT_EQ(middle.front(), 99U << 16 | 49U << 8 | 7U);
    // The valid ranges are 7 to 224 for the two upper bytes and 2 to 16 for the lowest. At an edge
    // a byte has two values left, for example 7 and 8, so 2 * 2 * 2 = 8 probes remain.
    EXPECT_EQ(acoustic::probe_hashes_for_tests(7 << 16 | 224 << 8 | 2).size(), 8U);  // every byte at an edge
}

// Each window goes into a recording of its own, in list order. plain_match numbers its windows by
// position in the same list, which is what lets the two be compared.
acoustic::FingerprintIndex index_of(const std::vector<std::pair<std::string, AcousticFingerprint>>& windows) {
    std::deque<local_fingerprint::Recording> recordings;
    int n = 0;
    for (const auto& [digest, fp] : windows) {
        // Rounded up to whole seconds, so the clip's interval covers the audio: 2,900 ms becomes 3
        // s.
        const std::uint32_t seconds = (fp.duration_ms + 999) / 1000;
        recordings.push_back({{"music_credits", "abcdefghijk", 0, seconds},
                              std::string(60, 'c') + std::to_string(1000 + n++),
                              fp.duration_ms, 1, {{digest, 0, fp}}});
    }
    auto state = local_fingerprint::build_index(recordings, "loaded", 0);
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(state);
    // Returned by value, since `state` ends with this function.
    return *state->index;
}

TEST(FingerprintMatching, AStretchOfAReferenceMatchesAndTiesGoToTheSmallerDigest) {
    const std::uint32_t rate = 22'050;
    auto reference = acoustic::compute_fingerprint(song(rate, 30, 21), rate, fresh_budget()).value();
    // Six seconds from inside the reference, not on a frame boundary.
    auto query = acoustic::compute_fingerprint(song(rate, 6, 21, 10.37), rate, fresh_budget()).value();
    // Another seed at the same rate and length as the query, so only the tune can explain the
    // miss.
    auto other = acoustic::compute_fingerprint(song(rate, 6, 99), rate, fresh_budget()).value();

    // The larger digest is put first. If ties went to the first window, the answer would be e's
    // and the check below would fail.
    const auto index = index_of({{std::string(64, 'e'), reference}, {std::string(64, 'd'), reference}});
    auto hit = acoustic::match_fingerprint(query, index, fresh_budget());
    ASSERT_TRUE(hit);
    ASSERT_TRUE(hit->has_value());
    EXPECT_EQ((*hit)->digest, std::string(64, 'd'));
    // 94 frames of 32 ms, 3,008 ms, is the shortest span that the matching rule accepts.
    EXPECT_GE((*hit)->overlap_ms, 94U * 32);

    // Two layers: the outer result says the match ran without error, the inner optional whether
    // anything was found. A miss is a success with nothing inside.
    auto miss = acoustic::match_fingerprint(other, index, fresh_budget());
    ASSERT_TRUE(miss);
    EXPECT_FALSE(miss->has_value());
}

TEST(FingerprintMatching, LandmarksFoundInMoreThan64PlacesNeverVote) {
    const std::uint32_t rate = 22'050;
    auto reference = acoustic::compute_fingerprint(song(rate, 10, 8), rate, fresh_budget()).value();
    std::vector<std::pair<std::string, AcousticFingerprint>> copies;
    // The endings run from 10 to 74, so all 65 digests are 64 characters long and differ. With the
    // same fingerprint in each, every landmark has at least 65 places, one more than may vote.
    for (int n = 0; n < 65; ++n) copies.emplace_back(std::string(62, 'f') + std::to_string(10 + n), reference);
    auto crowded = acoustic::match_fingerprint(reference, index_of(copies), fresh_budget());
    // Too many places is not an error: with no votes there are no candidates, and the match
    // succeeds with nothing found, even though the query is the reference itself.
    ASSERT_TRUE(crowded);
    EXPECT_FALSE(crowded->has_value());
    copies.pop_back();  // 64 places each: probed again
    auto probed = acoustic::match_fingerprint(reference, index_of(copies), fresh_budget());
    ASSERT_TRUE(probed);
    EXPECT_TRUE(probed->has_value());
}

TEST(FingerprintMatching, AgreementShorterThanThreeSecondsIsRefused) {
    const std::uint32_t rate = 22'050;
    // 2.9 s is above the 2 s a fingerprint needs but is only about 90 frames, short of the 94 that
    // a match must span.
    auto shortish = acoustic::compute_fingerprint(song(rate, 2.9, 4), rate, fresh_budget()).value();
    // 48 is the least number of votes for a candidate. With at least that many landmarks, the
    // refusal below cannot be put down to too few votes, and since the clip is matched against
    // itself its agreement is as good as it can be.
    ASSERT_GE(shortish.points.size(), 48U);
    const auto index = index_of({{std::string(64, 'a'), shortish}});
    auto result = acoustic::match_fingerprint(shortish, index, fresh_budget());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
}

// The matching rule written out plainly: every posting list walked whole in
// both phases, votes in an ordered map, no work limits; lists of more than 64
// places cast no vote but count in the recount. The index the program builds
// must give the same answer.
std::optional<acoustic::AcousticMatch> plain_match(const AcousticFingerprint& query,
                                                   const std::vector<std::pair<std::string, AcousticFingerprint>>& refs) {
    struct At {
        std::uint16_t window, frame;
    };
    // From each hash to its places. The map is complete before `probes` hands out pointers into it
    // and does not change afterwards, so those pointers stay valid.
    std::map<std::uint32_t, std::vector<At>> postings;
    for (std::size_t w = 0; w < refs.size(); ++w) {
        for (const auto& p : refs[w].second.points) {
            postings[p.hash].push_back({static_cast<std::uint16_t>(w), p.frame});
        }
    }
    const auto probes = [&](std::uint32_t h, bool voting) {
        std::vector<const std::vector<At>*> out;
        const int b0 = h & 0xFF, b1 = (h >> 8) & 0xFF, b2 = (h >> 16) & 0xFF;
        for (int d2 = -1; d2 <= 1; ++d2)
            for (int d1 = -1; d1 <= 1; ++d1)
                for (int d0 = -1; d0 <= 1; ++d0) {
                    // A neighbour outside the valid ranges is skipped before packing; a byte going
                    // below 0 or above 255 would otherwise disturb the byte next to it.
                    if (b2 + d2 < 7 || b2 + d2 > 224 || b1 + d1 < 7 || b1 + d1 > 224 || b0 + d0 < 2 || b0 + d0 > 16) continue;
                    const auto it = postings.find(std::uint32_t(b2 + d2) << 16 | std::uint32_t(b1 + d1) << 8 | std::uint32_t(b0 + d0));
                    // The limit of 64 applies to voting only. The recount passes false and sees
                    // the long lists as well.
                    if (it != postings.end() && (!voting || it->second.size() <= 64)) out.push_back(&it->second);
                }
        return out;
    };
    std::map<std::pair<int, int>, std::pair<int, int>> votes;  // (window, bucket) -> (count, last voter)
    for (std::size_t i = 0; i < query.points.size(); ++i) {
        for (const auto* list : probes(query.points[i].hash, true)) {
            for (const At& at : *list) {
                // Reference frame less query frame: the same for all landmarks of a true match,
                // and negative when the query begins before the reference.
                const int diff = at.frame - query.points[i].frame;
                // Floor, not integer division, which rounds toward zero and would put -1, 0 and 1
                // in one bucket. Here -2 and -1 go to bucket -1, 0 and 1 to bucket 0, so all
                // buckets are two frames wide.
                const int bucket = static_cast<int>(std::floor(diff / 2.0));
                // Neighbouring buckets get the vote too, so an offset that wavers over a bucket
                // edge does not split its count. An offset of 324 frames votes for 161, 162 and
                // 163.
                for (int d = -1; d <= 1; ++d) {
                    auto& v = votes.try_emplace({at.window, bucket + d}, 0, -1).first->second;
                    // A query landmark gives a bucket of a window at most one vote, however many
                    // of its probes and places lead there. Remembering only the last voter is
                    // enough because all votes of one landmark are cast before the next begins; -1
                    // stands for nobody yet.
                    if (v.second == static_cast<int>(i)) continue;
                    v.first += 1;
                    v.second = static_cast<int>(i);
                }
            }
        }
    }
    // The count is negated so that a plain ascending sort puts the most votes first, then the
    // lower window, then the lower bucket.
    std::vector<std::tuple<int, int, int>> candidates;  // (-count, window, bucket)
    for (const auto& [key, v] : votes) {
        if (v.first >= 48) candidates.emplace_back(-v.first, key.first, key.second);
    }
    std::sort(candidates.begin(), candidates.end());
    // Only the eight best candidates are recounted. One window may take several of these places
    // with different buckets, so this cut can change the answer and must come after the sort.
    if (candidates.size() > 8) candidates.resize(8);
    std::map<int, acoustic::AcousticMatch> kept;
    for (const auto& [negative, w, c] : candidates) {
        std::uint32_t a = 0;
        // `bands` holds the two upper bytes of the hash without the lowest, so landmarks differing
        // only in that byte count once there.
        std::set<std::uint32_t> hashes, bands;
        // A block is 8 reference frames, 256 ms; counting blocks shows how evenly the agreement is
        // spread over time.
        std::set<int> frames, blocks;
        // Start lies above end until something aligns, so a candidate without any aligned landmark
        // gets a span of 0 below.
        int start = 65'535, end = 0;
        for (const auto& p : query.points) {
            bool found = false;
            for (const auto* list : probes(p.hash, false)) {
                for (const At& at : *list) {
                    // Bucket c stands for an offset of 2c frames, and up to 2 frames either way
                    // are allowed. This is a little stricter than the vote: an offset of 327 votes
                    // for bucket 162 but lies 3 away from 324, so the recount can be lower than
                    // the votes.
                    if (at.window != w || std::abs(p.frame + 2 * c - at.frame) > 2) continue;
                    a += 1;
                    hashes.insert(p.hash);
                    frames.insert(at.frame);
                    blocks.insert(at.frame / 8);
                    bands.insert((p.hash >> 8) & 0xFFFF);
                    start = std::min<int>(start, at.frame);
                    // Twice the lowest byte is added as the landmark's own length in frames, so
                    // with a byte of 8 the stretch ends 16 frames after the place.
                    end = std::max<int>(end, at.frame + 2 * static_cast<int>(p.hash & 0xFF));
                    found = true;
                    // The first fitting place settles this query landmark, so it counts once.
                    // Which place comes first depends on the order of probes and lists, and it
                    // decides the frames, blocks and span; another order could give another
                    // overlap.
                    break;
                }
                if (found) break;
            }
        }
        const long span = end >= start ? end - start : 0;
        // Integer forms of two shares. 5a >= 3n asks that 60% of the query's landmarks align, so
        // 60 of 100. The last condition asks for at least one block per 13.3 frames of span, which
        // is 60% of its blocks: a span of 188 frames needs 15.
        const bool accepted = a >= 48 && hashes.size() >= 36 && frames.size() >= 16 && span >= 94 && bands.size() >= 12 &&
                              5 * a >= 3 * query.points.size() && blocks.size() >= 10 &&
                              static_cast<long>(blocks.size()) * 1280 >= span * 96;
        if (!accepted) continue;
        auto it = kept.find(w);
        // Among candidates of one window the larger recount wins, and a tie keeps the earlier
        // candidate, the one with at least as many votes.
        if (it != kept.end() && it->second.aligned >= a) continue;
        kept[w] = acoustic::AcousticMatch{refs[static_cast<std::size_t>(w)].first, a, static_cast<std::uint32_t>(span * 32)};
    }
    std::optional<acoustic::AcousticMatch> best;
    for (const auto& [w, m] : kept) {
        // A tie between windows goes to the smaller digest, so the order in which windows were
        // stored does not decide it.
        if (!best || m.aligned > best->aligned || (m.aligned == best->aligned && m.digest < best->digest)) best = m;
    }
    return best;
}

TEST(FingerprintMatching, AgreesWithThePlainRuleOnRandomStoresAndQueries) {
    const std::uint32_t rate = 8000;
    std::mt19937 rng(17);
    int matched = 0;
    for (int round = 0; round < 3; ++round) {
        // Four songs, some stored twice under other digests, so ties and
        // candidates of several windows occur.
        std::vector<std::pair<std::string, AcousticFingerprint>> refs;
        // Each round stores four seeds of its own: 40 to 43, then 44 to 47, then 48 to 51.
        for (unsigned songno = 0; songno < 4; ++songno) {
            const auto fp = acoustic::compute_fingerprint(song(rate, 30, 40 + round * 4 + songno), rate, fresh_budget()).value();
            refs.emplace_back(hex64(rng() % 100'000, 'a'), fp);
            // The second digest has six digits and the first at most five, so the second carries a
            // digit where the first still has an 'a'. Digits sort before letters, so the copy
            // stored later has the smaller digest and should win the tie.
            if (rng() % 2 == 0) refs.emplace_back(hex64(100'000 + rng() % 100'000, 'a'), fp);
        }
        const auto index = index_of(refs);
        for (int q = 0; q < 8; ++q) {
            // One value in five points to the seed just past this round's four, which this index
            // does not hold.
            const unsigned seed = 40 + round * 4 + rng() % 5;  // sometimes a song that is not stored
            // At most 23.99 s, so a cut of 6 s ends inside the 30 s that were stored.
            const double start = static_cast<double>(rng() % 2400) / 100;
            auto audio = song(rate, 6, seed, start);
            // The noise deviation runs from 0 to 2,999, so queries range from untouched to heavily
            // covered. A refusal is a fair outcome as long as both matchers agree on it.
            const double noise = static_cast<double>(rng() % 3000);
            std::normal_distribution<double> white(0, 1);
            for (auto& v : audio) v = static_cast<std::int16_t>(std::clamp(std::lround(v + noise * white(rng)), -32768L, 32767L));
            auto query = acoustic::compute_fingerprint(audio, rate, fresh_budget());
            ASSERT_TRUE(query) << query.error().code();
            auto got = acoustic::match_fingerprint(*query, index, fresh_budget());
            ASSERT_TRUE(got) << got.error().code();
            const auto want = plain_match(*query, refs);
            SCOPED_TRACE("round " + std::to_string(round) + " query " + std::to_string(q));
            // ASSERT, since the lines below read both values and need them to agree on being
            // present.
            ASSERT_EQ(got->has_value(), want.has_value());
            if (!want) continue;
            matched += 1;
            EXPECT_EQ((*got)->digest, want->digest);
            EXPECT_EQ((*got)->aligned, want->aligned);
            EXPECT_EQ((*got)->overlap_ms, want->overlap_ms);
        }
    }
    // Guards against a hollow pass: if nearly all of the 24 queries missed, the digest, count and
    // overlap would hardly be compared.
    EXPECT_GE(matched, 6) << "too few queries matched to compare the recount";
}

// 256 windows of sixteen songs, 16 copies each: a landmark of a song has up to
// 64 places, the most that still vote, and a stretch of one song is a
// candidate in 16 windows. The recount walks only each candidate's own
// places, so the match answers well inside its work limit instead of failing
// (a recount of whole lists would walk well over 2,000,000 places here).
// Three voices of notes at any pitch, eight a second: no two landmarks of a
// song alike, so each has exactly one place per copy.
std::vector<std::int16_t> busy_song(std::uint32_t rate, double seconds, unsigned seed, double start_seconds = 0) {
    std::mt19937 rng(seed);
    // Eight spare notes cover the third voice, which reads 6 ahead. The remainder below therefore
    // never wraps, and a cut hears the same notes as the full song whatever its length.
    std::vector<double> notes(static_cast<std::size_t>((start_seconds + seconds) * 8) + 8);
    for (auto& f : notes) f = 200.0 + static_cast<double>(rng() % 1400);
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t n = 0; n < out.size(); ++n) {
        const double t = start_seconds + static_cast<double>(n) / rate;
        const auto k = static_cast<std::size_t>(t * 8);
        double v = 0;
        // The voices read one list of notes at distances of 0, 3 and 6, so each step sounds three
        // notes. The amplitudes add up to 0.75, which keeps samples within 6,750.
        for (std::size_t voice = 0; voice < 3; ++voice) v += 0.25 * std::sin(2 * std::numbers::pi * notes[(k + voice * 3) % notes.size()] * t);
        out[n] = static_cast<std::int16_t>(std::lround(9000 * v));
    }
    return out;
}

TEST(FingerprintMatching, AFullStoreOfNearCopiesIsMatchedWithinTheWorkLimit) {
    const std::uint32_t rate = 8000;
    std::vector<std::pair<std::string, AcousticFingerprint>> refs;
    for (unsigned songno = 0; songno < 16; ++songno) {
        auto fp = acoustic::compute_fingerprint(busy_song(rate, 30, 60 + songno), rate, fresh_budget()).value();
        // 500,000 / 256 is 1,953 landmarks a window, so 256 windows hold 499,968 at most. Cutting
        // the tail drops the latest landmarks, so the window covers less than its 30 s.
        fp.points.resize(std::min<std::size_t>(fp.points.size(), 500'000 / 256));  // the store's landmark limit, shared
        // Later copies get smaller digests, 999, 998 and so on for the first song, so the first
        // window in the store is not also the one with the smallest digest.
        for (std::uint32_t copy = 0; copy < 16; ++copy) refs.emplace_back(hex64(songno * 1000 + 999 - copy, 'c'), fp);
    }
    const auto index = index_of(refs);
    // The first window belongs to seed 60, the song the query is cut from. The query ends at 7.024
    // s, about frame 219.5, and the check below makes sure that the shortened window reaches
    // beyond that.
    const auto last_frame = refs[0].second.points.back().frame;
    // 32 frames in, so the copies' best-voted offset is the one that verifies.
    auto query = acoustic::compute_fingerprint(busy_song(rate, 6, 60, 1.024), rate, fresh_budget()).value();
    ASSERT_LT(1.024 + 6, last_frame * 0.032) << "the query must lie inside what the copies kept";
    acoustic::MatchWork work;
    auto hit = acoustic::match_fingerprint(query, index, fresh_budget(), &work);
    ASSERT_TRUE(hit) << hit.error().code();
    const auto want = plain_match(query, refs);
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(hit->has_value());
    EXPECT_EQ((*hit)->digest, want->digest);
    EXPECT_EQ((*hit)->aligned, want->aligned);
    // Checks the effort as well as the answer, so a change that returns the right match by walking
    // whole lists again still fails here.
    EXPECT_LT(work.visits, 2'000'000U);
}

// ---- windows and digests -----------------------------------------------------

TEST(ClipWindows, PlansEndAtTheClipsEnd) {
    using local_fingerprint_wav::Window;
    const std::uint32_t r = 48'000;
    const std::vector<Window> twenty = local_fingerprint_wav::plan_windows(20 * r, r, 6, 3);
    // Starts advance by 3 s while the window fits. After 12 s the next would be 15 s and end at 21
    // s, so it is pulled back to 14 s: the clip's end is covered by a full-length window that
    // overlaps more than usual.
    const std::vector<Window> expected = {{0, 6 * r}, {3 * r, 6 * r}, {6 * r, 6 * r}, {9 * r, 6 * r}, {12 * r, 6 * r},
                                          {14 * r, 6 * r}};
    EXPECT_EQ(twenty, expected);
    // A clip shorter than one window gives a single window of the clip's own length.
    EXPECT_EQ(local_fingerprint_wav::plan_windows(5 * r, r, 6, 3), (std::vector<Window>{{0, 5 * r}}));
    // A second start at 15 s would end at 45 s, so it moves back to 10 s.
    EXPECT_EQ(local_fingerprint_wav::plan_windows(40 * r, r, 30, 15), (std::vector<Window>{{0, 30 * r}, {10 * r, 30 * r}}));
}

TEST(ClipWindows, StereoMixTruncatesAndCancellingChannelsFallBackToOne) {
    testing::TempRoot root;
    struct Case {
        std::vector<std::int16_t> interleaved;
        std::vector<std::int16_t> mono;
    };
    // Two stereo frames a row. In the first, (3 - 4) / 2 is -0.5 and becomes 0, and (-3 - 4) / 2
    // is -3.5 and becomes -3. In the inverted rows the mix would be all zeros, so the louder
    // channel is taken instead, or the first when both are equally loud.
    const Case table[] = {
        {{3, -4, -3, -4}, {0, -3}},                  // truncation toward zero
        {{1000, -1000, -2000, 2000}, {1000, -2000}},  // inverted: the first channel
        {{-999, 1000, 1400, -1401}, {1000, -1401}},   // inverted, second louder
        {{1200, 1200, -30, -30}, {1200, -30}},         // identical channels mix to themselves
    };
    for (const Case& c : table) {
        const std::string path = write_wav(root, "stereo.wav", c.interleaved, 8000, 2);
        auto file = local_fingerprint_wav::open_wav(path).value();
        auto mono = local_fingerprint_wav::read_window(file, {0, file.frames()}, fresh_budget());
        ASSERT_TRUE(mono);
        EXPECT_EQ(*mono, c.mono);
    }
    // Reopens the file of the last row, which has two frames.
    auto file = local_fingerprint_wav::open_wav((root.path() / "stereo.wav").string()).value();
    // Two frames from frame 1 on would run past the end. The read fails as a whole instead of
    // returning the one frame that is there.
    auto past = local_fingerprint_wav::read_wav(file, 1, 2, fresh_budget(), local_fingerprint_wav::ChannelChoice::mix);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code(), "music_local_fingerprint_wav_read_failed");
}

TEST(ClipDigests, MonoAndStereoCopiesDifferAsClipsButNotAsWindows) {
    testing::TempRoot root;
    const auto mono = song(8000, 3, 2);
    std::vector<std::int16_t> stereo;
    // Equal channels mix to (v + v) / 2 = v, so the stereo file's window has exactly the mono
    // samples, although its clip data is laid out differently.
    for (auto v : mono) stereo.insert(stereo.end(), {v, v});
    auto a = local_fingerprint_wav::open_wav(write_wav(root, "mono.wav", mono, 8000, 1)).value();
    auto b = local_fingerprint_wav::open_wav(write_wav(root, "stereo.wav", stereo, 8000, 2)).value();
    const auto clip_a = local_fingerprint::pcm_digest(a, fresh_budget()).value();
    const auto clip_b = local_fingerprint::pcm_digest(b, fresh_budget()).value();
    EXPECT_NE(clip_a, clip_b);
    EXPECT_EQ(clip_a.size(), 64U);
    const auto wa = local_fingerprint_wav::read_window(a, {0, a.frames()}, fresh_budget()).value();
    const auto wb = local_fingerprint_wav::read_window(b, {0, b.frames()}, fresh_budget()).value();
    // Window digests are taken after the mix to mono, so a mono and a stereo copy of one clip
    // share them.
    EXPECT_EQ(local_fingerprint::window_digest(8000, wa, fresh_budget()).value(),
              local_fingerprint::window_digest(8000, wb, fresh_budget()).value());
    // The digest covers the prefix: rate 8000, mono, no samples.
    std::string empty_prefix = "korvanel-local-deny-peak-pairs-v1";
    // The length is given because the literal contains zero bytes; without it the string would end
    // at the first one and be empty.
    empty_prefix += std::string("\0pcm16le\0", 9);
    // 0x1F40 is 8,000 in four little-endian bytes, followed by the channel count of 1 in two.
    empty_prefix += std::string("\x40\x1f\0\0\x01\0", 6);
    // 33 characters of name, 9 of format and 6 of rate and channels. The length check catches a
    // zero byte lost in the literals above.
    EXPECT_EQ(empty_prefix.size(), 48U);
    EXPECT_EQ(local_fingerprint::window_digest(8000, {}, fresh_budget()).value(), crypto::sha256_hex(empty_prefix));
}


// ---- the denied-recordings file ---------------------------------------------

using local_fingerprint::Recording;
namespace lf = local_fingerprint;

// A small valid fingerprint whose landmarks differ by `salt`.
AcousticFingerprint small_fingerprint(std::uint32_t salt) {
    AcousticFingerprint fp{1, 3000, {}};
    for (std::uint32_t i = 0; i < 30; ++i) {
        // The bytes stay inside the valid ranges: 10 to 39, 100 to 199 and 2. The high byte rises
        // with i, so the 30 hashes differ from one another. The salt counts modulo 100, so salts 0
        // and 100 give the same fingerprint.
        fp.points.push_back({(10 + i) << 16 | (100 + (i + salt) % 100) << 8 | 2, static_cast<std::uint16_t>(i)});
    }
    return fp;
}

Recording small_recording(std::uint32_t n, std::size_t windows = 1) {
    // The number is padded to seven digits, so the id has eleven characters: 1 gives vid_0000001.
    // The interval from 10 to 13 s agrees with the duration of 3,000 ms.
    Recording r{{"description_credits", "vid_" + std::string(7 - std::to_string(n % 10'000'000).size(), '0') +
                                            std::to_string(n % 10'000'000),
                 10, 13},
                hex64(n, 'a'), 3000, 1'700'000'000, {}};
    for (std::size_t w = 0; w < windows; ++w) {
        // Multiplying by 1,000 leaves room for the window number, so window digests of different
        // recordings do not meet while each has fewer than 1,000 windows.
        r.windows.push_back({hex64(n * 1000 + static_cast<std::uint32_t>(w), 'b'), 0,
                             small_fingerprint(n + static_cast<std::uint32_t>(w))});
    }
    return r;
}

fs::path store_path(const testing::TempRoot& root) { return root.path() / "music-local-fingerprint/denied-recordings-v1.json"; }

// Loads the file anew at each call, so the status is that of the disk and not of a store loaded
// earlier.
std::string load_status_of(const testing::TempRoot& root) {
    return lf::store_snapshot(*lf::load_denied_recordings(root.path())).load_status;
}

TEST(DeniedRecordings, RoundTripThroughTheFile) {
    testing::TempRoot root;
    // A first start without a file has a status of its own and is not treated as damage.
    EXPECT_EQ(load_status_of(root), "missing");
    const std::deque<Recording> recordings{small_recording(1, 2), small_recording(2)};
    ASSERT_TRUE(lf::persist_denied_recordings(store_path(root), recordings, fresh_budget()).ok());
    auto store = lf::load_denied_recordings(root.path());
    const auto status = lf::store_snapshot(*store);
    EXPECT_EQ(status.load_status, "loaded");
    EXPECT_EQ(status.recordings, 2U);
    EXPECT_EQ(status.reference_windows, 3U);
    // Three windows of 30 landmarks.
    EXPECT_EQ(status.landmarks, 90U);
    // Writing the loaded recordings again must give the file byte for byte, so a field lost or
    // changed while loading shows up here.
    EXPECT_EQ(lf::write_disk(store->state.recordings), root.read("music-local-fingerprint/denied-recordings-v1.json"));
    // The file is written without spaces, a property that the text replacements in the next test
    // depend on.
    EXPECT_EQ(lf::write_disk(recordings).find(' '), std::string::npos);
}

TEST(DeniedRecordings, DamagedOrForeignFilesTable) {
    const std::string good = lf::write_disk({small_recording(1)});
    // Has to be exactly what write_disk produces for small_recording(1), member order included,
    // because the rows below search for it.
    const std::string kProvenance =
        "{\"reason\":\"description_credits\",\"videoId\":\"vid_0000001\",\"clipStartSeconds\":10,\"clipEndSeconds\":13}";
    // Changes the first occurrence only. If the text is not found, the replace throws, so a row
    // cannot quietly test the unchanged file after the format has moved on.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Two otherwise different recordings that claim the same clip digest.
    std::deque<Recording> twins{small_recording(1), small_recording(2)};
    twins[1].pcm_digest = twins[0].pcm_digest;
    struct Case {
        const char* name;
        std::string text;
        const char* status;
    };
    std::string padded = good;
    // JSON allows spaces after the value, so the padding changes only the size. At 16,777,216
    // bytes the file still loads, and one byte more is refused for its size alone.
    padded.resize(16'777'216, ' ');
    // Another schema or revision is reported apart from damage. Reading is strict about keys,
    // number types, signs and reasons, but a record may also be a plain list if it has exactly its
    // members in order.
    const Case table[] = {
        {"exactly 16 MiB", padded, "loaded"},
        {"one byte more", padded + " ", "corrupt"},
        {"schema 2", replaced("\"schema\":1,\"alg", "\"schema\":2,\"alg"), "revision_mismatch"},
        {"other revision", replaced("peak-pairs-v1", "peak-pairs-v2"), "revision_mismatch"},
        {"unknown key", replaced("\"observedAt\"", "\"extra\":1,\"observedAt\""), "corrupt"},
        {"duplicate key", replaced("\"observedAt\"", "\"durationMs\":3000,\"observedAt\""), "corrupt"},
        {"missing key", replaced("\"offsetMs\":0,", ""), "corrupt"},
        {"duplicate clip digest", lf::write_disk(twins), "corrupt"},
        {"invalid fingerprint", replaced("\"duration_ms\":3000", "\"duration_ms\":1999"), "corrupt"},
        {"not JSON", "{", "corrupt"},
        {"a record as its members in order", replaced(kProvenance, "[\"description_credits\",\"vid_0000001\",10,13]"), "loaded"},
        {"a record one member short", replaced(kProvenance, "[\"description_credits\",\"vid_0000001\",10]"), "corrupt"},
        {"a fraction", replaced("\"clipStartSeconds\":10", "\"clipStartSeconds\":10.5"), "corrupt"},
        {"a negative number", replaced("\"offsetMs\":0", "\"offsetMs\":-1"), "corrupt"},
        {"an unknown reason", replaced("description_credits", "other_credits"), "corrupt"},
        {"a list for a record", replaced(kProvenance, "[]"), "corrupt"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        root.write("music-local-fingerprint/denied-recordings-v1.json", c.text);
        EXPECT_EQ(load_status_of(root), c.status);
    }
    testing::TempRoot linked;
    fs::create_directories(store_path(linked).parent_path());
    linked.write("elsewhere.json", good);
    // The link leads to a file that would load, so being a link is the only reason for the
    // refusal.
    fs::create_symlink(linked.path() / "elsewhere.json", store_path(linked));
    EXPECT_EQ(load_status_of(linked), "corrupt");
}

TEST(DeniedRecordings, AWindowKnownFromAnEarlierRecordingIsIndexedOnce) {
    std::deque<Recording> recordings{small_recording(1), small_recording(2)};
    // The second recording now has two windows, one shared with the first: three in the
    // recordings, two in the index.
    recordings[1].windows.push_back(recordings[0].windows[0]);
    auto state = lf::build_index(recordings, "loaded", 0);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->index->window_count(), 2U);
    // A hash of 70 places keeps them all (it casts no vote, but a recount
    // sees it).
    std::deque<Recording> crowded;
    for (std::uint32_t n = 0; n < 70; ++n) {
        Recording r = small_recording(n);
        // The digests differ but the fingerprint is the same, so all 70 windows are indexed and
        // each hash has 70 places.
        r.windows[0].fingerprint = small_fingerprint(0);
        crowded.push_back(r);
    }
    auto full = lf::build_index(crowded, "loaded", 0);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->index->postings(crowded[0].windows[0].fingerprint.points[0].hash).size(), 70U);
}

// ---- learning and scanning ------------------------------------------------

constexpr std::uint32_t kRate = 44'100;

// Members are initialised in order of declaration, and `store` and `learnt` both use `root`, so
// `root` must stay first. The interval from 60 to 100 s matches the 40 s clip, which learning
// requires.
struct Clips {
    testing::TempRoot root;
    std::shared_ptr<lf::LocalFingerprintStore> store = lf::load_denied_recordings(root.path());
    std::string learnt = write_wav(root, "a.wav", song(kRate, 40, 31), kRate);
    lf::BlockedReference provenance{"music_credits", "dQw4w9WgXcQ", 60, 100};
};

TEST(LocalRecognition, ALearntClipIsRecognisedCutShiftedAndReencoded) {
    Clips clips;
    // With nothing learnt the scan ends at once: no window is examined and no time is counted.
    auto empty = lf::fingerprint_and_match(*clips.store, clips.learnt, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, "empty");
    EXPECT_EQ(empty->examined_windows, 0U);
    EXPECT_EQ(empty->elapsed_ms, 0U);

    auto learnt = lf::learn_reference(*clips.store, clips.learnt, clips.provenance, nullptr);
    ASSERT_TRUE(learnt) << learnt.error().code();
    EXPECT_TRUE(learnt->learned);
    // Two windows, the number plan_windows gives for 40 s with 30 s windows and a 15 s step.
    EXPECT_EQ(learnt->windows_added, 2U);
    EXPECT_EQ(learnt->recordings, 1U);
    EXPECT_EQ(lf::store_snapshot(*clips.store).generation, 1U);
    EXPECT_TRUE(fs::exists(store_path(clips.root)));

    // Learning the same clip again succeeds but adds nothing, and the generation stays as it was.
    auto again = lf::learn_reference(*clips.store, clips.learnt, clips.provenance, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->windows_added, 0U);
    EXPECT_EQ(lf::store_snapshot(*clips.store).generation, 1U);

    auto same = lf::fingerprint_and_match(*clips.store, clips.learnt, nullptr);
    ASSERT_TRUE(same);
    // The identical file is found by its digest alone, so the overlap is the full 40 s and no
    // window is fingerprinted.
    EXPECT_EQ(same->status, "positive");
    EXPECT_EQ(same->match->match_kind, "local_pcm_positive");
    EXPECT_EQ(same->match->overlap_ms, 40'000U);
    EXPECT_EQ(same->examined_windows, 0U);

    // Starting 1.3 s in is 40.6 frames, so the cut does not line up with the reference's frames,
    // and the encoding changes the samples. The digest cannot help, and the match has to come from
    // the landmarks.
    const auto shifted = through_aac(clips.root, song(kRate, 20, 31, 1.3), kRate);
    // An empty result from through_aac stops the test here. 19 s rather than 20 leaves room for a
    // codec that changes the length slightly.
    ASSERT_GT(shifted.size(), kRate * 19U) << "ffmpeg did not re-encode";
    auto cut = lf::fingerprint_and_match(*clips.store, write_wav(clips.root, "b.wav", shifted, kRate), nullptr);
    ASSERT_TRUE(cut) << cut.error().code();
    EXPECT_EQ(cut->status, "positive");
    ASSERT_TRUE(cut->match);
    EXPECT_EQ(cut->match->match_kind, "local_acoustic_positive");
    EXPECT_EQ(cut->match->source_video_id, "dQw4w9WgXcQ");
    EXPECT_GE(cut->match->overlap_ms, 3000U);
    EXPECT_GE(cut->examined_windows, 1U);

    auto unrelated = lf::fingerprint_and_match(*clips.store, write_wav(clips.root, "c.wav", song(kRate, 20, 77), kRate),
                                               nullptr);
    ASSERT_TRUE(unrelated);
    EXPECT_EQ(unrelated->status, "not_observed");
    // Nothing matches, so the scan goes through all the windows: six for 20 s, as in the window
    // plan test.
    EXPECT_EQ(unrelated->examined_windows, 6U);

    // 2.5 s of the learnt song itself: enough for a fingerprint, but below the 3 s of agreement a
    // match needs. Its one window counts as examined and not as low in information.
    auto brief = lf::fingerprint_and_match(*clips.store, write_wav(clips.root, "d.wav", song(kRate, 2.5, 31), kRate),
                                           nullptr);
    ASSERT_TRUE(brief);
    EXPECT_EQ(brief->status, "not_observed");
    EXPECT_EQ(brief->examined_windows, 1U);
    EXPECT_EQ(brief->low_information_windows, 0U);

    // 1.5 s is below the 2 s a fingerprint needs. The scan counts such a window as low in
    // information instead of failing.
    auto tiny = lf::fingerprint_and_match(*clips.store, write_wav(clips.root, "e.wav", song(kRate, 1.5, 31), kRate),
                                          nullptr);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->examined_windows, 1U);
    EXPECT_EQ(tiny->low_information_windows, 1U);

    // What was learnt survives a restart.
    auto reloaded = lf::load_denied_recordings(clips.root.path());
    EXPECT_EQ(lf::store_snapshot(*reloaded).load_status, "loaded");
    auto after = lf::fingerprint_and_match(*reloaded, write_wav(clips.root, "b.wav", shifted, kRate), nullptr);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, "positive");
}

TEST(LocalRecognition, LearningRefusalsTable) {
    Clips clips;
    // Folds the three outcomes into one string: the error code, or whether a call without an error
    // learnt anything.
    const auto learn = [&](lf::LocalFingerprintStore& store, const std::string& path, lf::BlockedReference p) {
        auto r = lf::learn_reference(store, path, p, nullptr);
        return r ? std::string(r->learned ? "learned" : "unusable") : r.error().code();
    };
    const std::string longer = write_wav(clips.root, "longer.wav", song(kRate, 41.5, 31), kRate);
    // The clip may differ a little from its interval of 40 s: 40.999 s is accepted, 41.5 s is not.
    const std::string slightly = write_wav(clips.root, "slightly.wav", song(kRate, 40.999, 31), kRate);
    const std::string silence = write_wav(clips.root, "silence.wav", std::vector<std::int16_t>(kRate * 20), kRate);
    auto bad_id = clips.provenance;
    // Still eleven characters, so the refusal comes from the '!' and not from the length.
    bad_id.video_id = "dQw4w9WgXc!";
    auto memory = lf::new_memory_only_store_for_tests();
    EXPECT_EQ(learn(*memory, clips.learnt, clips.provenance), "music_local_fingerprint_memory_only");
    EXPECT_EQ(learn(*clips.store, longer, clips.provenance), "music_local_fingerprint_provenance_invalid");
    EXPECT_EQ(learn(*clips.store, clips.learnt, bad_id), "music_local_fingerprint_provenance_invalid");
    EXPECT_EQ(learn(*clips.store, (clips.root.path() / "none.wav").string(), clips.provenance),
              "music_local_fingerprint_wav_invalid");
    // The interval is cut to 20 s to agree with the silent file. Otherwise it would be refused for
    // its provenance before its sound was looked at.
    auto twenty = clips.provenance;
    twenty.clip_end_seconds = twenty.clip_start_seconds + 20;
    EXPECT_EQ(learn(*clips.store, silence, twenty), "unusable");
    EXPECT_EQ(learn(*clips.store, slightly, clips.provenance), "learned");
    const std::string dense = write_wav(clips.root, "dense.wav", dense_noise(kRate, 40, 20, 3), kRate);
    auto other_video = clips.provenance;
    // Happens to have eleven characters from the allowed set, so it passes as a video id.
    other_video.video_id = "dense_noise";
    EXPECT_EQ(learn(*clips.store, dense, other_video), "learned");
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    // This clip was only refused so far, so the call is not answered as a repeat and meets the
    // raised flag. The status below shows that a cancelled learn is not taken for a failed write.
    auto cancelled = lf::learn_reference(*clips.store, clips.learnt, clips.provenance, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code(), "music_cancelled");
    EXPECT_EQ(lf::store_snapshot(*clips.store).load_status, "loaded");
}

TEST(LocalRecognition, AFailedWriteKeepsTheOldFileAndStopsScansUntilAWriteSucceeds) {
    Clips clips;
    ASSERT_TRUE(lf::persist_denied_recordings(store_path(clips.root), {small_recording(1)}, fresh_budget()).ok());
    const std::string before = clips.root.read("music-local-fingerprint/denied-recordings-v1.json");
    // Clips loaded its store before the file existed, so it has to be loaded again to see the
    // recording.
    clips.store = lf::load_denied_recordings(clips.root.path());
    // Tests run as root, so a folder at the file's name is what stops the write.
    fs::rename(store_path(clips.root), clips.root.path() / "kept.json");
    fs::create_directory(store_path(clips.root));
    // The second attempt shows that repeated failures do not keep raising the generation, and that
    // the clip which could not be saved is not left in memory: the store still counts one
    // recording.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = lf::learn_reference(*clips.store, clips.learnt, clips.provenance, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "music_local_fingerprint_persist_failed");
        const auto status = lf::store_snapshot(*clips.store);
        EXPECT_EQ(status.load_status, "write_failed");
        EXPECT_EQ(status.generation, 1U);  // raised by the first failure only
        EXPECT_EQ(status.recordings, 1U);
    }
    // A scan in this state is an error, not a negative answer, so the caller cannot mistake it for
    // a clip that was checked.
    auto scan = lf::fingerprint_and_match(*clips.store, clips.learnt, nullptr);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().code(), "music_local_fingerprint_store_unavailable");
    EXPECT_EQ(clips.root.read("kept.json"), before);
    const auto leftovers = std::distance(fs::directory_iterator(store_path(clips.root).parent_path()), {});
    EXPECT_EQ(leftovers, 1);  // only the folder in the file's place: no temporary file is left

    fs::remove(store_path(clips.root));
    // The file was moved away, yet the store ends with two recordings: the next write saves what
    // is in memory together with the new clip, and its success makes the status loaded again.
    auto mended = lf::learn_reference(*clips.store, clips.learnt, clips.provenance, nullptr);
    ASSERT_TRUE(mended) << mended.error().code();
    const auto status = lf::store_snapshot(*clips.store);
    EXPECT_EQ(status.load_status, "loaded");
    EXPECT_EQ(status.generation, 2U);
    EXPECT_EQ(status.recordings, 2U);
    EXPECT_TRUE(lf::fingerprint_and_match(*clips.store, clips.learnt, nullptr));
}

TEST(LocalRecognition, AFullStoreEvictsItsOldestRecordings) {
    Clips clips;
    std::deque<Recording> full;
    // One below the limit of 256 windows, so the two windows of the next clip do not fit.
    for (std::uint32_t n = 0; n < 85; ++n) full.push_back(small_recording(n, 3));  // 255 windows
    ASSERT_TRUE(lf::persist_denied_recordings(store_path(clips.root), full, fresh_budget()).ok());
    clips.store = lf::load_denied_recordings(clips.root.path());
    ASSERT_EQ(lf::store_snapshot(*clips.store).reference_windows, 255U);
    auto r = lf::learn_reference(*clips.store, clips.learnt, clips.provenance, nullptr);
    ASSERT_TRUE(r) << r.error().code();
    // 255 + 2 is 257, one too many. Recordings go out whole and from the front, so the first takes
    // its three windows with it: 255 - 3 + 2 leaves 254, and the number of recordings is again 85.
    EXPECT_EQ(r->evicted, 1U);
    EXPECT_EQ(r->recordings, 85U);
    const auto status = lf::store_snapshot(*clips.store);
    EXPECT_EQ(status.evicted_recordings, 1U);
    EXPECT_EQ(status.reference_windows, 254U);
    EXPECT_EQ(clips.store->state.recordings.front().pcm_digest, full[1].pcm_digest);
    // The dashboard is told which recording gave way, and by which learn.
    const auto told = lf::deny_list_json(status);
    EXPECT_EQ(told["lastEviction"]["learntVideoId"], "dQw4w9WgXcQ");
    EXPECT_EQ(told["lastEviction"]["evictedVideoIds"], nlohmann::json::array({full[0].provenance.video_id}));
    EXPECT_EQ(told["limits"]["landmarks"], 500'000);
    // A later learn that fits keeps telling of the last one that did not.
    const std::string other = write_wav(clips.root, "other.wav", song(kRate, 40, 32), kRate);
    // 254 + 2 is exactly 256, which is still allowed, so nothing has to go.
    auto fits = lf::learn_reference(*clips.store, other, {"music_credits", "aaaaaaaaaaa", 0, 40}, nullptr);
    ASSERT_TRUE(fits) << fits.error().code();
    EXPECT_EQ(fits->evicted, 0U);
    // The eviction record is replaced only by another eviction, so it still names the earlier
    // clip.
    EXPECT_EQ(lf::store_snapshot(*clips.store).last_eviction->learnt_video_id, "dQw4w9WgXcQ");
}

}  // namespace
}  // namespace korvanel::donation_music
