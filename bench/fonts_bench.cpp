// The custom font index of a folder of 500 faces (4 sub-folders, 125 faces
// each, copies of Debian's Noto Mono) as the folder watch takes it every two
// seconds, once every face was judged, beside a plain walk of the same tree
// that stats every entry and reads four bytes of each: what the index adds
// is the naming, hashing, sorting and grouping, and the look at its memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fonts/fonts.h"

namespace {

namespace fs = std::filesystem;

const fs::path& font_tree() {
    static const fs::path root = [] {
        std::string tmpl = (fs::temp_directory_path() / "korvanel-bench-fonts-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        const fs::path folder = fs::path(tmpl) / "fonts";
        const char* weights[] = {"Thin", "Light", "Regular", "Medium", "SemiBold", "Bold", "ExtraBold", "Black"};
        for (int family = 0; family < 4; ++family) {
            const fs::path dir = folder / ("Family " + std::to_string(family));
            fs::create_directories(dir);
            for (int i = 0; i < 125; ++i) {
                const std::string name = "Face" + std::to_string(i) + "-" + weights[i % 8] + (i % 2 ? "Italic" : "") + ".ttf";
                fs::copy_file("/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf", dir / name);
            }
        }
        return folder;
    }();
    return root;
}

void BM_FontIndex500(benchmark::State& state) {
    const fs::path& folder = font_tree();
    for (auto _ : state) {
        auto index = korvanel::fonts::index_font_folder(folder);
        if (!index.ok() || index->files.size() != 500) state.SkipWithError("index failed");
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_FontIndex500)->Unit(benchmark::kMillisecond);

void BM_FontPlainWalk500(benchmark::State& state) {
    const fs::path& folder = font_tree();
    for (auto _ : state) {
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            char head[4];
            if (fd >= 0 && ::read(fd, head, sizeof head) == 4) ++files;
            if (fd >= 0) ::close(fd);
        }
        if (files != 500) state.SkipWithError("walk failed");
        benchmark::DoNotOptimize(files);
    }
}
BENCHMARK(BM_FontPlainWalk500)->Unit(benchmark::kMillisecond);

}  // namespace
