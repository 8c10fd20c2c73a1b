// The world of flying bodies: sub-steps, gravity and the speed limit, the
// swept test between bodies, the avatar outline, and the launch draws.
#include <gtest/gtest.h>

#include <cmath>

#include "throwing_sticker/contact/outline.h"
#include "throwing_sticker/runner/runner.h"
#include "throwing_sticker/world/world.h"

namespace korvanel::throwing_sticker {
namespace {

using world::ThrowBody;
using world::Vec3;

// Passed to every step in this file except the launch test, which builds the same pair from the
// settings' portrait width and height.
constexpr world::AvatarFrame kFrame{0.28, 0.52};

// Starts from a body that step will move: active, with a 10 s lifetime that outlasts the runs
// below. Size is twice the radius, so 0.02 gives 0.04; the two must agree when a test picks its
// own radius.
ThrowBody free_body(Vec3 position, Vec3 velocity, double radius = 0.02) {
    ThrowBody b;
    b.position = position;
    b.velocity = velocity;
    b.radius = radius;
    b.size = 2 * radius;
    b.lifetime = 10;
    b.active = true;
    b.hit_avatar = true;  // out of the avatar's way unless a test wants it
    return b;
}

struct SubstepCase {
    double dt;
    unsigned substeps;
};
class SubstepTest : public ::testing::TestWithParam<SubstepCase> {};

// The age check catches a step that counts its sub-steps correctly but advances by the wrong time.
TEST_P(SubstepTest, ElapsedTimeIsCutIntoSubsteps) {
    ThrowBody b = free_body({0, 0, 0}, {0, 0, 0});
    ThrowBody* bodies[] = {&b};
    const auto result = world::step(bodies, GetParam().dt, kFrame);
    EXPECT_EQ(result.substeps, GetParam().substeps);
    // Expected age follows the same rule as the step: at most 0.1 s per call, and nothing for
    // zero, negative or non-finite time.
    const double stepped = std::isfinite(GetParam().dt) && GetParam().dt > 0 ? std::min(GetParam().dt, 0.1) : 0;
    EXPECT_NEAR(b.age, stepped, 1e-12);
}

// Sub-steps last 1/120 s, so 0.025 s gives 3 and 0.1 s gives 12. A tick of 0.5 s is cut to 0.1 s
// and also gives 12, so the other 0.4 s is dropped rather than caught up later. The last three
// cases must leave the body untouched.
INSTANTIATE_TEST_SUITE_P(Ticks, SubstepTest,
                         ::testing::Values(SubstepCase{0.5, 12}, SubstepCase{0.1, 12}, SubstepCase{0.025, 3},
                                           SubstepCase{1.0 / 120, 1}, SubstepCase{0, 0}, SubstepCase{-1, 0},
                                           SubstepCase{NAN, 0}));

TEST(WorldTest, SpeedIsHeldAtTheLimit) {
    // Starts just under the limit, so gravity over 0.1 s would carry the speed past 7. The start
    // at y = -1 leaves room for the roughly 0.7 units travelled meanwhile.
    ThrowBody b = free_body({0, -1, 0}, {0, 6.99, 0});
    ThrowBody* bodies[] = {&b};
    world::step(bodies, 0.1, kFrame);
    EXPECT_NEAR(std::hypot(b.velocity.x, b.velocity.y, b.velocity.z), 7.0, 1e-9);
}

TEST(WorldTest, BodiesOutsideThePlayAreaStopMoving) {
    // Each body is already past an edge and heading further out. The positions are compared
    // exactly, so even one sub-step of movement would fail the test.
    ThrowBody below = free_body({0, 1.81, 0}, {0, 1, 0});
    ThrowBody aside = free_body({3.01, 0, 0}, {1, 0, 0});
    ThrowBody* bodies[] = {&below, &aside};
    world::step(bodies, 0.05, kFrame);
    EXPECT_EQ(below.position.y, 1.81);
    EXPECT_EQ(aside.position.x, 3.01);
}

TEST(WorldTest, SweptTestCatchesBodiesCrossingWithinOneSubstep) {
    // 7 units a second each: in 1/120 s they swap sides without ever
    // overlapping at the end of the sub-step.
    ThrowBody a = free_body({-0.03, 0, 0}, {7, 0, 0}, 0.01);
    // Each body covers 7/120, about 0.058, so a ends near 0.028 and b near -0.028. The centres are
    // 0.06 apart before and about 0.057 after, both well over the summed radii of 0.02, so a test
    // of end positions alone would see nothing.
    ThrowBody b = free_body({0.03, 0, 0}, {-7, 0, 0}, 0.01);
    ThrowBody* bodies[] = {&a, &b};
    world::step(bodies, 1.0 / 120, kFrame);
    EXPECT_EQ(a.hits, 1u);
    EXPECT_EQ(b.hits, 1u);
    // The bodies must keep their order along x, which shows that they met and did not tunnel
    // through each other.
    EXPECT_LT(a.position.x, b.position.x);
    EXPECT_LT(a.velocity.x, 7);
}

// With equal centres the difference vector has zero length and gives no direction to push along.
// The separation then falls back to the x axis, moving a to the negative side and b to the
// positive side.
TEST(WorldTest, BodiesAtTheSameCentreSeparateAlongX) {
    ThrowBody a = free_body({0, 0, 0}, {0, 0, 0});
    ThrowBody b = free_body({0, 0, 0}, {0, 0, 0});
    world::separate(a, b);
    EXPECT_LT(a.position.x, 0);
    EXPECT_GT(b.position.x, 0);
    EXPECT_EQ(a.position.y, b.position.y);
}

TEST(WorldTest, BodiesMovingApartKeepTheirMotion) {
    ThrowBody a = free_body({0, 0, 0}, {-1, 0, 0});
    ThrowBody b = free_body({0.01, 0, 0}, {1, 0, 0});
    // The normal points from a to b and the relative speed along it is 1 - (-1) = 2, so the gap is
    // growing. The bodies overlap (0.01 apart, radii summing to 0.04), yet neither an impulse nor
    // a hit or touch may be recorded.
    world::resolve_collision(a, b, {1, 0, 0});
    EXPECT_EQ(a.velocity.x, -1);
    EXPECT_EQ(a.hits + a.touches + b.hits + b.touches, 0u);
}

struct AvatarCase {
    const char* name;
    Vec3 start;
    Vec3 velocity;
    world::Region region;
};
class AvatarContactTest : public ::testing::TestWithParam<AvatarCase> {};

// Runs up to 40 ticks of 0.025 s, one second in all, and stops at the first contact. The cases
// expecting no region therefore have to stay clear for the whole second.
TEST_P(AvatarContactTest, OutlineDecidesTheRegion) {
    const auto& c = GetParam();
    ThrowBody b = free_body(c.start, c.velocity);
    b.hit_avatar = false;
    ThrowBody* bodies[] = {&b};
    world::Region seen = world::Region::none;
    for (int tick = 0; tick < 40 && seen == world::Region::none; ++tick) {
        const auto result = world::step(bodies, 0.025, kFrame);
        if (!result.contacts.empty()) seen = result.contacts.front().contact.region;
    }
    EXPECT_EQ(seen, c.region);
    if (c.region != world::Region::none) {
        // The step itself sets this flag on contact, which is what keeps one throw from hitting
        // the avatar twice.
        EXPECT_TRUE(b.hit_avatar);
    }
}

// The names become the test suffixes, so they must be unique and hold only letters, digits or
// underscores. Positive y points down: the head case starts at -0.3 and falls with +1, while the
// pass above the head climbs at -2 and crosses x = 0 after 0.12 s.
INSTANTIATE_TEST_SUITE_P(
    Throws, AvatarContactTest,
    ::testing::Values(AvatarCase{"FallingOnTheHead", {0, -0.3, 0}, {0, 1, 0}, world::Region::head},
                      AvatarCase{"FromTheLeftAtTheChest", {-0.6, 0.25, 0}, {3, -0.5, 0}, world::Region::torso},
                      AvatarCase{"PassingAboveTheHead", {-0.6, -0.5, 0}, {5, -2, 0}, world::Region::none},
                      AvatarCase{"MovingAwayFromTheAvatar", {0.2, 0.1, 0}, {4, -1, 0}, world::Region::none}),
    [](const auto& info) { return std::string(info.param.name); });

// Same throw as the head case above, but with the flag left set by free_body. In 0.5 s the body
// travels at least 0.5 units down through the outline, so the flag alone explains the missing
// contacts.
TEST(WorldTest, BodyThatAlreadyHitPassesThrough) {
    ThrowBody b = free_body({0, -0.3, 0}, {0, 1, 0});
    ThrowBody* bodies[] = {&b};
    for (int tick = 0; tick < 20; ++tick) EXPECT_TRUE(world::step(bodies, 0.025, kFrame).contacts.empty());
}

TEST(ContactTest, SegmentAndPolygonTests) {
    using contact::Point2;
    // Spans x from 1 to 3 and y from -1 to 1, so the origin lies outside. An empty polygon
    // contains no point.
    const std::vector<Point2> square{{1, -1}, {1, 1}, {3, 1}, {3, -1}};
    EXPECT_TRUE(contact::point_in_polygon({2, 0}, square));
    EXPECT_FALSE(contact::point_in_polygon({0, 0}, square));
    EXPECT_FALSE(contact::point_in_polygon({0, 0}, {}));
    const auto [hit, t] = contact::segment_hit({0, 0}, {2, 0}, {1, -1}, {1, 1});
    EXPECT_TRUE(hit);
    // The second value is the fraction along the first segment: from x = 0 to 2 the edge at x = 1
    // is met halfway.
    EXPECT_DOUBLE_EQ(t, 0.5);
    EXPECT_FALSE(contact::segment_hit({0, 0}, {0, 1}, {1, -1}, {1, 1}).first);  // parallel
}

TEST(ContactTest, BuiltInShapesHaveTheirPointCounts) {
    const auto& shape = portrait::builtin_portrait();
    EXPECT_EQ(shape.head.size(), 16u);
    EXPECT_EQ(shape.torso.size(), 14u);
    const std::pair<const char*, std::size_t> counts[] = {{"ball", 62}, {"pipe", 41}, {"bomb", 61}};
    for (const auto& [name, count] : counts) {
        const auto& profile = contact::builtin_profiles().at(name);
        EXPECT_EQ(profile->points.size(), count) << name;
        for (const auto& p : profile->points) EXPECT_LE(std::abs(p.y), 0.5) << name;
    }
    // Profile names are matched with their case, so a caller must pass them in lower case.
    EXPECT_EQ(contact::builtin_profiles().count("Ball"), 0u);
}

TEST(LaunchTest, BodiesReachTheAimAtTheirFlightTime) {
    ThrowingStickerSettings s;
    s.duration_ms = 700;
    for (std::uint32_t seed : {0u, 1u, 77u, 0x80000000u, 0xfffffffeu}) {
        ThrowBody b = runner::draw_body(s, false, seed % 2 == 0, seed);
        // The lifetime is the flight time plus 1.45 s. For a duration of 700 ms the flight must
        // fall between 0.371 s and 0.455 s.
        const double flight = b.lifetime - 1.45;
        EXPECT_GE(flight, 0.7 * 0.53 - 1e-9);
        EXPECT_LE(flight, 0.7 * 0.65 + 1e-9);
        b.active = true;
        b.hit_avatar = true;
        ThrowBody* bodies[] = {&b};
        // Ticks of at most 0.1 s; the sub-steps integrate with a small error.
        double left = flight;
        while (left > 1e-12) {
            // Stays below the 0.1 s cap of a single step, as a longer tick would lose time and the
            // body would stop short of its aim. The loop's 1e-12 threshold ignores rounding left
            // over from the subtractions.
            const double dt = std::min(left, 0.05);
            world::step(bodies, dt, {s.portrait_width, s.portrait_height});
            left -= dt;
        }
        EXPECT_LE(std::abs(b.position.x), s.portrait_width * 0.23 + 0.02) << seed;
        EXPECT_GE(b.position.y, -0.145 * s.portrait_height - 0.02) << seed;
        EXPECT_LE(b.position.y, 0.56 * s.portrait_height + 0.02) << seed;
        EXPECT_LE(std::abs(b.position.z), 0.03 + 0.02) << seed;
    }
}

// The seed is the same for all three sizes, so differences in mass come from the size alone.
TEST(LaunchTest, MassAndRadiusFollowTheSize) {
    ThrowingStickerSettings s;
    const std::pair<double, double> masses[] = {{0.052, 0.25}, {0.13, 1.0}, {0.3, 4.0}};
    for (const auto& [size, mass] : masses) {
        s.size = size;
        EXPECT_DOUBLE_EQ(runner::draw_body(s, false, true, 5).mass, mass) << size;
    }
    ThrowRequest r;
    EXPECT_EQ(runner::radius_factor(r, false), 0.5);
    r.asset = "pipe";
    EXPECT_EQ(runner::radius_factor(r, true), 0.65);
    r.asset = "uploaded";
    EXPECT_EQ(runner::radius_factor(r, true), 0.8670254037844386);
}

}  // namespace
}  // namespace korvanel::throwing_sticker
