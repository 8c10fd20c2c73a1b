// The impact burst drawn where a throw hits: procedural kernels (value
// noise, the smoke texture, the burst particles, the blob outline) and the
// 19-frame GIF of 400 x 400 pixels they make for one colour and variant.
// Every kernel is deterministic: the same inputs give the same values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "throwing_sticker/settings/records.h"
#include "throwing_sticker/world/world.h"

namespace korvanel::throwing_sticker {

namespace impact_effect {
// 32-bit FNV-1a over the text's UTF-16 code units: the overlay page hashes
// the same units, so both sides draw the same burst from a throw's id.
std::uint32_t seed_hash(std::string_view text);
}  // namespace impact_effect

namespace impact_effect::art {

double value_noise(double x, double y, std::uint32_t seed);

struct CloudTexel {
    double density = 0;
    double shade = 0;
};
// Four layers of 96 x 96, built once per process.
const std::vector<CloudTexel>& cloud_texture();

struct BurstParticle {
    std::uint64_t kind = 0;  // 0 smoke, 1 ember, 2 spark
    double angle = 0;
    double speed = 0;
    double size = 0;
    double aspect = 0;
    double spin = 0;
    double delay = 0;
    double life = 0;
    std::uint64_t sprite = 0;
    double shade = 0;
};
// One particle per index of [first, end); the cell moves on once for each.
std::vector<BurstParticle> burst_particles(std::uint32_t& state, std::uint32_t first, std::uint32_t end);
std::vector<std::pair<double, double>> blob_outline(double scale, double phase, std::uint32_t first, std::uint32_t end);

struct Canvas {
    static constexpr int kSide = 200;
    std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(kSide * kSide * 4, 0);
};
struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
};
void blend_pixel(Canvas& canvas, int column, int row, Colour colour, double opacity);
void fill_polygon(Canvas& canvas, const std::vector<std::pair<double, double>>& points, Colour colour, double opacity);

// The GIF of one burst; kept in a process-wide cache of 16 (colour in lower
// case, variant modulo 4). Blocking: run it on the blocking pool.
Result<std::shared_ptr<const std::string>> render_burst(const ImpactEffect& effect, std::uint32_t variant);
// Test hook: bursts drawn so far and still cached.
std::size_t cached_bursts_for_tests();

}  // namespace impact_effect::art

namespace contact {
// The vertex furthest along each of 64 golden-spiral directions, one per
// index of [first, end).
std::vector<world::Vec3> support_points(const std::vector<world::Vec3>& vertices, std::uint32_t first,
                                        std::uint32_t end);
}  // namespace contact

}  // namespace korvanel::throwing_sticker
