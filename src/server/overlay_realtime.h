// Which overlay page a path names, which realtime envelopes concern it, and
// the state document its socket and GET /api/overlay-state start from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "runtime/realtime.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::server::overlay_realtime {

struct OverlayKind {
    enum class Member { obs, leaderboard, goals, spinwheel, timer, recent_events, alerts } member;
    std::string platform;  // only for alerts
    friend bool operator==(const OverlayKind&, const OverlayKind&) = default;
};

std::optional<OverlayKind> overlay_kind_for_path(std::string_view path);
bool event_matches_overlay(const OverlayKind& kind, const nlohmann::json& envelope);
// The same for a published envelope, from the type it was made with.
bool event_matches_overlay(const OverlayKind& kind, const runtime::RealtimeEnvelope& envelope);
// The broadcast topics a session of the kind takes (every topic without a
// kind): those of every type an envelope of which may concern the kind.
std::uint64_t realtime_interest(const std::optional<OverlayKind>& kind);
Result<nlohmann::json> overlay_state(const OverlayKind& kind, runtime::AppRuntime& runtime);

}  // namespace korvanel::server::overlay_realtime
