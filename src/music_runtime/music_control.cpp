/*
 * Connects callers to the music state that the registered feature holds and its start fills. The
 * skip, start and status functions look that state up through music_of on each call and check the
 * members they use, since the feature or a member may be absent. The preview takes another path:
 * it builds a made-up money event and sends it through the alert runtime's planning and queue.
 */
#include "music_runtime/music_control.h"

#include <nlohmann/json.hpp>

#include "alert_runtime/alert_runtime.h"
#include "core/async/io_runtime.h"
#include "core/ids.h"
#include "core/time.h"
#include "donation_music/clip_registry/clip_registry.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/engine/engine.h"
#include "donation_music/local_fingerprint/store.h"
#include "donation_music/preparation/music_preparation.h"
#include "donation_music/transport/music_transport.h"
#include "music_runtime/music_hotkey.h"
#include "music_runtime/music_skip.h"
#include "music_runtime/music_state.h"
#include "runtime/app_runtime.h"
#include "store/feature_settings.h"

namespace korvanel::runtime::music {

namespace {

constexpr std::string_view kReopenPreview = "Hãy mở lại preview Audio request rồi thử lại.";
constexpr std::string_view kCheckSyntax = "Kiểm tra cú pháp !music và mức tiền tối thiểu trong rule đã lưu.";
constexpr std::string_view kQueueFull = "Hàng đợi đã đầy hoặc đang đóng. Hãy đợi lượt hiện tại rồi thử lại.";
constexpr std::string_view kPreviewDonor = "Donor mẫu";

}  // namespace

// False when the feature is absent, when its start has not yet made the transport, or when the
// transport itself turns the request down.
bool skip_current_clip(AppRuntime& rt) {
    const auto music = music_of(rt);
    return music && music->transport && music->transport->request_skip();
}

void start_music(AppRuntime& rt) {
    if (!rt.store) return;
    auto settings = store::features::load_music_settings(*rt.store, rt.session_id);
    if (!settings.ok()) return;
    // Comes before the enabled check, so the stored binding is passed on even while music is
    // switched off.
    start_music_hotkey(rt, settings->skip_hotkey);
    const auto music = music_of(rt);
    // The engine is null until the feature's start has run, and the install needs the I/O runtime.
    if (settings->enabled && music && music->engine && rt.io != nullptr) {
        donation_music::engine::request_engine_install(music->engine, *rt.io, false);
    }
}

std::optional<std::string> submit_preview(AppRuntime& rt, std::string_view message, std::string_view amount_vnd,
                                          std::string_view platform, std::string_view owner) {
    // An unknown platform and an owner without a ready output give the same text, and both return
    // before anything is recorded or queued.
    if (!alerts::is_preview_platform(platform)) return std::string(kReopenPreview);
    const std::optional<std::string> named(std::in_place, owner);
    if (!alerts::find_ready_output(rt, named)) return std::string(kReopenPreview);

    MoneyEvent event;
    // Only "youtube" becomes a super chat; any other accepted platform becomes a donation.
    event.type = platform == "youtube" ? MoneyEventType::super_chat : MoneyEventType::donation;
    event.source = std::string(platform);
    event.message = std::string(message);
    // A fresh id per call keeps two previews with the same message and amount distinct.
    event.external_id = "preview:" + new_uuid_v4();
    event.donor.name = std::string(kPreviewDonor);
    event.original_money = OriginalMoney{std::string(amount_vnd), "VND"};
    event.occurred_at = time::now_utc_precise();
    EventValuation valuation;
    // The amount is already in VND, so it is copied without conversion: "50000" gives original
    // money of "50000" VND and a valuation of "50000".
    valuation.amount_vnd = std::string(amount_vnd);
    valuation.method = "manual";
    const std::optional<EventValuation> valued(std::move(valuation));

    // The plan is only tested for presence here and is not handed to the queue. Without one, the
    // request is recorded under a new id and the syntax hint is returned, with nothing queued.
    const auto plan = alerts::plan_music_for_alert(rt, event, valued, named);
    if (!plan) {
        alerts::record_music_request(rt, new_uuid_v4(), event, valued, true, std::nullopt);
        return std::string(kCheckSyntax);
    }
    if (!alerts::enqueue_donation_alert(rt, event, valued, true, std::nullopt, std::nullopt, named)) {
        return std::string(kQueueFull);
    }
    return std::nullopt;
}

nlohmann::json music_status(AppRuntime& rt) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // A missing store is turned into an error result, so it and a failed read both end as null
    // settings below.
    auto settings = rt.store ? store::features::load_music_settings(*rt.store, rt.session_id)
                             : Result<donation_music::MusicSettings>(Error("music_settings_unavailable", "no store"));
    out["settings"] = settings.ok() ? donation_music::to_ordered_json(*settings) : nlohmann::ordered_json(nullptr);
    // Without the feature every member below is null, as for one not started.
    const auto kept = music_of(rt);
    // Stands in for an absent feature so the checks below need no second case. It must be declared
    // before the reference and outlive it, just as `kept` holds the real state alive until the
    // return.
    const MusicState none;
    const MusicState& music = kept ? *kept : none;
    out["engine"] = music.engine ? donation_music::engine::to_ordered_json(donation_music::engine::engine_status(*music.engine))
                                 : nlohmann::ordered_json(nullptr);
    out["outputs"] = music.transport ? nlohmann::ordered_json(music.transport->transport_snapshot())
                                     : nlohmann::ordered_json(nullptr);
    out["localFingerprint"] =
        music.denied_recordings
            ? nlohmann::ordered_json(donation_music::local_fingerprint::status_json(
                  donation_music::local_fingerprint::store_snapshot(*music.denied_recordings)))
            : nlohmann::ordered_json(nullptr);
    // The journal is reached through the transport, so audit, requests and trace are null together
    // when there is no transport.
    const auto* journal = music.transport ? music.transport->journal().get() : nullptr;
    out["audit"] = journal ? journal->recent_jobs() : nlohmann::ordered_json(nullptr);
    out["requests"] = journal ? journal->recent_requests() : nlohmann::ordered_json(nullptr);
    out["trace"] = journal ? journal->recent_events() : nlohmann::ordered_json(nullptr);
    // The feature's start creates the preparation only with an I/O runtime, so this can be null
    // while the engine and outputs are filled.
    out["audio"] = music.preparation ? music.preparation->audio_journal->recent_events()
                                     : nlohmann::ordered_json(nullptr);
    return nlohmann::json::parse(out.dump());
}

}  // namespace korvanel::runtime::music
