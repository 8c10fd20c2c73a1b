// Preparing a sticker as a VTube Studio item (decode, Lanczos-3 down to the
// 400 x 400 canvas, PNG encode) of a 2048 x 2048 picture, beside decoding the
// same file alone in the same run: the item's share over the decode it
// cannot avoid.
#include <benchmark/benchmark.h>

#include <cmath>

#include "throwing_sticker/media/image.h"
#include "throwing_sticker/vts/vts_session.h"

namespace {

using namespace korvanel::throwing_sticker;

const std::string& picture() {
    static const std::string bytes = [] {
        media::Rgba image{2048, 2048, std::vector<std::uint8_t>(std::size_t(2048) * 2048 * 4)};
        for (std::uint32_t y = 0; y < 2048; ++y) {
            for (std::uint32_t x = 0; x < 2048; ++x) {
                std::uint8_t* p = &image.pixels[(std::size_t(y) * 2048 + x) * 4];
                const double r = std::hypot(x - 1024.0, y - 1024.0);
                p[0] = static_cast<std::uint8_t>(x * 255 / 2047);
                p[1] = static_cast<std::uint8_t>(y * 255 / 2047);
                p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
                p[3] = r < 1000 ? 255 : 0;  // a round sticker on transparency
            }
        }
        return *media::encode_png(image).value();
    }();
    return bytes;
}

void BM_VtsItemPrepare2048(benchmark::State& state) {
    const std::string& bytes = picture();
    for (auto _ : state) {
        auto prepared = vts::prepare_item_image(bytes);
        benchmark::DoNotOptimize(prepared);
    }
}
BENCHMARK(BM_VtsItemPrepare2048)->Unit(benchmark::kMillisecond);

void BM_VtsItemDecodeOnly2048(benchmark::State& state) {
    const std::string& bytes = picture();
    for (auto _ : state) {
        auto decoded = media::decode_rgba(bytes);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_VtsItemDecodeOnly2048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
