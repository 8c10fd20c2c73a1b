// The live state of the running program for the dashboard (`alertRuntime` of
// GET /api/state): dashboard origin, connected pages, chat ingress, the
// presentation queue and the recent alert decisions. Built fresh on every
// call; each lock is taken alone for one copy, so members may come from
// slightly different moments.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace korvanel::runtime {

class AppRuntime;

// Never fails: a member whose source cannot be read is null or empty.
nlohmann::json state_snapshot(AppRuntime& runtime);

inline constexpr unsigned presentation_capacity = 1024;

}  // namespace korvanel::runtime
