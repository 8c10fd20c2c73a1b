// Calibration of where throws land: the placements the streamer drags over
// the avatar (a live preview while dragging, a commit when letting go), the
// placements saved per VTube Studio model, and the effective settings: the
// stored settings with the preview and the calibrated regions applied, which
// the overlay's "config", the status document and every throw use.
//
// Following a VTube Studio model as it moves needs the model frames that the
// VTube Studio client reports. Until that client runs there is no current
// frame: the follow yields nothing, and the follow status says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "throwing_sticker/state.h"

namespace korvanel::throwing_sticker {

// A stored VTS placement carried over to the model's current frame.
struct FollowedPlacement {
    Point point;
    double width = 0;
    double height = 0;
    double turn = 0;
};

// The current model's OBS placement.
struct ObsPlacement {
    Point point;
    double width = 0;
    double height = 0;
    double angle = 0;
};

namespace calibration {
// A copy of the settings with the adaptations applied.
ThrowingStickerSettings effective_settings(const StateData& data, SteadyTime now);
// Applies a placement as a live preview, or commits it (and stores the
// settings: blocking). `connection` is the overlay page that sent it, absent
// from the dashboard's route. Refusals are the streamer's sentences or
// "calibration_changed".
Status commit_region(ThrowingStickerState& state, const Geometry& geometry, std::optional<std::string_view> connection);
// Saves the VTS placement of the current model into `settings`.
Status store_vts_binding(const StateData& data, ThrowingStickerSettings& settings, SteadyTime now);
// Saves the OBS placement of the current model into `settings`.
Status store_obs_binding(const StateData& data, ThrowingStickerSettings& settings, SteadyTime now);
// The saved VTS calibration of the current model, if any.
const Binding* saved_vts_binding(const StateData& data);
}  // namespace calibration

namespace adaptation {
// The frame of the loaded model, reported less than 2 seconds ago.
const Frame* current_frame(const StateData& data, SteadyTime now);
std::optional<FollowedPlacement> follow_current_model(const StateData& data, SteadyTime now);
std::optional<ObsPlacement> obs_region(const StateData& data, SteadyTime now);
// "manual", "unavailable", "waiting", "needs_calibration", "following" or "offscreen".
std::string_view follow_status(const StateData& data, SteadyTime now);
// The VTS and OBS steps of the calibration store their placement only with
// VTube Studio following the model.
Status save_model_binding(const StateData& data, ThrowingStickerSettings& settings, SteadyTime now);
Status save_obs_binding(const StateData& data, ThrowingStickerSettings& settings, SteadyTime now);

// The model VTube Studio reports as loaded (an empty id: none), with its
// frame when the report carries one.
struct ReportedModel {
    std::string id;
    std::string name;
    std::optional<Frame> frame;
    SteadyTime frame_at{};
};
// Takes the report under the state's lock. Another model than the current
// one ends the calibration window and its preview, drops the queued throws
// (their stickers counted as skipped) and the pages' throw records, clears
// every page and sends it the new geometry; true then. The same model only
// has its record replaced.
bool on_model_loaded(ThrowingStickerState& state, const ReportedModel& model);
}  // namespace adaptation

}  // namespace korvanel::throwing_sticker
