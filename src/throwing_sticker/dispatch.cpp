#include "throwing_sticker/dispatch.h"

#include <cmath>

#include "core/ids.h"
#include "core/json.h"
#include "throwing_sticker/overlay.h"

namespace korvanel::throwing_sticker {

namespace {
}  // namespace

Result<OverlayDispatch> dispatch_to_overlay(ThrowingStickerState& state, std::shared_ptr<const std::string> media,
                                            const ThrowingStickerSettings& snapshot, bool left, double start,
                                            bool has_mesh, const std::string& color) {
    auto data = state.lock();
    if (!data->active_overlay) return refusal("obs_waiting");
    std::string id = new_uuid_v4();
    auto [sender, receiver] = async::make_channel<bool>(1);
    Json message = Json{{"type", "throw"},
                        {"id", id},
                        {"imageUrl", "/api/throwing-sticker/image/" + id},
                        {"meshUrl", has_mesh ? Json("/api/throwing-sticker/mesh/" + id) : Json(nullptr)},
                        {"color", color},
                        {"target", Json{{"x", snapshot.obs_target.x}, {"y", snapshot.obs_target.y}}},
                        {"size", json_number_or_null(snapshot.size)},
                        {"durationMs", snapshot.duration_ms},
                        {"left", left},
                        {"start", json_number_or_null(start)},
                        {"physics", true}};
    const auto page = data->overlays.find(*data->active_overlay);
    if (page == data->overlays.end() || !page->second.queue) return refusal("obs_waiting");
    if (!offer_to_overlay(page->second, std::move(message))) return refusal("obs_busy");
    data->overlay_media[id] = std::move(media);
    data->pending_overlay_throws[id] = PendingOverlayThrow{*data->active_overlay, std::move(sender)};
    return OverlayDispatch{std::move(id), std::move(receiver)};
}

}  // namespace korvanel::throwing_sticker
