// The asset library's OBJ upload check on a 2 MiB model at the library's
// limits (30,000 vertices, 20,000 triangles, texture lines as exporters
// write them) beside a plain split of the same text into lines
// and words, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "throwing_sticker/assets/obj_mesh.h"

namespace {

using namespace korvanel::throwing_sticker;

const std::string& two_mib_model() {
    static const std::string text = [] {
        std::string out;
        char line[96];
        for (int i = 0; i < 30'000; ++i) {
            const double a = i * 0.001;
            std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", a, a * 0.5 - 3, 7 - a);
            out += line;
        }
        for (int i = 0; i < 20'000; ++i) {
            std::snprintf(line, sizeof line, "f %d/%d/%d %d//%d %d\n", i + 1, i + 1, i + 1, i + 2, i + 2, i + 3);
            out += line;
        }
        // Texture lines fill the file up to 2 MiB, as a textured export does.
        while (out.size() + 16 < assets::kMaxObjBytes) out += "vt 0.5000 0.25\n";
        return out;
    }();
    return text;
}

void BM_ObjUploadCheckTwoMiB(benchmark::State& state) {
    const auto& text = two_mib_model();
    for (auto _ : state) {
        auto doc = assets::obj_mesh_document(text);
        if (!doc.ok()) state.SkipWithError(doc.error().message().c_str());
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ObjUploadCheckTwoMiB)->Unit(benchmark::kMillisecond);

void BM_ObjParseOnlyTwoMiB(benchmark::State& state) {
    const auto& text = two_mib_model();
    for (auto _ : state) {
        auto positions = assets::parse_obj_triangles(text);
        benchmark::DoNotOptimize(positions);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ObjParseOnlyTwoMiB)->Unit(benchmark::kMillisecond);

// The floor: every line found and split at white space, nothing converted.
void BM_ObjPlainLineSplitTwoMiB(benchmark::State& state) {
    const auto& text = two_mib_model();
    for (auto _ : state) {
        std::size_t words = 0;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            bool in_word = false;
            for (std::size_t i = start; i < end; ++i) {
                const bool space = text[i] == ' ' || text[i] == '\t' || text[i] == '\r';
                if (!space && !in_word) ++words;
                in_word = !space;
            }
            start = end + 1;
        }
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ObjPlainLineSplitTwoMiB)->Unit(benchmark::kMillisecond);

}  // namespace
