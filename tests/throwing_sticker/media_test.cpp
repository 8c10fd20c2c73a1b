// Throw pictures: the size and format checks before decoding, the
// normalisation to a PNG of at least 64 pixels a side, the star, and the
// explosion sound's exact form.
#include <gtest/gtest.h>

#include "throwing_sticker/impact_effect/explosion_audio.h"
#include "throwing_sticker/media/image.h"

namespace korvanel::throwing_sticker::media {
namespace {

// Every byte is 200, alpha included, so the image's pixels can be told from padding at 0 and from
// full opacity at 255. The size is widened before multiplying, which avoids 32-bit overflow.
Rgba solid(std::uint32_t w, std::uint32_t h) {
    Rgba image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 200)};
    return image;
}

// Uses EXPECT because ASSERT cannot return from a function with a value; a failed encoding gives
// an empty string.
std::string png_of(std::uint32_t w, std::uint32_t h) {
    auto png = encode_png(solid(w, h));
    EXPECT_TRUE(png.ok());
    return png.ok() ? **png : std::string();
}

// A PNG header claiming w x h, without pixel data.
std::string png_header(std::uint32_t w, std::uint32_t h) {
    std::string good = png_of(64, 64);
    auto put = [&](std::size_t at, std::uint32_t v) {
        // PNG numbers are big-endian: 2049 is written as 00 00 08 01.
        for (int i = 0; i < 4; ++i) good[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    // Width follows the 8-byte signature and the 4-byte length and type of the first chunk, at 16;
    // height is at 20.
    put(16, w);
    put(20, h);
    // 33 bytes are the signature plus the whole 25-byte header chunk. Its checksum is still that
    // of 64 x 64.
    return good.substr(0, 33);
}

struct DecodeCase {
    // Becomes part of the test's name, where gtest accepts only letters, digits and underscores.
    const char* name;
    std::string bytes;
    const char* code;
};
class DecodeRefusalTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRefusalTest, RefusesWithItsCode) {
    auto decoded = decode_image(GetParam().bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), GetParam().code);
}

// The oversized input is no image either, so its code shows that size is tested before format.
// 100000 x 100000 would need 40 GB as RGBA, so the refusal must come from the header alone. Inputs
// with embedded zeros are given explicit lengths, or the string would end at the first one.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DecodeRefusalTest,
    ::testing::Values(DecodeCase{"OverFourMebibytes", std::string(kMaxImageBytes + 1, 'x'), "image_too_large"},
                      DecodeCase{"Bitmap", std::string("BM") + std::string(60, '\0'), "image_format_invalid"},
                      DecodeCase{"Tiff", std::string("II*\0", 4) + std::string(60, '\0'), "image_format_invalid"},
                      DecodeCase{"TruncatedPng", png_of(64, 64).substr(0, 60), "image_decode_failed"},
                      DecodeCase{"TooWidePng", png_header(2049, 10), "image_dimensions_too_large"},
                      DecodeCase{"HugeClaimedPng", png_header(100000, 100000), "image_dimensions_too_large"},
                      DecodeCase{"BrokenJpeg", std::string("\xff\xd8\xff\xe0") + std::string(40, '\x01'), "image_decode_failed"},
                      DecodeCase{"BrokenGif", std::string("GIF89a") + std::string(4, '\0'), "image_decode_failed"},
                      DecodeCase{"BrokenWebp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image_decode_failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit itself is allowed, so the same filler now fails on its format instead.
TEST(MediaTest, ExactlyFourMebibytesPassTheSizeTest) {
    auto decoded = decode_image(std::string(kMaxImageBytes, 'x'));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), "image_format_invalid");
}

struct GrowCase {
    std::uint32_t w, h, out_w, out_h;
};
class NormaliseTest : public ::testing::TestWithParam<GrowCase> {};

TEST_P(NormaliseTest, SmallImagesGrowToSixtyFourWithTheImageTopLeft) {
    const auto& c = GetParam();
    auto decoded = decode_image(png_of(c.w, c.h));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // decode_image hands back encoded PNG bytes, so they are decoded once more to reach the
    // pixels.
    auto again = decode_rgba(**decoded);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->width, c.out_w);
    EXPECT_EQ(again->height, c.out_h);
    EXPECT_EQ(again->pixels[3], 200);  // top-left pixel is the image's
    // The last byte is the alpha of the bottom-right pixel. 100 x 20 grows to 100 x 64, so that
    // corner is clear padding, while 64 x 64 keeps its 200.
    EXPECT_EQ(again->pixels.back(), c.out_w == c.w && c.out_h == c.h ? 200 : 0);
}

// Each side grows on its own: 100 stays while 20 becomes 64, with no scaling to keep proportions.
INSTANTIATE_TEST_SUITE_P(Sizes, NormaliseTest,
                         ::testing::Values(GrowCase{10, 10, 64, 64}, GrowCase{100, 20, 100, 64}, GrowCase{64, 64, 64, 64}));

TEST(MediaTest, StarPlaceholderIsOpaqueInTheMiddleOnly) {
    auto star = decode_rgba(*placeholder_png());
    ASSERT_TRUE(star.ok());
    ASSERT_EQ(star->width, 128u);
    // Four bytes a pixel with alpha last: (64, 64) is byte (64 * 128 + 64) * 4 + 3 = 33027.
    auto alpha = [&](int x, int y) { return star->pixels[(std::size_t(y) * 128 + std::size_t(x)) * 4 + 3]; };
    EXPECT_EQ(alpha(64, 64), 255);
    EXPECT_EQ(alpha(0, 0), 0);
    // Well inside the picture yet clear, so a filled square would not pass.
    EXPECT_EQ(alpha(100, 100), 0);
    EXPECT_EQ(placeholder_png(), placeholder_png());
}

TEST(MediaTest, ExplosionSoundIsAMonoWaveOfItsFixedLength) {
    const std::string& wav = impact_effect::explosion_wav();
    ASSERT_EQ(wav.size(), impact_effect::kExplosionWavBytes);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    // 12 bytes of RIFF header, 8 of chunk header and a 16-byte format body put "data" at 36, so no
    // other chunk may come between.
    EXPECT_EQ(wav.substr(36, 4), "data");
    // Low byte of the little-endian channel count.
    EXPECT_EQ(static_cast<unsigned char>(wav[22]), 1);  // one channel
}

}  // namespace
}  // namespace korvanel::throwing_sticker::media
