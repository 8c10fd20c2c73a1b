// The state documents that the state route and the realtime sessions send.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "server/overlay_realtime.h"

namespace korvanel::server {

// The dashboard's whole starting document (GET /api/state).
Result<nlohmann::json> state_document(runtime::AppRuntime& runtime);
// The overlay's state with a kind, else the state document.
Result<nlohmann::json> state_for_view(const std::optional<overlay_realtime::OverlayKind>& kind,
                                      runtime::AppRuntime& runtime);

}  // namespace korvanel::server
