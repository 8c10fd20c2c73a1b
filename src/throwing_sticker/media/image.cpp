#include "throwing_sticker/media/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/fatal.h"

namespace korvanel::throwing_sticker::media {

Result<ImageBytes> decode_image(std::string_view bytes) {
    KV_TRY(auto image, decode_rgba(bytes));
    if (image.width < kMinSide || image.height < kMinSide) {
        Rgba canvas;
        canvas.width = std::max(image.width, kMinSide);
        canvas.height = std::max(image.height, kMinSide);
        canvas.pixels.assign(std::size_t(canvas.width) * canvas.height * 4, 0);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            std::memcpy(&canvas.pixels[std::size_t(y) * canvas.width * 4], &image.pixels[std::size_t(y) * image.width * 4],
                        std::size_t(image.width) * 4);
        }
        image = std::move(canvas);
    }
    return encode_png(image);
}

ImageBytes placeholder_png() {
    static const ImageBytes star = [] {
        Rgba image{128, 128, std::vector<std::uint8_t>(128 * 128 * 4, 0)};
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                if (std::pow(std::abs(x - 63.5), 0.65) + std::pow(std::abs(y - 63.5), 0.65) >= 18.5) continue;
                auto* p = &image.pixels[(std::size_t(y) * 128 + std::size_t(x)) * 4];
                p[0] = 255, p[1] = 212, p[2] = 91, p[3] = 255;
            }
        }
        auto png = encode_png(image);
        if (!png.ok()) KV_FATAL("generated small PNG");
        return *png;
    }();
    return star;
}

}  // namespace korvanel::throwing_sticker::media
