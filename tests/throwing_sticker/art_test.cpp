// The impact burst's kernels and its GIF: deterministic for a seed, the
// particle kinds by index, the burst cache by colour and variant, and frames
// that are either fully opaque or fully transparent.
#include <gtest/gtest.h>

#include <cmath>

#include "throwing_sticker/impact_effect/art.h"
#include "throwing_sticker/media/image.h"

namespace korvanel::throwing_sticker {
namespace {

namespace art = impact_effect::art;

// Calls the drawing functions directly, with no program running. The kernels are checked by
// running them twice from equal seeds and by sampling their output ranges; whole bursts are then
// rendered through render_burst and examined as bytes or as a decoded frame. The cache tests
// compare both addresses and contents: an equal address means the same cached burst came back,
// while equal contents alone only mean that the drawing came out the same.
TEST(ArtTest, KernelsAreDeterministicForASeed) {
    std::uint32_t a = 12345, b = 12345;
    const auto first = art::burst_particles(a, 0, 42);
    const auto second = art::burst_particles(b, 0, 42);
    ASSERT_EQ(first.size(), 42u);
    EXPECT_EQ(a, b);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].angle, second[i].angle);
        EXPECT_EQ(first[i].shade, second[i].shade);
    }
    EXPECT_EQ(art::value_noise(1.25, -3.5, 7), art::value_noise(1.25, -3.5, 7));
    EXPECT_NE(art::value_noise(1.25, -3.5, 7), art::value_noise(1.25, -3.5, 8));
    EXPECT_EQ(&art::cloud_texture(), &art::cloud_texture());
}

TEST(ArtTest, ParticleKindsFollowTheirIndex) {
    std::uint32_t state = 99;
    const auto particles = art::burst_particles(state, 0, 42);
    // The pairs pin both ends of each run: of 42 particles, indexes 0 to 13 are kind 0, 14 to 23
    // kind 1 and 24 to 41 kind 2.
    const std::pair<std::size_t, std::uint64_t> kinds[] = {{0, 0}, {13, 0}, {14, 1}, {23, 1}, {24, 2}, {41, 2}};
    for (const auto& [index, kind] : kinds) EXPECT_EQ(particles[index].kind, kind) << index;
    for (const auto& p : particles) {
        EXPECT_LT(p.sprite, 4u);
        EXPECT_GE(p.shade, 0);
        EXPECT_LT(p.shade, 1);
    }
}

TEST(ArtTest, ValueNoiseStaysInUnitRange) {
    // The step of 0.37 and the factor of 1.7 put nearly all 22 samples between whole coordinates,
    // on both sides of zero.
    for (double x = -4; x < 4; x += 0.37) {
        const double v = art::value_noise(x, x * 1.7, 3);
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 1);
    }
}

TEST(ArtTest, BlobOutlineAndSupportPoints) {
    const auto blob = art::blob_outline(1, 0, 0, 24);
    ASSERT_EQ(blob.size(), 24u);
    EXPECT_DOUBLE_EQ(blob[0].first, 1.0);
    EXPECT_DOUBLE_EQ(blob[0].second, 0.0);
    const std::vector<world::Vec3> one{{0.1, 0.2, 0.3}};
    for (const auto& p : contact::support_points(one, 0, 64)) EXPECT_EQ(p.x, 0.1);
    // Two equal vertices: the last one is taken.
    const std::vector<world::Vec3> top{{0, 0.5, 0}, {0, 0.5, 0}, {0, -0.5, 0}};
    EXPECT_EQ(contact::support_points(top, 0, 1).size(), 1u);
    EXPECT_EQ(contact::support_points(top, 0, 1)[0].y, 0.5);
}

TEST(ArtTest, BurstIsCachedByLowerCaseColourAndVariantModuloFour) {
    ImpactEffect effect;
    effect.color = "#FFB347";
    auto upper = art::render_burst(effect, 1);
    ASSERT_TRUE(upper.ok()) << upper.error().message();
    effect.color = "#ffb347";
    // 5 modulo 4 is 1, so this has to find the burst drawn for variant 1 under the upper-case
    // spelling.
    auto lower = art::render_burst(effect, 5);
    ASSERT_TRUE(lower.ok());
    EXPECT_EQ(upper->get(), lower->get());
    auto other = art::render_burst(effect, 2);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(**upper, **other);
    EXPECT_EQ((*upper)->substr(0, 6), "GIF89a");
    EXPECT_LT((*upper)->size(), 1'048'576u);
}

TEST(ArtTest, SeventeenthColourDropsTheOldestBurst) {
    ImpactEffect effect;
    effect.color = "#000001";
    auto first = art::render_burst(effect, 0);
    ASSERT_TRUE(first.ok());
    // With the first colour these sixteen make seventeen, one more than the cache keeps.
    for (int i = 2; i <= 17; ++i) {
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%06x", i);
        effect.color = colour;
        ASSERT_TRUE(art::render_burst(effect, 0).ok());
    }
    EXPECT_EQ(art::cached_bursts_for_tests(), 16u);
    effect.color = "#000001";
    auto again = art::render_burst(effect, 0);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(first->get(), again->get());  // drawn anew: it had been dropped
    // The first burst is still read here after its cache entry has gone, so the handle has to keep
    // the bytes alive by itself.
    EXPECT_EQ(**first, **again);
}

TEST(ArtTest, FirstFrameIsEitherOpaqueOrTransparentAndShowsTheFlash) {
    ImpactEffect effect;
    auto gif = art::render_burst(effect, 3);
    ASSERT_TRUE(gif.ok());
    auto frame = media::decode_rgba(**gif);
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    ASSERT_EQ(frame->width, 400u);
    std::size_t opaque = 0;
    // Pixels are four bytes each with alpha last, so starting at 3 and stepping by 4 visits only
    // the alpha values.
    for (std::size_t i = 3; i < frame->pixels.size(); i += 4) {
        ASSERT_TRUE(frame->pixels[i] == 0 || frame->pixels[i] == 255);
        opaque += frame->pixels[i] == 255;
    }
    EXPECT_GT(opaque, 0u);
    // Row 200, column 200 of a 400-wide frame is pixel 80200, whose bytes begin at 320800.
    const auto centre = (std::size_t(200) * 400 + 200) * 4;
    EXPECT_EQ(frame->pixels[centre + 3], 255);  // the flash sits at the centre
    EXPECT_EQ(frame->pixels[3], 0);
}

}  // namespace
}  // namespace korvanel::throwing_sticker
