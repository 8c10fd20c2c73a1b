// The blocking step of a throw's media preparation. For the Warudo bridge it
// turns a picture into a PNG of at most 512 pixels on its longer side and a
// mesh description into compact JSON with four-decimal coordinates; for the
// other outputs it passes the media on and draws a picture's contact outline
// from its opaque pixels.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "throwing_sticker/world/world.h"

namespace korvanel::throwing_sticker::warudo {

struct PreparedThrowMedia {
    std::shared_ptr<const std::string> media;
    std::shared_ptr<const world::ContactProfile> profile;
};

struct MediaJobResult {
    std::chrono::nanoseconds waited{};
    std::chrono::nanoseconds worked{};
    Result<PreparedThrowMedia> media = Error("image_decode_failed", "image_decode_failed");
};

MediaJobResult prepare_media_job(std::chrono::steady_clock::time_point queued,
                                 std::shared_ptr<const std::string> media, bool for_warudo, bool is_mesh);

// The 32-point outline of the pixels of alpha 32 or more, on the picture
// squeezed to 96 x 96; "image_empty" when there is none.
Result<std::shared_ptr<const world::ContactProfile>> opaque_outline(std::string_view image);

}  // namespace korvanel::throwing_sticker::warudo
