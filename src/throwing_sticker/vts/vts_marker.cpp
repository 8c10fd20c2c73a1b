// The calibration marker shown inside VTube Studio while the streamer places
// the portrait frame: the portrait outline drawn on a transparent square.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/log.h"
#include "throwing_sticker/contact/outline.h"
#include "throwing_sticker/media/image.h"
#include "throwing_sticker/vts/vts_session.h"

namespace korvanel::throwing_sticker::vts {

namespace {

// Projects p onto the line through a and b and clamps the foot to the segment. For (0,0) to (10,0)
// and p = (13,4), t is cut from 1.3 to 1 and the distance is 5. Equal ends give the distance to a.
double segment_distance(portrait::Point2 p, portrait::Point2 a, portrait::Point2 b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len = dx * dx + dy * dy;
    const double t = len > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len, 0.0, 1.0) : 0.0;
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

}  // namespace

// Maps each pixel back into portrait coordinates and tests it there. The middle of the picture
// lands on (50, 50), since 29 + 21 is 50. Width and height must be above zero, as both are
// divisors.
std::shared_ptr<const std::string> calibration_marker_png(double width, double height) {
    constexpr std::uint32_t kSide = 400;
    const double s = std::max(width, 1.02 * height);
    media::Rgba image{kSide, kSide, std::vector<std::uint8_t>(std::size_t(kSide) * kSide * 4, 0)};
    const auto& shape = portrait::builtin_portrait();
    for (std::uint32_t j = 0; j < kSide; ++j) {
        for (std::uint32_t i = 0; i < kSide; ++i) {
            const portrait::Point2 p{100 * (((i / 399.0) - 0.5) * s / width + 0.5),
                                     100 * (((j / 399.0) - 0.5) * s + 0.29 * height) / height + 21};
            std::uint8_t* px = &image.pixels[(std::size_t(j) * kSide + i) * 4];
            // The head comes second and overwrites the torso's pixels where they overlap, without
            // blending.
            for (const auto* polygon : {&shape.torso, &shape.head}) {
                bool edge = false;
                for (std::size_t k = 0; k < polygon->size() && !edge; ++k) {
                    // The modulo joins the last point to the first, closing the outline. The
                    // distance is in portrait units, not pixels.
                    edge = segment_distance(p, (*polygon)[k], (*polygon)[(k + 1) % polygon->size()]) < 0.7;
                }
                if (edge) {
                    px[0] = 164, px[1] = 255, px[2] = 91, px[3] = 230;
                } else if (contact::point_in_polygon(p, *polygon)) {
                    px[0] = 164, px[1] = 255, px[2] = 91, px[3] = 36;
                }
            }
        }
    }
    auto png = media::encode_png(image);
    if (!png.ok()) {
        // A fixed-size picture always encodes: anything else is a broken build.
        log::error("korvanel::throwing_sticker", "calibration marker did not encode");
        std::abort();
    }
    return *png;
}

}  // namespace korvanel::throwing_sticker::vts
