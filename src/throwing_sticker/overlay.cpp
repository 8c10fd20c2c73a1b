#include "throwing_sticker/overlay.h"

#include <algorithm>
#include <cmath>

#include "core/ids.h"
#include "core/json.h"
#include "store/store.h"
#include "throwing_sticker/adaptation/validity.h"
#include "throwing_sticker/calibration.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/settings/validate.h"

namespace korvanel::throwing_sticker {

namespace {

constexpr std::string_view kWarudoFollows = "Warudo tự theo model; không cần căn marker OBS.";
constexpr std::string_view kOverlayVtsFirst = "Căn vùng trong VTS trước, rồi căn vị trí tương ứng trong OBS.";
constexpr std::string_view kAddObsSource = "Thêm Browser Source OBS trước khi căn vùng.";
constexpr std::string_view kOpenModel = "Mở model trong VTube Studio trước khi căn vùng.";
constexpr std::string_view kOverlayWaitForObs = "Chờ Browser Source OBS kết nối.";
constexpr std::string_view kRegionsFull = "Đã lưu tối đa 64 vùng model.";

bool owns_pending(const StateData& data, std::string_view connection, std::string_view throw_id) {
    const auto it = data.pending_overlay_throws.find(throw_id);
    return it != data.pending_overlay_throws.end() && it->second.connection == connection;
}


bool explosion_sound_enabled(const ThrowingStickerSettings& s) {
    return std::any_of(s.chat.commands.begin(), s.chat.commands.end(), [](const Command& c) {
        return c.enabled && c.impact_effect.enabled && c.impact_effect.volume > 0;
    });
}

// The active overlay left or changed: what was aimed at it is void.
void forget_active_overlay_work(ThrowingStickerState& state, StateData& data) {
    data.overlay_canvas.reset();
    data.calibration_preview.reset();
    ++data.calibration_revision;
    if (data.settings.software == AvatarSoftware::warudo) return;
    advance_chat_generation(data);
    ++data.trigger_epochs[kDonationCommandKind];
    remove_queued(data, [](const ThrowRequest& r) { return r.paid_origin && r.paid_origin->kind == kDonationCommandKind; });
    const bool overlay_is_the_output = data.settings.software == AvatarSoftware::vsee_face || data.settings.shared_obs;
    if (overlay_is_the_output) {
        reconnect_outputs(state, data);
        state.publish_output_generation(data);
    }
}

Status store_settings(ThrowingStickerState& state, StateData& data, ThrowingStickerSettings next) {
    KV_TRY_STATUS(store::put_setting(state.store(), kSettingsKey, next));
    data.settings = std::move(next);
    ++data.revision;
    return ok_status();
}

}  // namespace

bool offer_to_overlay(const OverlayConnection& connection, Json message) {
    if (!connection.queue) return false;
    return connection.queue.try_send(std::move(message));
}

bool calibration_open(const StateData& data, SteadyTime now) {
    return data.calibration_deadline && now < *data.calibration_deadline;
}

std::optional<OverlayRegistration> register_overlay(ThrowingStickerState& state) {
    auto data = state.lock();
    if (data->overlays.size() >= kMaxOverlays) return std::nullopt;
    std::string id = new_uuid_v4();
    auto [sender, receiver] = async::make_channel<Json>(kOverlayQueueCapacity);
    data->overlays[id] = OverlayConnection{std::move(sender), Presence::pending};
    broadcast_overlay_config(state, *data);
    return OverlayRegistration{std::move(id), std::move(receiver)};
}

void unregister_overlay(ThrowingStickerState& state, std::string_view connection) {
    auto data = state.lock();
    const auto it = data->overlays.find(connection);
    if (it == data->overlays.end()) return;
    data->overlays.erase(it);
    if (data->active_overlay == connection) {
        data->active_overlay = output_presence::first_visible_overlay(*data);
        forget_active_overlay_work(state, *data);
    }
    broadcast_overlay_config(state, *data);
}

void note_overlay_error(ThrowingStickerState& state, std::string_view connection, std::string_view throw_id,
                        std::string_view error) {
    auto data = state.lock();
    if (error == "obs_3d_unavailable" && owns_pending(*data, connection, throw_id)) {
        data->last_reason = "obs_3d_unavailable";
    }
}

void mark_overlay_ready(ThrowingStickerState& state, std::string_view connection, std::string_view throw_id) {
    auto data = state.lock();
    if (!owns_pending(*data, connection, throw_id)) return;
    data->ready_throw_ids.insert(std::string(throw_id));
    state.ready_wakeup().notify();
}

void complete_overlay_throw(ThrowingStickerState& state, std::string_view connection, std::string_view throw_id,
                            bool ok) {
    auto data = state.lock();
    const auto it = data->pending_overlay_throws.find(throw_id);
    if (it == data->pending_overlay_throws.end() || it->second.connection != connection) return;
    auto completion = std::move(it->second.completion);
    data->pending_overlay_throws.erase(it);
    if (completion) completion.try_send(ok);  // a dispatcher that is gone is no matter
}

void record_overlay_impact(ThrowingStickerState& state, std::string_view connection, std::string_view throw_id) {
    auto data = state.lock();
    if (!owns_pending(*data, connection, throw_id)) return;
    if (data->overlay_impacts.size() >= kOverlayImpactLimit) return;
    if (std::find(data->overlay_impacts.begin(), data->overlay_impacts.end(), throw_id) != data->overlay_impacts.end()) {
        return;
    }
    data->overlay_impacts.emplace_back(throw_id);
}

Status set_overlay_target(ThrowingStickerState& state, std::string_view connection, Point point) {
    auto data = state.lock();
    const bool marker_window = data->settings.software == AvatarSoftware::vsee_face || data->calibration_obs_step;
    if (data->active_overlay != connection || !calibration_open(*data, state.clock().steady()) || !marker_window) {
        return refusal("calibration_closed");
    }
    ThrowingStickerSettings next = data->settings;
    next.obs_target = point;
    KV_TRY_STATUS(settings::validate(next));
    KV_TRY_STATUS(store_settings(state, *data, std::move(next)));
    data->calibration_preview.reset();
    ++data->calibration_revision;
    broadcast_overlay_config(state, *data);
    return ok_status();
}

void finish_overlay_throw(ThrowingStickerState& state, std::string_view throw_id) {
    auto data = state.lock();
    if (!data->active_overlay) return;
    const auto it = data->overlays.find(*data->active_overlay);
    if (it == data->overlays.end()) return;
    offer_to_overlay(it->second, Json{{"type", "finish"}, {"id", std::string(throw_id)}});
}

Status set_calibration(ThrowingStickerState& state, bool open, bool overlay) {
    bool shared = false;
    {
        auto data = state.lock();
        shared = data->settings.shared_obs;
    }
    // Released in between: the rest works on the state as it finds it.
    if (shared) return shared_output::set_calibrating(state, open);

    auto data = state.lock();
    const auto software = data->settings.software;
    if (software == AvatarSoftware::warudo) return refusal(kWarudoFollows);
    if (!data->settings.enabled) return refusal("disabled");
    const auto now = state.clock().steady();

    if (!open && !overlay && calibration_open(*data, now) && software == AvatarSoftware::vtube_studio &&
        !data->calibration_obs_step) {
        ThrowingStickerSettings next = calibration::effective_settings(*data, now);
        // Stored only while VTube Studio follows the model; otherwise the
        // placement is the settings' own and closing needs no model frame.
        KV_TRY_STATUS(adaptation::save_model_binding(*data, next, now));
        KV_TRY_STATUS(store_settings(state, *data, std::move(next)));
    }
    if (open) {
        if (overlay) {
            if (software == AvatarSoftware::vtube_studio && data->settings.vts_auto_follow) {
                if (calibration::saved_vts_binding(*data) == nullptr) return refusal(kOverlayVtsFirst);
                if (const auto region = adaptation::obs_region(*data, now)) {
                    data->settings.obs_target = region->point;
                    data->settings.portrait_width = region->width;
                    data->settings.portrait_height = region->height;
                }
            }
        } else if (software == AvatarSoftware::vtube_studio) {
            const ThrowingStickerSettings effective = calibration::effective_settings(*data, now);
            data->settings.vts_target = effective.vts_target;
            data->settings.portrait_width = effective.portrait_width;
            data->settings.portrait_height = effective.portrait_height;
        }
        data->calibration_deadline = now + kCalibrationWindow;
    } else {
        if (overlay && data->calibration_obs_step) {
            ThrowingStickerSettings next = calibration::effective_settings(*data, now);
            KV_TRY_STATUS(adaptation::save_obs_binding(*data, next, now));
            KV_TRY_STATUS(store_settings(state, *data, std::move(next)));
        }
        data->calibration_deadline.reset();
        overlay = false;
    }
    data->calibration_obs_step = overlay;
    reconnect_outputs(state, *data);
    state.publish_output_generation(*data);
    broadcast_overlay_config(state, *data);
    return ok_status();
}

void send_overlay_config(ThrowingStickerState& state, StateData& data, std::string_view connection) {
    const auto it = data.overlays.find(connection);
    if (it == data.overlays.end()) return;
    const auto now = state.clock().steady();
    const ThrowingStickerSettings effective = calibration::effective_settings(data, now);
    const auto& stored = data.settings;
    Json config = Json::object();
    config["type"] = "config";
    config["owner"] = data.active_overlay == connection;
    config["enabled"] = effective.enabled && effective.software != AvatarSoftware::warudo;
    config["target"] = to_value(effective.obs_target);
    config["portraitWidth"] = json_number_or_null(effective.portrait_width);
    config["portraitHeight"] = json_number_or_null(effective.portrait_height);
    config["calibrationRevision"] = data.calibration_revision;
    config["impactSoundEnabled"] = stored.impact_sound.enabled;
    config["explosionSoundEnabled"] = explosion_sound_enabled(stored);
    config["calibrating"] = calibration_open(data, now) &&
                            (data.calibration_obs_step || stored.software == AvatarSoftware::vsee_face);
    offer_to_overlay(it->second, std::move(config));
}

void broadcast_overlay_config(ThrowingStickerState& state, StateData& data) {
    for (const auto& [id, connection] : data.overlays) send_overlay_config(state, data, id);
}

std::shared_ptr<const std::string> overlay_media(ThrowingStickerState& state, std::string_view throw_id) {
    auto data = state.lock();
    const auto it = data->overlay_media.find(throw_id);
    return it == data->overlay_media.end() ? nullptr : it->second;
}

std::optional<std::string> output_presence::first_visible_overlay(const StateData& data) {
    for (const auto& [id, connection] : data.overlays) {
        if (connection.presence == Presence::visible) return id;
    }
    return std::nullopt;
}

Json output_presence::presence_json(const StateData& data) {
    std::uint64_t hidden = 0, pending = 0, visible = 0;
    for (const auto& [id, connection] : data.overlays) {
        if (connection.presence == Presence::hidden) ++hidden;
        else if (connection.presence == Presence::visible) ++visible;
        else ++pending;
    }
    return Json{{"connected", data.overlays.size()}, {"hidden", hidden}, {"pending", pending}, {"visible", visible}};
}

std::string_view output_presence::waiting_reason(const StateData& data) {
    if (data.overlays.empty()) return "obs_waiting";
    for (const auto& [id, connection] : data.overlays) {
        if (connection.presence == Presence::pending) return "obs_loading";
    }
    return "obs_hidden";
}

void output_presence::report_visibility(ThrowingStickerState& state, std::string_view connection, bool visible) {
    auto data = state.lock();
    const auto it = data->overlays.find(connection);
    if (it == data->overlays.end()) return;
    const Presence reported = visible ? Presence::visible : Presence::hidden;
    if (it->second.presence == reported) {
        send_overlay_config(state, *data, connection);
        return;
    }
    it->second.presence = reported;
    const std::optional<std::string> before = data->active_overlay;
    if (!data->active_overlay || (*data->active_overlay == connection && !visible)) {
        data->active_overlay = first_visible_overlay(*data);
    }
    if (data->active_overlay != before) forget_active_overlay_work(state, *data);
    broadcast_overlay_config(state, *data);
}

void set_overlay_canvas(ThrowingStickerState& state, std::string_view connection, std::uint32_t width,
                        std::uint32_t height) {
    auto data = state.lock();
    const auto fits = [](std::uint32_t side) { return side >= 64 && side <= 8192; };
    if (!fits(width) || !fits(height) || data->active_overlay != connection) return;
    data->overlay_canvas = std::make_pair(width, height);
    if (calibration_open(*data, state.clock().steady())) broadcast_overlay_config(state, *data);
}

const Region* shared_output::region_for_model(const StateData& data) {
    for (const auto& region : data.settings.shared_obs_regions) {
        if (region.model_id == data.model_id) return &region;
    }
    return nullptr;
}

std::string shared_output::shared_status(const StateData& data) {
    if (!data.active_overlay || !data.overlay_canvas) return std::string(output_presence::waiting_reason(data));
    const Region* region = region_for_model(data);
    if (region == nullptr) return "obs_needs_calibration";
    const double aspect = static_cast<double>(data.overlay_canvas->first) / data.overlay_canvas->second;
    if (std::fabs(region->aspect - aspect) > 0.001) return "obs_canvas_changed";
    return "ready";
}

Status shared_output::store_region(const StateData& data, ThrowingStickerSettings& settings) {
    if (settings.software == AvatarSoftware::vsee_face) return ok_status();
    if (!data.active_overlay || !data.overlay_canvas) return refusal(kOverlayWaitForObs);
    Region region;
    region.model_id = data.model_id;
    region.point = settings.obs_target;
    region.width = settings.portrait_width;
    region.height = settings.portrait_height;
    region.aspect = static_cast<double>(data.overlay_canvas->first) / data.overlay_canvas->second;
    if (!adaptation::region_is_valid(region)) return refusal(kOpenModel);
    auto& regions = settings.shared_obs_regions;
    const auto same = std::find_if(regions.begin(), regions.end(),
                                   [&](const Region& r) { return r.model_id == region.model_id; });
    if (same != regions.end()) {
        *same = std::move(region);
    } else if (regions.size() >= 64) {
        return refusal(kRegionsFull);
    } else {
        regions.push_back(std::move(region));
    }
    settings.shared_obs = true;
    return ok_status();
}

Status shared_output::set_calibrating(ThrowingStickerState& state, bool begin) {
    auto data = state.lock();
    if (data->settings.software == AvatarSoftware::warudo) return refusal(kWarudoFollows);
    if (!data->settings.enabled) return refusal("disabled");
    const auto now = state.clock().steady();
    if (begin) {
        if (!data->active_overlay || !data->overlay_canvas) return refusal(kAddObsSource);
        if (data->settings.software == AvatarSoftware::vtube_studio && data->model_id.empty()) return refusal(kOpenModel);
        ThrowingStickerSettings next = data->settings;
        if (next.shared_obs) {
            if (const Region* region = region_for_model(*data)) {
                next.obs_target = region->point;
                next.portrait_width = region->width;
                next.portrait_height = region->height;
            }
        } else if (const auto followed = adaptation::obs_region(*data, now)) {
            next.obs_target = followed->point;
            next.portrait_width = std::clamp(followed->width, 0.12, 0.7);
            next.portrait_height = std::clamp(followed->height, 0.24, 1.2);
        }
        data->settings = std::move(next);  // in force, not stored
        data->calibration_deadline = now + kCalibrationWindow;
        data->calibration_obs_step = true;
        data->shared_region_calibration = true;
    } else {
        if (data->shared_region_calibration && data->active_overlay && data->overlay_canvas) {
            ThrowingStickerSettings next = calibration::effective_settings(*data, now);
            KV_TRY_STATUS(store_region(*data, next));
            KV_TRY_STATUS(store_settings(state, *data, std::move(next)));
        }
        data->calibration_deadline.reset();
    }
    reconnect_outputs(state, *data);
    state.publish_output_generation(*data);
    broadcast_overlay_config(state, *data);
    return ok_status();
}

Status impact_effect::send_overlay_burst(ThrowingStickerState& state, std::string_view throw_id,
                                         const WorldPosition& position, const Point& target, double size,
                                         const ImpactEffect& effect) {
    auto data = state.lock();
    if (!data->active_overlay) return refusal("obs_waiting");
    const auto it = data->overlays.find(*data->active_overlay);
    if (it == data->overlays.end() || !it->second.queue) return refusal("obs_waiting");
    const auto& channel = it->second.queue.channel();
    if (channel->capacity() - std::min(channel->capacity(), channel->size()) < 2) return refusal("obs_busy");
    Json burst = Json::object();
    burst["type"] = "burst";
    burst["id"] = std::string(throw_id);
    burst["position"] = to_value(position);
    burst["target"] = to_value(target);
    burst["size"] = json_number_or_null(size);
    burst["durationMs"] = effect.duration_ms;
    burst["color"] = effect.color;
    if (!offer_to_overlay(it->second, std::move(burst))) return refusal("obs_busy");
    if (!offer_to_overlay(it->second, Json{{"type", "finish"}, {"id", std::string(throw_id)}})) {
        return refusal("obs_busy");
    }
    return ok_status();
}

}  // namespace korvanel::throwing_sticker
