#include "throwing_sticker/world/body_reaction.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvanel::throwing_sticker::physics {

namespace {

double reaction_clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

double age_seconds(SteadyTime now, SteadyTime at) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - at).count()) / 1e9;
}

}  // namespace

void push_reaction_impulse(std::deque<ReactionImpulse>& list, const world::AvatarContact& contact, double strength,
                           SteadyTime now) {
    if (list.size() >= kReactionListLimit) list.pop_front();
    const double jx = reaction_clamp(contact.impulse.x, -3, 3), jy = reaction_clamp(contact.impulse.y, -3, 3);
    // The turning moment about the neck's pivot, which sits at (0, 0.12).
    const double tau = 3 * (jy * contact.point_x + (0.12 - contact.point_y) * jx);
    const double s = strength;
    ReactionImpulse impulse{.at = now};
    if (contact.region == world::Region::head) {
        impulse.sideways = jx * s;
        impulse.vertical = -jy * s;
        impulse.twist = tau * s;
        impulse.lean = 0.3 * jx * s;
    } else {
        impulse.sideways = 0.3 * jx * s;
        impulse.vertical = -0.3 * jy * s;
        impulse.twist = 0.3 * tau * s;
        impulse.lean = 0.8 * jx * s;
    }
    list.push_back(impulse);
}

ReactionPose reaction_envelope(std::deque<ReactionImpulse>& list, SteadyTime now, double duration, double limit) {
    std::erase_if(list, [&](const ReactionImpulse& i) { return !(age_seconds(now, i.at) < duration); });
    ReactionPose pose;
    for (const auto& i : list) {
        const double u = age_seconds(now, i.at) / duration;
        // A swing that starts at rest, overshoots back between about 0.29 and
        // 0.57 of the duration and has died out by its end.
        const double w = u >= 0 && u < 1 ? 2.6 * (1 - u) * (1 - u) * std::exp(-5 * u) * std::sin(11 * u) : 0.0;
        pose.sideways += w * i.sideways;
        pose.vertical += w * i.vertical;
        pose.twist += w * i.twist;
        pose.lean += w * i.lean;
    }
    pose.sideways = reaction_clamp(pose.sideways, -1.5 * limit, 1.5 * limit);
    pose.twist = reaction_clamp(pose.twist, -1.5 * limit, 1.5 * limit);
    pose.vertical = reaction_clamp(pose.vertical, -limit, limit);
    pose.lean = reaction_clamp(pose.lean, -limit, limit);
    return pose;
}

double reaction_gain(double force) {
    if (!std::isfinite(force)) return 0;
    const double f = reaction_clamp(force, 0, 1.8);
    if (f <= 0.9) return f;
    const double u = (f - 0.9) / 0.9;
    return 2.7 * u * u + 0.9 * u + 0.9;
}

ReactionPose body_reaction_pose(ReactionLists& lists, SteadyTime now, double duration, double force) {
    constexpr double kLimit = 4.5;
    const double gain = reaction_gain(force);
    const auto hit = reaction_envelope(lists.hits, now, duration, 1);
    const auto push = reaction_envelope(lists.pushes, now, duration, kLimit);
    ReactionPose pose{hit.sideways * gain + push.sideways, hit.vertical * gain + push.vertical,
                      hit.twist * gain + push.twist, hit.lean * gain + push.lean};
    pose.sideways = reaction_clamp(pose.sideways, -1.5 * kLimit, 1.5 * kLimit);
    pose.twist = reaction_clamp(pose.twist, -1.5 * kLimit, 1.5 * kLimit);
    pose.vertical = reaction_clamp(pose.vertical, -kLimit, kLimit);
    pose.lean = reaction_clamp(pose.lean, -kLimit, kLimit);
    return pose;
}

}  // namespace korvanel::throwing_sticker::physics
