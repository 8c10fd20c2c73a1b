#include "throwing_sticker/output.h"

#include "core/log.h"
#include "store/store.h"
#include "throwing_sticker/overlay.h"

namespace korvanel::throwing_sticker {

namespace {

constexpr std::string_view kOutputTarget = "korvanel::throwing_sticker";
constexpr auto kSkipLogPause = std::chrono::seconds(5);

bool warudo_update_running(const StateData& data) {
    if (!data.warudo_update.is_object()) return false;
    const auto it = data.warudo_update.find("state");
    if (it == data.warudo_update.end() || !it->is_string()) return false;
    const auto& s = it->get_ref<const std::string&>();
    return s == "waiting" || s == "checking" || s == "updating";
}

std::string history_time(time::PreciseTime t) { return time::format_rfc3339_shortest(t); }

}  // namespace

void health::record_state(ThrowingStickerState& state, StateData& data, std::string_view name) {
    if (name == data.state && !data.state_history.empty()) return;
    data.state_since = state.clock().utc();
    data.state_history.push_front(Json{{"state", std::string(name)}, {"at", history_time(data.state_since)}});
    while (data.state_history.size() > kStateHistoryLimit) data.state_history.pop_back();
    data.state = std::string(name);
}

void set_output_state(ThrowingStickerState& state, StateData& data, std::string_view code) {
    std::string_view effective = code;
    if (code == "ready" && data.settings.software == AvatarSoftware::warudo && warudo_update_running(data)) {
        effective = "warudo_updating";
    }
    if (effective == "ready") {
        if (!data.ready) data.phase_start = state.clock().utc();
        data.ready = true;
    } else {
        if (data.ready) drop_queue_as_skipped(data);
        data.ready = false;
    }
    health::record_state(state, data, effective);
}

void set_output_state(ThrowingStickerState& state, std::string_view code) {
    auto data = state.lock();
    set_output_state(state, *data, code);
}

void record_skip(ThrowingStickerState& state, StateData& data, std::string_view reason) {
    ++data.skipped;
    data.last_reason = std::string(reason);
    const auto now = state.clock().steady();
    if (now - data.skip_logged_at > kSkipLogPause) {
        log::info(kOutputTarget, "Throwing Sticker skipped", {{"reason", std::string(reason)}});
        data.skip_logged_at = now;
    }
}

void reconnect_outputs(ThrowingStickerState& state, StateData& data) {
    data.vts_recovery.consecutive_failures = 0;
    data.vts_recovery.retry_delay_ms.reset();
    data.vts_recovery.manual_action_required = false;
    if (!data.calibration_deadline) {
        data.calibration_obs_step = false;
        data.shared_region_calibration = false;
    }
    data.calibration_preview.reset();
    ++data.calibration_revision;
    chat::reset_chat_input(data);
    drop_queue_as_skipped(data);
    // Dropping the completion senders tells waiting dispatchers the throw is gone.
    data.overlay_media.clear();
    data.pending_overlay_throws.clear();
    data.ready_throw_ids.clear();
    data.queue_active = false;
    data.ready = false;
    data.phase_start = state.clock().utc();
    ++data.output_generation;
    data.last_reason.clear();
    health::record_state(state, data, data.settings.enabled ? "connecting" : "off");
    for (const auto& [id, connection] : data.overlays) offer_to_overlay(connection, Json{{"type", "clear"}});
}

void request_shutdown(ThrowingStickerState& state) {
    auto data = state.lock();
    data->stopping = true;
    chat::reset_chat_input(*data);
    reconnect_outputs(state, *data);
    state.publish_output_generation(*data);
}

Status retry_vts_authorization(ThrowingStickerState& state) {
    auto data = state.lock();
    if (data->state == "vts_permission_required" || data->state == "vts_token_unreadable") {
        // The empty token makes the next connection ask VTube Studio anew.
        KV_TRY_STATUS(store::put_setting_text(state.store(), kAuthTokenKey, "\"\""));
    }
    reconnect_outputs(state, *data);
    state.publish_output_generation(*data);
    return ok_status();
}

}  // namespace korvanel::throwing_sticker
