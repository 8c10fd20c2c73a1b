// The time rules chat commands and chat emoji share: how far a message's
// own time may run ahead of ours or behind it, and cooldowns counted in
// whole seconds as the dashboard shows them.
#pragma once

#include <chrono>
#include <cstdint>

#include "throwing_sticker/trace.h"

namespace korvanel::throwing_sticker::chat {

inline constexpr auto kFutureSlack = std::chrono::seconds(5);
inline constexpr auto kMaxAge = std::chrono::seconds(20);

inline std::int64_t whole_seconds_since(SteadyTime then, SteadyTime now) {
    return now > then ? std::chrono::duration_cast<std::chrono::seconds>(now - then).count() : 0;
}

}  // namespace korvanel::throwing_sticker::chat
