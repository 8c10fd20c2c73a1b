#include "throwing_sticker/calibration.h"

#include <algorithm>

#include "store/store.h"
#include "throwing_sticker/adaptation/validity.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/settings/validate.h"

namespace korvanel::throwing_sticker {

namespace {

constexpr auto kFrameFreshness = std::chrono::seconds(2);
constexpr std::size_t kSavedModelLimit = 64;

constexpr std::string_view kOnlyVisibleSource = "Chỉ nguồn OBS đang hiển thị mới được căn vùng.";
constexpr std::string_view kWindowClosed = "Đã kết thúc căn vùng. Nhấn Căn vùng avatar để mở lại.";
constexpr std::string_view kNoVtsFrame = "Chưa nhận được vùng model từ VTS. Chờ kết nối rồi căn lại.";
constexpr std::string_view kInvalidBinding = "Vùng avatar không hợp lệ.";
constexpr std::string_view kModelsFull = "Đã lưu 64 model. Hãy xóa vùng model không dùng trước.";
constexpr std::string_view kWaitForVts = "Chờ VTS kết nối trước khi căn OBS.";
constexpr std::string_view kVtsFirst = "Căn vùng trong VTS trước, rồi căn vị trí tương ứng trong OBS.";
constexpr std::string_view kWaitForObs = "Chờ Browser Source OBS kết nối.";
constexpr std::string_view kObsRegionsFull = "Đã lưu tối đa 64 vùng OBS.";

bool following_vts(const ThrowingStickerSettings& s) {
    return s.software == AvatarSoftware::vtube_studio && s.vts_auto_follow;
}

void apply_preview(const StateData& data, ThrowingStickerSettings& s) {
    if (!data.calibration_preview) return;
    const Geometry& g = *data.calibration_preview;
    if (g.target == GeometryTarget::vts) s.vts_target = g.point;
    else s.obs_target = g.point;
    s.portrait_width = g.width;
    s.portrait_height = g.height;
}

// Replaces the entry of the same model, else appends within the limit.
template <class T, class Key>
Status replace_or_append(std::optional<std::vector<T>>& list, T item, Key key, std::string_view full) {
    if (!list) list.emplace();
    const auto same = std::find_if(list->begin(), list->end(), [&](const T& e) { return key(e) == key(item); });
    if (same != list->end()) {
        *same = std::move(item);
        return ok_status();
    }
    if (list->size() >= kSavedModelLimit) return refusal(full);
    list->push_back(std::move(item));
    return ok_status();
}

}  // namespace

const Frame* adaptation::current_frame(const StateData& data, SteadyTime now) {
    if (!data.model_frame || data.model_frame->model_id != data.model_id) return nullptr;
    if (now - data.model_frame_at >= kFrameFreshness) return nullptr;
    return &*data.model_frame;
}

// The follow arithmetic carries a saved placement with the model's frames,
// which only the VTube Studio client reports; without a current frame there
// is nothing to follow.
std::optional<FollowedPlacement> adaptation::follow_current_model(const StateData& data, SteadyTime now) {
    if (current_frame(data, now) == nullptr) return std::nullopt;
    return std::nullopt;
}

std::optional<ObsPlacement> adaptation::obs_region(const StateData& data, SteadyTime now) {
    if (!follow_current_model(data, now)) return std::nullopt;
    return std::nullopt;
}

std::string_view adaptation::follow_status(const StateData& data, SteadyTime now) {
    if (!data.settings.vts_auto_follow) return "manual";
    if (!data.model_info_available) return "unavailable";
    if (current_frame(data, now) == nullptr) return "waiting";
    if (calibration::saved_vts_binding(data) != nullptr) {
        return follow_current_model(data, now) ? "following" : "offscreen";
    }
    return "needs_calibration";
}

Status adaptation::save_model_binding(const StateData& data, ThrowingStickerSettings& settings, SteadyTime now) {
    if (!following_vts(data.settings)) return ok_status();
    return calibration::store_vts_binding(data, settings, now);
}

Status adaptation::save_obs_binding(const StateData& data, ThrowingStickerSettings& settings, SteadyTime now) {
    if (!following_vts(data.settings)) return ok_status();
    return calibration::store_obs_binding(data, settings, now);
}

Status calibration::store_vts_binding(const StateData& data, ThrowingStickerSettings& settings, SteadyTime now) {
    const Frame* frame = adaptation::current_frame(data, now);
    if (frame == nullptr) return refusal(kNoVtsFrame);
    Binding binding{*frame, settings.vts_target, settings.portrait_width, settings.portrait_height};
    if (!adaptation::binding_is_valid(binding)) return refusal(kInvalidBinding);
    return replace_or_append(settings.model_calibrations, std::move(binding),
                             [](const Binding& b) { return b.frame.model_id; }, kModelsFull);
}

Status calibration::store_obs_binding(const StateData& data, ThrowingStickerSettings& settings, SteadyTime now) {
    const Frame* frame = adaptation::current_frame(data, now);
    if (frame == nullptr) return refusal(kWaitForVts);
    const auto followed = adaptation::follow_current_model(data, now);
    if (!followed) return refusal(kVtsFirst);
    if (!data.active_overlay || !data.overlay_canvas) return refusal(kWaitForObs);
    ObsBinding binding;
    binding.native = Binding{*frame, followed->point, followed->width, followed->height};
    binding.point = settings.obs_target;
    binding.width = settings.portrait_width;
    binding.height = settings.portrait_height;
    binding.aspect = static_cast<double>(data.overlay_canvas->first) / data.overlay_canvas->second;
    return replace_or_append(settings.model_obs_calibrations, std::move(binding),
                             [](const ObsBinding& b) { return b.native.frame.model_id; }, kObsRegionsFull);
}

const Binding* calibration::saved_vts_binding(const StateData& data) {
    if (!data.settings.model_calibrations || data.model_id.empty()) return nullptr;
    for (const auto& b : *data.settings.model_calibrations) {
        if (b.frame.model_id == data.model_id) return &b;
    }
    return nullptr;
}

ThrowingStickerSettings calibration::effective_settings(const StateData& data, SteadyTime now) {
    ThrowingStickerSettings s = data.settings;
    const bool obs_step = calibration_open(data, now) && data.calibration_obs_step;
    if (s.shared_obs && s.software == AvatarSoftware::vtube_studio) {
        if (!obs_step) {
            if (const Region* region = shared_output::region_for_model(data)) {
                s.obs_target = region->point;
                s.portrait_width = region->width;
                s.portrait_height = region->height;
            }
        }
        apply_preview(data, s);
        return s;
    }
    if (following_vts(s)) {
        if (!calibration_open(data, now) || obs_step) {
            if (const auto followed = adaptation::follow_current_model(data, now)) {
                s.vts_target = followed->point;
                if (!obs_step) {
                    s.portrait_width = followed->width;
                    s.portrait_height = followed->height;
                }
            }
        }
        apply_preview(data, s);
        if (!obs_step) {
            if (const auto region = adaptation::obs_region(data, now)) s.obs_target = region->point;
        }
        return s;
    }
    apply_preview(data, s);
    return s;
}

Status calibration::commit_region(ThrowingStickerState& state, const Geometry& g,
                                  std::optional<std::string_view> connection) {
    auto data = state.lock();
    const auto now = state.clock().steady();
    if (connection && (!data->active_overlay || *data->active_overlay != *connection || g.target == GeometryTarget::vts)) {
        return refusal(kOnlyVisibleSource);
    }
    const bool obs_step = data->calibration_obs_step || data->settings.software == AvatarSoftware::vsee_face;
    const GeometryTarget step = obs_step ? GeometryTarget::obs : GeometryTarget::vts;
    if (!data->settings.enabled || !calibration_open(*data, now) || g.target != step) return refusal(kWindowClosed);
    if (g.calibration_revision != data->calibration_revision) return refusal("calibration_changed");

    ThrowingStickerSettings next = data->settings;
    if (step == GeometryTarget::vts) next.vts_target = g.point;
    else next.obs_target = g.point;
    next.portrait_width = g.width;
    next.portrait_height = g.height;
    KV_TRY_STATUS(settings::validate(next));

    if (g.commit) {
        if (data->shared_region_calibration) {
            KV_TRY_STATUS(shared_output::store_region(*data, next));
        } else if (step == GeometryTarget::vts) {
            KV_TRY_STATUS(adaptation::save_model_binding(*data, next, now));
        } else {
            KV_TRY_STATUS(adaptation::save_obs_binding(*data, next, now));
        }
        KV_TRY_STATUS(store::put_setting(state.store(), kSettingsKey, next));
        data->settings = std::move(next);
        ++data->revision;
        data->calibration_preview.reset();
    } else {
        data->calibration_preview = g;
    }
    ++data->calibration_revision;
    data->calibration_deadline = now + kCalibrationWindow;
    broadcast_overlay_config(state, *data);
    return ok_status();
}

bool adaptation::on_model_loaded(ThrowingStickerState& state, const ReportedModel& model) {
    auto data = state.lock();
    const bool changed = data->model_id != model.id;
    if (changed) {
        // Placements, previews and throws were all aimed at the old model.
        data->calibration_deadline.reset();
        data->calibration_preview.reset();
        data->calibration_obs_step = false;
        ++data->revision;
        ++data->calibration_revision;
        drop_queue_as_skipped(*data);
        data->pending_overlay_throws.clear();
        data->overlay_media.clear();
        data->ready_throw_ids.clear();
        data->overlay_impacts.clear();
        for (const auto& [id, connection] : data->overlays) offer_to_overlay(connection, Json{{"type", "clear"}});
    }
    data->model_id = model.id;
    data->model_name = model.name;
    if (model.frame) {
        data->model_frame = model.frame;
        data->model_frame_at = model.frame_at;
    } else if (changed) {
        data->model_frame.reset();
    }
    if (changed) broadcast_overlay_config(state, *data);
    return changed;
}

}  // namespace korvanel::throwing_sticker
