/*
 * Turns 16-bit samples into landmarks, each a pair of spectral peaks packed into a hash together
 * with the frame of the earlier peak. compute_fingerprint averages the audio down to 8,000 Hz,
 * runs fft_1024 over overlapping windowed frames, keeps a few strong peaks per frame, pairs them
 * with later peaks, then sorts and trims the result. The peak list has to stay in frame order,
 * because pairing stops at the first peak too far ahead. The long stages recheck the work budget
 * as they go, so running out ends the call with an error instead of a partial fingerprint.
 */
#include "donation_music/acoustic/transform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace korvanel::donation_music::acoustic {
namespace {

constexpr std::uint32_t kTargetRate = 8000;
constexpr std::size_t kFrameSize = 1024;
constexpr std::size_t kFrameStep = 256;
constexpr std::size_t kBins = 512;
constexpr std::size_t kLowBin = 14;
constexpr std::size_t kHighBin = 448;
constexpr float kPeakFloor = 1e-7F;
constexpr std::size_t kPeaksPerFrame = 5;
constexpr std::size_t kTargetsPerAnchor = 6;

struct Peak {
    std::uint32_t frame = 0;
    std::uint32_t bin = 0;
    float power = 0;
};

Status transform_budget_status(const local_fingerprint::WorkBudget& budget) {
    if (auto code = local_fingerprint::check_work_budget(budget)) {
        return Error(*code, "the fingerprint work stopped at its budget");
    }
    return ok_status();
}

// The symmetric Hann window (divisor 1023): stored fingerprints were made with
// it, so the periodic form would shift every peak's power a little.
const std::array<float, kFrameSize>& hann_window() {
    static const std::array<float, kFrameSize> window = [] {
        std::array<float, kFrameSize> w{};
        for (std::size_t j = 0; j < kFrameSize; ++j) {
            w[j] = 0.5F - 0.5F * std::cos(2.0F * std::numbers::pi_v<float> * static_cast<float>(j) / 1023.0F);
        }
        return w;
    }();
    return window;
}

// Each output sample is the mean of the input samples it spans, scaled to -1..1. At 44,100 Hz
// output 0 averages inputs 0 to 4 and output 1 averages inputs 5 to 10, because the bounds are
// rounded down separately. The mean doubles as a crude low-pass filter. Callers must pass a rate
// of at least 8,000, so that a span holds at least one input.
Result<std::vector<float>> resample(std::span<const std::int16_t> in, std::uint32_t rate,
                                    const local_fingerprint::WorkBudget& budget) {
    const std::uint64_t n = in.size();
    const std::uint64_t count = n * kTargetRate / rate;
    std::vector<float> out(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i % 4096 == 0) KV_TRY_STATUS(transform_budget_status(budget));
        const std::uint64_t a = i * rate / kTargetRate;
        const std::uint64_t b = std::min(std::max((i + 1) * rate / kTargetRate, a + 1), n);
        float sum = 0;
        for (std::uint64_t j = a; j < b; ++j) sum += static_cast<float>(in[j]);
        out[i] = sum / static_cast<float>(b - a) * (1.0F / 32768.0F);
    }
    return out;
}

// Strictly greater than every other cell within two frames and three bins: a
// tie disqualifies both cells, so flat plateaus give no landmark.
bool is_local_maximum(const std::vector<float>& power, std::size_t t, std::size_t k) {
    const float value = power[t * kBins + k];
    // There are no bounds checks here: the caller keeps t at least two frames and k at least three
    // bins away from the edges, otherwise the unsigned subtractions would wrap.
    for (std::size_t u = t - 2; u <= t + 2; ++u) {
        for (std::size_t q = k - 3; q <= k + 3; ++q) {
            if (u == t && q == k) continue;
            if (power[u * kBins + q] >= value) return false;
        }
    }
    return true;
}

}  // namespace

void fft_1024(float* re, float* im) {
    // Bit-reversed reordering lets the butterflies below work in place. Index 1 trades places with
    // 512; the test r > i makes each pair swap once, since a second swap would undo the first.
    for (std::uint32_t i = 0; i < kFrameSize; ++i) {
        std::uint32_t r = 0;
        for (int bit = 0; bit < 10; ++bit) r |= ((i >> bit) & 1U) << (9 - bit);
        if (r > i) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
    for (std::size_t span = 2; span <= kFrameSize; span *= 2) {
        const std::size_t half = span / 2;
        const float angle = -2.0F * std::numbers::pi_v<float> / static_cast<float>(span);
        const float step_re = std::cos(angle);
        const float step_im = std::sin(angle);
        for (std::size_t start = 0; start < kFrameSize; start += span) {
            // The twiddle factor restarts at 1 for each block and is advanced by multiplication,
            // so rounding error builds up over one block at most. Reordering this arithmetic would
            // change the low bits of the peak powers.
            float w_re = 1.0F;
            float w_im = 0.0F;
            for (std::size_t j = 0; j < half; ++j) {
                const std::size_t even = start + j;
                const std::size_t odd = even + half;
                const float t_re = w_re * re[odd] - w_im * im[odd];
                const float t_im = w_re * im[odd] + w_im * re[odd];
                re[odd] = re[even] - t_re;
                im[odd] = im[even] - t_im;
                re[even] += t_re;
                im[even] += t_im;
                const float next_re = w_re * step_re - w_im * step_im;
                w_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
            }
        }
    }
}

Result<AcousticFingerprint> compute_fingerprint(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                const local_fingerprint::WorkBudget& budget) {
    KV_TRY_STATUS(transform_budget_status(budget));
    // The unsigned subtraction checks both ends at once: 7,999 wraps to a huge value and fails,
    // while 96,000 gives exactly 88,000 and passes.
    if (static_cast<std::uint32_t>(sample_rate - 8000U) > 88'000U) {
        return Error(std::string(kSampleRateInvalid), "sample rate outside 8,000..96,000 Hz");
    }
    const std::uint64_t n = samples.size();
    // The lower bound also protects the frame count below: two seconds resample to 16,000 samples,
    // well over one frame, so the subtraction there cannot wrap. The upper bound gives at most
    // 1,122 frames, which fit the 16-bit frame number of a landmark.
    if (n < 2ULL * sample_rate || n > 36ULL * sample_rate) {
        return Error(std::string(kDurationInvalid), "window outside 2..36 seconds");
    }
    KV_TRY(const std::vector<float> signal, resample(samples, sample_rate, budget));
    const std::size_t k_count = signal.size();
    float energy = 0;
    for (float s : signal) energy += s * s;
    // The limit is 1/2048 of full scale, a root mean square of 16 units in the 16-bit input.
    if (std::sqrt(energy / static_cast<float>(k_count)) < 0.00048828125F) {
        return Error(std::string(kLowInformation), "window too quiet to fingerprint");
    }

    const auto& window = hann_window();
    const std::size_t frames = (k_count - kFrameSize) / kFrameStep + 1;
    std::vector<float> power(frames * kBins);
    std::vector<float> band_mean(frames);
    std::array<float, kFrameSize> re{};
    std::array<float, kFrameSize> im{};
    for (std::size_t t = 0; t < frames; ++t) {
        KV_TRY_STATUS(transform_budget_status(budget));
        for (std::size_t j = 0; j < kFrameSize; ++j) re[j] = signal[t * kFrameStep + j] * window[j];
        im.fill(0.0F);
        fft_1024(re.data(), im.data());
        float band = 0;
        for (std::size_t k = 0; k < kBins; ++k) {
            const float p = re[k] * re[k] + im[k] * im[k];
            power[t * kBins + k] = p;
            if (k >= kLowBin && k <= kHighBin) band += p;
        }
        // 435 is the number of bins from 14 to 448 inclusive, so it has to change together with
        // kLowBin and kHighBin.
        band_mean[t] = band / 435.0F;
    }

    std::vector<Peak> peaks;
    if (frames >= 5) {
        std::vector<Peak> in_frame;
        for (std::size_t t = 2; t <= frames - 3; ++t) {
            KV_TRY_STATUS(transform_budget_status(budget));
            in_frame.clear();
            for (std::size_t k = kLowBin; k <= kHighBin; ++k) {
                const float p = power[t * kBins + k];
                // The cheap power tests run before the 34-neighbour comparison. Requiring four
                // times the band mean ties the threshold to the loudness of the frame, and the
                // fixed floor covers nearly silent ones.
                if (p < kPeakFloor || p < 4.0F * band_mean[t]) continue;
                if (is_local_maximum(power, t, k)) {
                    in_frame.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(k), p});
                }
            }
            // Equal powers fall back to the lower bin, so the cut to five peaks gives the same
            // answer on each run.
            std::sort(in_frame.begin(), in_frame.end(), [](const Peak& a, const Peak& b) {
                return a.power != b.power ? a.power > b.power : a.bin < b.bin;
            });
            if (in_frame.size() > kPeaksPerFrame) in_frame.resize(kPeaksPerFrame);
            peaks.insert(peaks.end(), in_frame.begin(), in_frame.end());
        }
    }

    // A landmark is as strong as the weaker of its two peaks; equal
    // landmarks from different pairs keep the stronger.
    struct Scored {
        AcousticLandmark landmark;
        float strength = 0;
    };
    std::vector<Scored> scored;
    std::vector<Peak> targets;
    for (std::size_t a = 0; a < peaks.size(); ++a) {
        if (a % 64 == 0) KV_TRY_STATUS(transform_budget_status(budget));
        const Peak& anchor = peaks[a];
        targets.clear();
        // The early stop relies on peaks being in frame order. A target lies 4 to 32 frames after
        // its anchor, 128 to 1,024 ms, and at least six bins away.
        for (std::size_t b = a + 1; b < peaks.size() && peaks[b].frame <= anchor.frame + 32; ++b) {
            const Peak& p = peaks[b];
            const std::uint32_t bin_gap = p.bin > anchor.bin ? p.bin - anchor.bin : anchor.bin - p.bin;
            if (p.frame >= anchor.frame + 4 && bin_gap >= 6) targets.push_back(p);
        }
        std::sort(targets.begin(), targets.end(), [](const Peak& x, const Peak& y) {
            if (x.power != y.power) return x.power > y.power;
            if (x.frame != y.frame) return x.frame < y.frame;
            return x.bin < y.bin;
        });
        if (targets.size() > kTargetsPerAnchor) targets.resize(kTargetsPerAnchor);
        for (const Peak& target : targets) {
            // Halving bins and distance lets small shifts keep the same hash. Anchor bin 100,
            // target bin 120 and a distance of 9 frames give bytes 50, 60 and 4, or 0x323C04. Bin
            // 448 halves to 224 and distance 32 to 16, so no field spills into its neighbour.
            const std::uint32_t hash =
                (anchor.bin / 2) << 16 | (target.bin / 2) << 8 | (target.frame - anchor.frame) / 2;
            scored.push_back({{hash, static_cast<std::uint16_t>(anchor.frame)}, std::min(anchor.power, target.power)});
        }
    }
    // Strength comes last and in descending order because std::unique keeps the first of equal
    // neighbours, which is then the strongest.
    const auto before = [](const Scored& x, const Scored& y) {
        if (x.landmark.frame != y.landmark.frame) return x.landmark.frame < y.landmark.frame;
        if (x.landmark.hash != y.landmark.hash) return x.landmark.hash < y.landmark.hash;
        return x.strength > y.strength;
    };
    const auto same = [](const Scored& x, const Scored& y) {
        return x.landmark.frame == y.landmark.frame && x.landmark.hash == y.landmark.hash;
    };
    std::sort(scored.begin(), scored.end(), before);
    scored.erase(std::unique(scored.begin(), scored.end(), same), scored.end());
    // A dense passage of real music (a full orchestra over 30 s) can pair more
    // peaks than a fingerprint holds. Refusing it would leave a refused clip
    // unlearnt, so the weakest landmarks give way: they are also the ones that
    // noise and re-encoding take out of a later copy first.
    if (scored.size() > kMaxLandmarks) {
        const auto stronger = [](const Scored& x, const Scored& y) {
            if (x.strength != y.strength) return x.strength > y.strength;
            if (x.landmark.frame != y.landmark.frame) return x.landmark.frame < y.landmark.frame;
            return x.landmark.hash < y.landmark.hash;
        };
        std::nth_element(scored.begin(), scored.begin() + kMaxLandmarks, scored.end(), stronger);
        scored.resize(kMaxLandmarks);
        // nth_element leaves the kept landmarks in no useful order, so they are put back in frame
        // and hash order.
        std::sort(scored.begin(), scored.end(), before);
    }
    std::vector<AcousticLandmark> points;
    points.reserve(scored.size());
    for (const Scored& s : scored) points.push_back(s.landmark);

    AcousticFingerprint fp;
    fp.schema = 1;
    fp.duration_ms = static_cast<std::uint32_t>(n * 1000 / sample_rate);
    fp.points = std::move(points);
    KV_TRY_STATUS(validate_fingerprint(fp));
    return fp;
}

}  // namespace korvanel::donation_music::acoustic
