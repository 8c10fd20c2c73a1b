// Throw pictures as the outputs use them: every decoded image becomes an
// RGBA PNG of 64 to 2048 pixels a side and at most 4 MiB, whatever format it
// came in (PNG, JPEG, GIF, WebP); a throw without a picture gets the star.
// The decoder is the program's shared one (picture/picture.h); its default
// limits are the throws' own.
#pragma once

#include <cstdint>
#include <string_view>

#include "picture/picture.h"

namespace korvanel::throwing_sticker::media {

using picture::check_picture;
using picture::decode_rgba;
using picture::DecodeLimits;
using picture::encode_png;
using picture::ImageBytes;
using picture::kMaxDecodedBytes;
using picture::kMaxImageBytes;
using picture::kMaxSide;
using picture::Rgba;

inline constexpr std::uint32_t kMinSide = 64;

Result<ImageBytes> decode_image(std::string_view bytes);
// The 128 x 128 four-pointed star; built once.
ImageBytes placeholder_png();

}  // namespace korvanel::throwing_sticker::media
