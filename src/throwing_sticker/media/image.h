// Throw pictures as the outputs use them: every decoded image becomes an
// RGBA PNG of 64 to 2048 pixels a side and at most 4 MiB, whatever format it
// came in (PNG, JPEG, GIF, WebP); a throw without a picture gets the star.
//
// Errors carry a stable snake_case code as their text ("image_too_large",
// "image_format_invalid", "image_decode_failed", "image_dimensions_invalid").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::throwing_sticker::media {

using ImageBytes = std::shared_ptr<const std::string>;

inline constexpr std::size_t kMaxImageBytes = 4'194'304;
inline constexpr std::uint32_t kMaxSide = 2048;
inline constexpr std::uint32_t kMinSide = 64;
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

// Pictures the streamer's media libraries take: alert and emote-wall media,
// and the media a configuration package carries.
inline constexpr DecodeLimits kMediaLibraryLimits{20'971'520, 8192, 134'217'728, 1'073'741'824};

Result<ImageBytes> encode_png(const Rgba& image);
Result<ImageBytes> decode_image(std::string_view bytes);
// The decoded pixels without the normalisation, for the outline sampling and
// the tests.
Result<Rgba> decode_rgba(std::string_view bytes);
// The same under other limits, checked before any pixel is allocated.
Result<Rgba> decode_rgba(std::string_view bytes, const DecodeLimits& limits);
// Decodes the whole picture, every frame of an animation from its first
// byte to its last, and keeps nothing: a picture cut short or damaged
// anywhere fails ("image_decode_failed"), as it would fail to draw in the
// browser. Holds a row at a time (a frame for WebP), not the whole image.
Status check_picture(std::string_view bytes, const DecodeLimits& limits = {});
// The 128 x 128 four-pointed star; built once.
ImageBytes placeholder_png();

}  // namespace korvanel::throwing_sticker::media
