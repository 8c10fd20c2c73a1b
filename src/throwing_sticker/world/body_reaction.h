// The avatar's body reaction to hits: every hit adds a short impulse to a
// list, and the avatar's momentary pose is the sum of those impulses, each
// a swing that overshoots once and dies out over the reaction's duration.
// The VTube Studio step turns the pose into injected parameters, the VMC
// link into a pushed root pose.
#pragma once

#include <cstddef>
#include <deque>

#include "throwing_sticker/trace.h"
#include "throwing_sticker/world/world.h"

namespace korvanel::throwing_sticker::physics {

inline constexpr std::size_t kReactionListLimit = 32;

// One hit's push, in the pose's four channels.
struct ReactionImpulse {
    SteadyTime at{};
    double sideways = 0;
    double vertical = 0;
    double twist = 0;
    double lean = 0;
};

// The avatar's momentary reaction.
struct ReactionPose {
    double sideways = 0;
    double vertical = 0;
    double twist = 0;
    double lean = 0;
};

// The hit list (every hit at strength 1, scaled by the force gain) and the
// push list (hits carrying a body force, their direction at unit length).
struct ReactionLists {
    std::deque<ReactionImpulse> hits;
    std::deque<ReactionImpulse> pushes;
    bool empty() const { return hits.empty() && pushes.empty(); }
};

// Appends the impulse of `contact` (the oldest entry leaves a full list).
void push_reaction_impulse(std::deque<ReactionImpulse>& list, const world::AvatarContact& contact, double strength,
                           SteadyTime now);
// Drops the entries `duration` seconds old or older and sums the rest,
// clamped to `limit` (`sideways` and `twist` to 1.5 times it).
ReactionPose reaction_envelope(std::deque<ReactionImpulse>& list, SteadyTime now, double duration, double limit);
// Both lists: the hit list scaled by the gain of `force`, plus the push list.
ReactionPose body_reaction_pose(ReactionLists& lists, SteadyTime now, double duration, double force);
// 0 for a force that is not finite; 0.9 at 0.9 and 4.5 at 1.8 or more.
double reaction_gain(double force);

}  // namespace korvanel::throwing_sticker::physics
