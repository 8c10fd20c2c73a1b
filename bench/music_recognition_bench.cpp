// Music recognition against its 15 s budget per operation: one 36 s
// window's fingerprint beside a plain transform pass over the same frames
// (the floor: the fingerprint has to make those transforms anyway), a
// worst-case match against a full store, and the learn of a 600 s clip with
// its write.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "clip_wav.h"
#include "donation_music/acoustic/matching.h"
#include "donation_music/acoustic/transform.h"
#include "donation_music/local_fingerprint/learn_scan.h"
#include "donation_music/local_fingerprint/store.h"

namespace {

namespace dm = korvanel::donation_music;
using dm::local_fingerprint::WorkBudget;

constexpr std::uint32_t kRate = 44'100;

WorkBudget budget() { return WorkBudget{nullptr, std::chrono::steady_clock::now()}; }

// Dense music: three voices of notes with harmonics, so every frame carries
// its five peaks and every anchor its six targets.
std::vector<std::int16_t> song(double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    const auto count = static_cast<std::size_t>(seconds * kRate);
    std::vector<double> notes(static_cast<std::size_t>(seconds * 8) + 8);
    for (auto& f : notes) f = 200.0 + static_cast<double>(rng() % 1400);
    std::vector<std::int16_t> out(count);
    for (std::size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const auto k = static_cast<std::size_t>(t * 8);
        double v = 0;
        for (int voice = 0; voice < 3; ++voice) {
            const double f = notes[(k + static_cast<std::size_t>(voice) * 3) % notes.size()] * (1 + voice * 0.5);
            v += 0.2 * std::sin(2 * std::numbers::pi * f * t) + 0.08 * std::sin(4 * std::numbers::pi * f * t);
        }
        out[n] = static_cast<std::int16_t>(std::lround(9000 * v));
    }
    return out;
}

void BM_FingerprintWindow36s(benchmark::State& state) {
    const auto samples = song(36, 1);
    std::size_t points = 0;
    for (auto _ : state) {
        auto fp = dm::acoustic::compute_fingerprint(samples, kRate, budget());
        if (!fp) state.SkipWithError(fp.error().code().c_str());
        points = fp ? fp->points.size() : 0;
        benchmark::DoNotOptimize(points);
    }
    state.counters["landmarks"] = static_cast<double>(points);
}
BENCHMARK(BM_FingerprintWindow36s)->Unit(benchmark::kMillisecond);

// The same number of frames windowed and transformed, nothing else.
void BM_PlainTransformPass36s(benchmark::State& state) {
    const auto samples = song(36, 1);
    const std::size_t resampled = samples.size() * 8000 / kRate;
    const std::size_t frames = (resampled - 1024) / 256 + 1;
    std::vector<float> signal(resampled);
    for (std::size_t i = 0; i < resampled; ++i) signal[i] = samples[i * kRate / 8000] / 32768.0F;
    std::array<float, 1024> re{};
    std::array<float, 1024> im{};
    for (auto _ : state) {
        float total = 0;
        for (std::size_t t = 0; t < frames; ++t) {
            for (std::size_t j = 0; j < 1024; ++j) re[j] = signal[t * 256 + j];
            im.fill(0);
            dm::acoustic::fft_1024(re.data(), im.data());
            total += re[20];
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_PlainTransformPass36s)->Unit(benchmark::kMillisecond);

// A full store of 256 reference windows: four dense songs, 64 copies of
// each, so every landmark of a song sits in 64 places, the most a hash may
// have and still be probed. A 6 s stretch of one song then votes for 64
// windows at once: the vote map, the candidates and the posting visits are
// at their fullest (the visit cap may end the call, which is the bound).
void BM_WorstCaseMatchFullStore(benchmark::State& state) {
    std::deque<dm::local_fingerprint::Recording> recordings;
    const std::size_t per_window = 500'000 / 256;  // the store's landmark limit, shared
    for (std::uint32_t songno = 0; songno < 4; ++songno) {
        auto reference = dm::acoustic::compute_fingerprint(song(30, 10 + songno), kRate, budget()).value();
        reference.points.resize(std::min(per_window, reference.points.size()));
        for (std::uint32_t copy = 0; copy < 64; ++copy) {
            const std::uint32_t n = songno * 64 + copy;
            dm::local_fingerprint::Recording r{{"music_credits", "abcdefghijk", 0, 30},
                                               std::string(58, 'a') + std::to_string(100000 + n), 30'000, 1, {}};
            r.windows.push_back({std::string(58, 'b') + std::to_string(100000 + n), 0, reference});
            recordings.push_back(std::move(r));
        }
    }
    auto state_built = dm::local_fingerprint::build_index(recordings, "loaded", 0);
    if (!state_built) {
        state.SkipWithError(state_built.error().code().c_str());
        return;
    }
    const auto query = dm::acoustic::compute_fingerprint(song(6, 10), kRate, budget()).value();
    std::string outcome;
    for (auto _ : state) {
        auto m = dm::acoustic::match_fingerprint(query, *state_built->index, budget());
        outcome = !m ? m.error().code() : (m->has_value() ? "match" : "none");
        benchmark::DoNotOptimize(m);
    }
    state.SetLabel(outcome);
    state.counters["queryLandmarks"] = static_cast<double>(query.points.size());
    state.counters["indexedWindows"] = static_cast<double>(state_built->index->window_count());
}
BENCHMARK(BM_WorstCaseMatchFullStore)->Unit(benchmark::kMillisecond);

void BM_LearnClip600sWithWrite(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path() / "korvanel-recognition-bench";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const auto path = (root / "clip.wav").string();
    std::ofstream(path, std::ios::binary) << korvanel::bench::clip_wav(song(600, 3), kRate, 1);
    const dm::local_fingerprint::BlockedReference provenance{"music_credits", "dQw4w9WgXcQ", 0, 600};
    std::uint64_t windows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(root / "music-local-fingerprint");
        auto store = dm::local_fingerprint::load_denied_recordings(root);
        state.ResumeTiming();
        auto learnt = dm::local_fingerprint::learn_reference(*store, path, provenance, nullptr);
        if (!learnt) {
            state.SkipWithError(learnt.error().code().c_str());
            break;
        }
        windows = learnt->windows_added;
    }
    state.counters["windows"] = static_cast<double>(windows);
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_LearnClip600sWithWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
