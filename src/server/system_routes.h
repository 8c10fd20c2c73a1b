// The state documents that the state route and the realtime sessions send.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "server/overlay_realtime.h"

namespace korvanel::server {

// The dashboard's whole starting document (GET /api/state).
Result<nlohmann::json> state_document(runtime::AppRuntime& runtime);
// {full, dataFolder}: whether writes are failing for lack of space, as the
// state document's "storage" member and the "storage.updated" envelope carry it.
nlohmann::json storage_status();
// The overlay's state with a kind, else the state document.
Result<nlohmann::json> state_for_view(const std::optional<overlay_realtime::OverlayKind>& kind,
                                      runtime::AppRuntime& runtime);

}  // namespace korvanel::server
