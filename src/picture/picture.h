// Pictures read and written by the program's own decoder: PNG, JPEG, GIF and
// WebP, decoded under limits checked before any pixel is allocated, and RGBA
// written back as PNG. Shared by the throws and the streamer's media
// libraries (alert and emote-wall uploads, configuration packages).
//
// Errors carry a stable snake_case code as their text ("image_too_large",
// "image_format_invalid", "image_decode_failed", "image_dimensions_invalid",
// and kDimensionsTooLarge for a picture whose canvas, a frame or the frames
// together exceed the limits, whatever the state of its data).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::picture {

using ImageBytes = std::shared_ptr<const std::string>;

inline constexpr std::string_view kDimensionsTooLarge = "image_dimensions_too_large";

// The throw pictures' bounds, the defaults below: at most 4 MiB, 2048 pixels
// a side and 32 MiB of pixels.
inline constexpr std::size_t kMaxImageBytes = 4'194'304;
inline constexpr std::uint32_t kMaxSide = 2048;
inline constexpr std::size_t kMaxDecodedBytes = 33'554'432;

struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // row after row, 4 bytes a pixel
};

// What a decode may take; the defaults are the throw pictures' own.
struct DecodeLimits {
    std::size_t max_bytes = kMaxImageBytes;
    std::uint32_t max_side = kMaxSide;
    std::size_t max_decoded_bytes = kMaxDecodedBytes;
    // Pixels of all the frames of an animation together, for the complete
    // check: a small file can hold thousands of large frames that compress
    // to nothing, and decoding them all must stay bounded.
    std::uint64_t max_animation_pixels = 268'435'456;
};

// An RGBA PNG of at most kMaxImageBytes ("image_too_large" beyond).
Result<ImageBytes> encode_png(const Rgba& image);
// The decoded pixels without any normalisation.
Result<Rgba> decode_rgba(std::string_view bytes);
// The same under other limits, checked before any pixel is allocated.
Result<Rgba> decode_rgba(std::string_view bytes, const DecodeLimits& limits);
// Decodes the whole picture, every frame of an animation from its first
// byte to its last, and keeps nothing: a picture cut short or damaged
// anywhere fails ("image_decode_failed"), as it would fail to draw in the
// browser. Holds a row at a time (a frame for WebP), not the whole image.
Status check_picture(std::string_view bytes, const DecodeLimits& limits = {});

}  // namespace korvanel::picture
