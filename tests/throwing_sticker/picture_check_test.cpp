// The complete check of an uploaded picture, on pictures made here with the
// libraries' own encoders: whole ones pass in every format, animations
// included; copies cut short or damaged anywhere, also past a first frame
// that decodes, are refused.
#include <cstdio>
#include <cstring>
#include <string>

#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include "throwing_sticker/media/image.h"

namespace korvanel::throwing_sticker::media {
namespace {

constexpr std::uint32_t kW = 40, kH = 30;

// A gradient that differs per frame, so no two frames compress alike.
std::vector<std::uint8_t> rgba(int frame) {
    std::vector<std::uint8_t> px(std::size_t(kW) * kH * 4);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            auto* p = &px[(std::size_t(y) * kW + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 6 + frame * 40), p[1] = static_cast<std::uint8_t>(y * 8);
            p[2] = static_cast<std::uint8_t>(120 + frame * 30), p[3] = 255;
        }
    }
    return px;
}

std::string png_picture() {
    auto png = encode_png(Rgba{kW, kH, rgba(0)});
    return png.ok() ? **png : std::string();
}

std::string jpeg_picture() {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = kW;
    info.image_height = kH;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    const auto px = rgba(0);
    std::vector<unsigned char> row(kW * 3);
    while (info.next_scanline < kH) {
        for (std::uint32_t x = 0; x < kW; ++x) std::memcpy(&row[x * 3], &px[(info.next_scanline * kW + x) * 4], 3);
        unsigned char* line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return bytes;
}

int gif_write(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
}

// Grey levels, every frame over the whole canvas.
std::string gif_picture(int frames) {
    std::string bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, gif_write, &error);
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<GifByteType>(i);
        colours[i] = {grey, grey, grey};
    }
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, kW, kH, 8, 0, map);
    for (int f = 0; f < frames; ++f) {
        EGifPutImageDesc(gif, 0, 0, kW, kH, false, nullptr);
        const auto px = rgba(f);
        std::vector<GifPixelType> line(kW);
        for (std::uint32_t y = 0; y < kH; ++y) {
            for (std::uint32_t x = 0; x < kW; ++x) line[x] = px[(y * kW + x) * 4];
            EGifPutLine(gif, line.data(), kW);
        }
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return bytes;
}

std::string webp_picture(int frame, bool lossless) {
    const auto px = rgba(frame);
    std::uint8_t* out = nullptr;
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(px.data(), kW, kH, kW * 4, &out)
                                      : WebPEncodeRGBA(px.data(), kW, kH, kW * 4, 80, &out);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The container of an animated WebP around still pictures (a lossy frame,
// then a lossless one), each frame at (x, y) of a canvas of w x h.
std::string animated_webp(std::uint32_t canvas_w = kW, std::uint32_t canvas_h = kH, std::uint32_t x = 0) {
    std::string body = "WEBPVP8X";
    put_le(body, 10, 4);
    body += '\x02';  // animation
    body += std::string(3, '\0');
    put_le(body, canvas_w - 1, 3);
    put_le(body, canvas_h - 1, 3);
    body += "ANIM";
    put_le(body, 6, 4);
    body += std::string(6, '\0');
    for (int f = 0; f < 2; ++f) {
        const std::string still = webp_picture(f, f == 1);
        std::string frame;
        put_le(frame, x / 2, 3);
        put_le(frame, 0, 3);
        put_le(frame, kW - 1, 3);
        put_le(frame, kH - 1, 3);
        put_le(frame, 100, 3);
        frame += '\0';
        frame += still.substr(12);
        body += "ANMF";
        put_le(body, static_cast<std::uint32_t>(frame.size()), 4);
        body += frame;
        if (frame.size() % 2) body += '\0';
    }
    std::string out = "RIFF";
    put_le(out, static_cast<std::uint32_t>(body.size()), 4);
    return out + body;
}

struct Picture {
    const char* name;
    std::string bytes;
};

std::vector<Picture> whole_pictures() {
    return {{"Png", png_picture()},
            {"Jpeg", jpeg_picture()},
            {"Gif", gif_picture(1)},
            {"AnimatedGif", gif_picture(3)},
            {"LossyWebp", webp_picture(0, false)},
            {"LosslessWebp", webp_picture(0, true)},
            {"AnimatedWebp", animated_webp()}};
}

TEST(PictureCheck, WholePicturesPassInEveryFormat) {
    for (const auto& p : whole_pictures()) {
        ASSERT_GT(p.bytes.size(), 64u) << p.name;
        Status checked = check_picture(p.bytes);
        EXPECT_TRUE(checked.ok()) << p.name << ": " << (checked.ok() ? "" : checked.error().message());
    }
}

// Cut anywhere, a picture is refused, however much of it still decodes: the
// throw decoder, which reads a first frame only, takes the animations' cuts.
TEST(PictureCheck, PicturesCutShortAnywhereAreRefused) {
    for (const auto& p : whole_pictures()) {
        // What may go and the picture still draws: a GIF's trailer byte, a
        // PNG's closing IEND chunk (neither is needed to draw the picture).
        const std::string_view name = p.name;
        const std::size_t tail = name.ends_with("Gif") ? 1 : name == "Png" ? 12 : 0;
        const std::size_t keep_at_most = p.bytes.size() - tail - 1;
        for (std::size_t cut : {std::size_t(20), p.bytes.size() / 3, p.bytes.size() * 2 / 3, keep_at_most}) {
            Status checked = check_picture(p.bytes.substr(0, cut));
            ASSERT_FALSE(checked.ok()) << p.name << " cut to " << cut << " of " << p.bytes.size();
            EXPECT_EQ(checked.error().code(), "image_decode_failed") << p.name << " cut to " << cut;
        }
    }
    const std::string gif = gif_picture(3);
    EXPECT_TRUE(check_picture(gif.substr(0, gif.size() - 1)).ok()) << "only the trailer missing";
    EXPECT_TRUE(decode_rgba(gif.substr(0, gif.size() * 2 / 3)).ok()) << "the throw decoder's first frame is whole";
}

TEST(PictureCheck, DamageInsideTheDataIsRefused) {
    // PNG keeps a checksum over its image data.
    std::string png = png_picture();
    const std::size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    png[idat + 10] = static_cast<char>(png[idat + 10] ^ 0x20);
    EXPECT_FALSE(check_picture(png).ok());

    // A frame of an animation that reaches past its canvas.
    EXPECT_FALSE(check_picture(animated_webp(kW + 2, kH, 4)).ok());
    EXPECT_TRUE(check_picture(animated_webp(kW + 4, kH, 4)).ok());

    // The container says more than the file holds.
    std::string webp = animated_webp();
    webp[4] = static_cast<char>(webp[4] + 2);
    EXPECT_FALSE(check_picture(webp).ok());
}

TEST(PictureCheck, LimitsAndUnknownFormats) {
    EXPECT_EQ(check_picture("BM" + std::string(60, '\0')).error().code(), "image_format_invalid");
    EXPECT_EQ(check_picture(std::string(kMaxImageBytes + 1, 'x')).error().code(), "image_too_large");
    // Three frames of 40 x 30 are 3,600 pixels.
    DecodeLimits few;
    few.max_animation_pixels = 3'000;
    // Too many pixels is the limit's refusal, not damage.
    EXPECT_EQ(check_picture(gif_picture(3), few).error().code(), "image_dimensions_too_large");
    few.max_animation_pixels = 3'600;
    EXPECT_TRUE(check_picture(gif_picture(3), few).ok());
    DecodeLimits narrow;
    narrow.max_side = kW - 1;
    for (const auto& p : whole_pictures()) {
        EXPECT_EQ(check_picture(p.bytes, narrow).error().code(), "image_dimensions_too_large") << p.name;
    }
}

}  // namespace
}  // namespace korvanel::throwing_sticker::media
