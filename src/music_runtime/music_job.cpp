#include "music_runtime/music_job.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "alert_rendering/rendering.h"
#include "alert_runtime/music.h"
#include "core/async/clock.h"
#include "core/async/io_runtime.h"
#include "core/async/mutex.h"
#include "core/async/task.h"
#include "core/log.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/local_fingerprint/store.h"
#include "donation_music/preparation/music_preparation.h"
#include "donation_music/transport/music_transport.h"
#include "music_runtime/music_state.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/settings.h"
#include "runtime/events.h"
#include "alert_runtime/media_index.h"
#include "starter_art/starter_art.h"

namespace korvanel::runtime::music {

namespace asio = boost::asio;
namespace dm = donation_music;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using Classification = MusicRiskClassification;

namespace {

constexpr std::string_view kSkippedSuffix = ". Âm thanh đã được bỏ qua.";
constexpr std::string_view kFailedSuffix = ". Không tải được âm thanh nên bỏ qua.";
constexpr std::string_view kThankYou = "Cảm ơn <donor_name> đã donate <donation_amount> qua <donate_method>";
constexpr auto kTick = 100ms;
constexpr auto kResolutionStale = 30s;

struct RightsRow {
    Classification value;
    std::string_view code;
    std::string_view suffix;
};
constexpr std::string_view kNoPermission = ". Chưa có quyền phát đã xác nhận nên bỏ qua nhạc.";
constexpr RightsRow kRights[] = {
    {Classification::reviewed_permission, "music_reviewed_permission", ", cùng âm thanh này."},
    {Classification::guard_disabled, "music_guard_disabled", kNoPermission},
    {Classification::restricted, "music_restricted",
     ". Âm thanh này đã được đánh dấu hạn chế nên được bỏ qua."},
    {Classification::unverified, "music_unverified", kNoPermission},
    {Classification::no_risk_signal, "music_no_risk_signal", kNoPermission},
    {Classification::declared_reuse, "music_declared_reuse", kNoPermission},
    {Classification::risk_detected, "music_risk_detected",
     ". Âm thanh có dấu hiệu rủi ro bản quyền nên được bỏ qua."},
    {Classification::credited_music, "music_credited_recording",
     ". Video có credit nhạc nên được bỏ qua."},
    {Classification::metadata_unavailable, "music_credits_unavailable",
     ". Chưa kiểm tra được credit nhạc của video nên được bỏ qua."},
    {Classification::local_filtered, "music_local_filtered", ", cùng âm thanh này."},
    {Classification::local_fingerprint_hit, "music_local_fingerprint_hit",
     ". Âm thanh trùng bản đã bị chặn nên được bỏ qua."},
    {Classification::local_scan_unavailable, "music_local_scan_unavailable",
     ". Chưa kiểm tra được âm thanh nên được bỏ qua."},
};

const RightsRow& row(Classification value) {
    for (const auto& r : kRights) {
        if (r.value == value) return r;
    }
    return kRights[3];
}

// The rights decision for the job's window as it stands now: the reviewed
// clips and the evidence may have changed since the last decision.
Classification decide_rights(const dm::parsing::MusicRequestTarget& request, const dm::ClipWindow& w,
                             const std::vector<dm::ReviewedClip>& reviewed,
                             const std::optional<dm::risk::RightsEvidence>& evidence) {
    const dm::risk::ClipSpanMs span{w.start_ms, w.end_ms, w.duration_ms};
    return dm::risk::classify_request(request.video_id, span, reviewed, evidence, time::now_utc_precise());
}

Json window_json(const std::optional<dm::ClipWindow>& w) {
    if (!w) return nullptr;
    return Json{{"startMs", w->start_ms}, {"endMs", w->end_ms}, {"durationMs", w->duration_ms},
                {"startReset", w->start_reset}};
}

std::uint64_t elapsed_ms(SteadyClock::time_point since) {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count()));
}

// A preview counts the settings as enabled: it plays while music is off.
std::optional<dm::MusicTier> match_tier_for_amount(const std::optional<EventValuation>& valuation,
                                                   const dm::MusicSettings& settings, bool preview) {
    if (!valuation) return std::nullopt;
    dm::MusicSettings effective = settings;
    if (preview) effective.enabled = true;
    auto tier = dm::match_tiers(effective, valuation->amount_vnd);
    if (!tier.ok()) return std::nullopt;
    return *tier;
}

// What ended a watched wait before its operation did.
enum class WatchEnd { none, cancelled, disconnected, skipped };

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, async::Sender<T> out) {
    T value = co_await std::move(op);
    (void)out.try_send(std::move(value));
}

// The job's state across its steps.
struct Job {
    std::shared_ptr<AppRuntime> rt;
    const alerts::AlertJob& item;
    const alerts::MusicPlan& plan;
    std::string owner;
    std::shared_ptr<dm::transport::MusicTransport> transport;
    std::shared_ptr<dm::audio::MusicPreparationState> preparation;
    std::uint64_t generation = 0;

    void journal(std::string_view stage, Json detail) const {
        dm::diagnostics::record_job_event(*transport->journal(), item.id, stage, std::move(detail));
    }
    bool stopped() const { return transport->stop_generation() != generation; }
    // On the preparation's clock, which stamped the resolution.
    SteadyClock::duration resolution_age(const dm::audio::JobAudio& audio) const {
        return preparation->clock->steady_now() - audio.resolved_at();
    }

    // Waits for the operation with the 100 ms watch: a stop, the loss of the
    // page or (with a guard) a skip ends the wait and drops the operation.
    template <class T>
    asio::awaitable<std::pair<std::optional<T>, WatchEnd>> watch(asio::awaitable<T> op,
                                                                 const dm::transport::RecognitionSkipGuard* guard) {
        using namespace asio::experimental::awaitable_operators;
        auto [tx, rx] = async::make_channel<T>(1);
        async::TaskHandle task = async::spawn(rt->io->executor(), deliver<T>(std::move(op), tx));
        struct Abort {
            async::TaskHandle& task;
            ~Abort() { task.abort(); }
        } abort{task};
        for (;;) {
            auto next = co_await (rx.receive() || async::sleep_for(kTick));
            if (next.index() == 0) {
                auto value = std::get<0>(std::move(next));
                if (!value) co_return std::pair<std::optional<T>, WatchEnd>{std::nullopt, WatchEnd::cancelled};
                co_return std::pair<std::optional<T>, WatchEnd>{std::move(*value), WatchEnd::none};
            }
            if (stopped()) co_return std::pair<std::optional<T>, WatchEnd>{std::nullopt, WatchEnd::cancelled};
            if (!transport->output_is_connected(owner)) {
                co_return std::pair<std::optional<T>, WatchEnd>{std::nullopt, WatchEnd::disconnected};
            }
            if (guard != nullptr && guard->skip_requested()) {
                co_return std::pair<std::optional<T>, WatchEnd>{std::nullopt, WatchEnd::skipped};
            }
        }
    }
};

std::optional<std::string> end_code(WatchEnd end) {
    switch (end) {
        case WatchEnd::cancelled: return "music_cancelled";
        case WatchEnd::disconnected: return "music_output_disconnected";
        case WatchEnd::skipped: return "music_skipped";
        case WatchEnd::none: return std::nullopt;
    }
    return std::nullopt;
}

Classification from_scan(const dm::audio::PreparedClip& prepared) {
    if (prepared.clip && prepared.clip->duration_ms != 0 && prepared.clip->duration_ms == prepared.report.duration_ms) {
        return prepared.report.match ? Classification::local_fingerprint_hit : Classification::local_filtered;
    }
    return Classification::local_scan_unavailable;
}

dm::local_fingerprint::LocalFingerprintStatus store_status(const MusicState& music) {
    if (!music.denied_recordings) return {};
    return dm::local_fingerprint::store_snapshot(*music.denied_recordings);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(AppRuntime& rt, F f) {
    co_return co_await rt.io->run_blocking(std::move(f));
}

Json clip_payload(const dm::audio::PreparedClip& prepared, const dm::ClipWindow& window) {
    return Json{{"startMs", 0},
                {"endMs", prepared.clip->duration_ms},
                {"durationMs", prepared.clip->duration_ms},
                {"startReset", window.start_reset}};
}

}  // namespace

std::string_view rights_status_code(MusicRiskClassification value) { return row(value).code; }
std::string_view rights_spoken_suffix(MusicRiskClassification value) { return row(value).suffix; }
bool rights_playable(MusicRiskClassification value) {
    return value == Classification::reviewed_permission || value == Classification::local_filtered;
}

asio::awaitable<std::optional<std::string>> run_music_job(std::shared_ptr<AppRuntime> rt, const alerts::AlertJob& item,
                                                          const alerts::MusicPlan& plan, std::string owner,
                                                          bool& notified) {
    const auto music = music_of(*rt);
    if (!music || !music->transport || !music->preparation || !music->settings_lock || rt->io == nullptr) {
        co_return std::string("music_not_available");
    }
    Job job{rt, item, plan, owner, music->transport, music->preparation, 0};
    auto& transport = *job.transport;
    const dm::parsing::MusicRequestTarget& request = plan.request;

    // 1. Start.
    job.generation = transport.stop_generation();
    job.journal("permission_policy", Json{{"mode", "automatic_local_filter"},
                                          {"cost", {{"localHits", 0}, {"serviceRequests", 0}, {"providerCalls", 0}}}});
    const auto started = SteadyClock::now();
    job.journal("resolving", Json{{"videoId", request.video_id}});

    // 2. Resolution.
    dm::resolver::JournalTarget target{transport.journal(), item.id, nullptr, {}};
    auto preparing = dm::audio::prepare_job_audio(job.preparation, request.video_id, target);
    auto [prepared_audio, prepare_end] = co_await job.watch(std::move(preparing), nullptr);
    if (prepare_end != WatchEnd::none) co_return end_code(prepare_end);
    if (job.stopped()) co_return std::string("music_cancelled");
    std::shared_ptr<dm::audio::JobAudio> audio;
    std::optional<std::string> error;
    if (prepared_audio->ok()) audio = std::make_shared<dm::audio::JobAudio>(std::move(prepared_audio->value()));
    else error = prepared_audio->error().code();
    const dm::ResolvedAudio* resolved = audio ? &audio->reference().source : nullptr;
    job.journal("resolved",
                Json{{"elapsedMs", elapsed_ms(started)},
                     {"code", error ? Json(*error) : Json(nullptr)},
                     {"videoId", request.video_id},
                     {"durationMs", resolved ? Json(resolved->duration_ms) : Json(nullptr)},
                     {"title", resolved ? Json(resolved->title) : Json(nullptr)},
                     {"mime", resolved ? Json(resolved->content_type) : Json(nullptr)},
                     {"risk", resolved ? Json(dm::risk::to_ordered_json(resolved->rights_evidence)) : Json(nullptr)}});

    // 3. Window and decision.
    std::optional<dm::ClipWindow> window;
    Classification rights = Classification::unverified;
    if (resolved) {
        auto w = dm::clip_window(request.start_seconds,
                                 request.timestamp_status == dm::parsing::TimestampStatus::invalid_reset,
                                 resolved->duration_ms, plan.tier.clip_seconds);
        if (w.ok()) window = *w;
        if (window) {
            rights = decide_rights(request, *window, plan.settings.reviewed_clips, resolved->rights_evidence);
        }
    }
    job.journal("metadata_decision",
                Json{{"clip", window_json(window)}, {"rights", dm::risk::to_text(rights)},
                     {"guardEnabled", plan.tier.copyright_guard}});

    // 4. Follow-up of the decision.
    std::shared_ptr<dm::audio::PreparedClip> prepared;
    if (window && rights == Classification::no_risk_signal) {
        auto guard = transport.register_recognition_job(item.id);
        alerts::broadcast_music_status(*rt, item.id, "music_local_scanning");
        const auto scan_started = SteadyClock::now();
        auto scanning = dm::audio::prepare_scanned_clip(job.preparation, audio->reference(), *window);
        auto [scanned, scan_end] = co_await job.watch(std::move(scanning), &guard);
        if (scan_end == WatchEnd::cancelled || scan_end == WatchEnd::disconnected) co_return end_code(scan_end);
        std::optional<std::string> scan_code;
        if (scan_end == WatchEnd::skipped) scan_code = "music_skipped";
        else if (!scanned->ok()) scan_code = scanned->error().code();
        Json detail = {{"elapsedMs", elapsed_ms(scan_started)}};
        if (scan_code) {
            error = scan_code;
            rights = Classification::local_scan_unavailable;
            detail["code"] = *scan_code;
        } else {
            prepared = std::make_shared<dm::audio::PreparedClip>(std::move(scanned->value()));
            rights = from_scan(*prepared);
            const auto& clip = *prepared->clip;
            detail["clipDurationMs"] = clip.duration_ms;
            detail["sampleRate"] = clip.sample_rate;
            detail["channels"] = clip.channels;
            detail["wavBytes"] = clip.size;
            detail["audioHash"] = clip.digest;
            detail["networkMs"] = clip.stats.network_ms;
            detail["fetchedBytes"] = clip.stats.fetched_bytes;
            detail["frames"] = clip.frames;
            detail["pages"] = clip.stats.pages;
            detail["sourceTotalBytes"] = clip.stats.source_total_bytes;
            detail["scan"] = dm::local_fingerprint::scan_report_json(prepared->report);
            detail["index"] = dm::local_fingerprint::status_json(store_status(*music));
        }
        detail["rights"] = dm::risk::to_text(rights);
        detail["clip"] = window_json(window);
        detail["cost"] = {{"localHits", rights == Classification::local_fingerprint_hit ? 1 : 0},
                          {"serviceRequests", 0},
                          {"providerCalls", 0}};
        job.journal("local_filter_finished", std::move(detail));
    } else if (window && (rights == Classification::risk_detected || rights == Classification::credited_music)) {
        dm::audio::start_deny_capture(job.preparation->registry, request.video_id, *window,
                                      rights == Classification::risk_detected);
    }

    // 5. Fresh index.
    if (prepared && store_status(*music).generation != prepared->report.generation) {
        auto rescanning = dm::audio::rescan_clip(job.preparation, prepared);
        Status again = co_await std::move(rescanning);
        if (!again.ok()) {
            rights = Classification::local_scan_unavailable;
            error = "music_local_scan_unavailable";
        } else {
            rights = from_scan(*prepared);
        }
    }

    // 6. Prepare stage.
    std::optional<std::string> audio_url;
    if (resolved && window) {
        {
            auto lock = co_await music->settings_lock->lock();
            auto read = [app = rt.get()] { return alerts::load_music_settings(*app); };
            auto settings = co_await blocking(*rt, std::move(read));
            if (!settings.ok()) co_return std::string("music_settings_unavailable");
            const auto tier = match_tier_for_amount(item.valuation, **settings, item.preview);
            if (job.stopped() || (!(*settings)->enabled && !item.preview) || !tier ||
                tier->clip_seconds < plan.tier.clip_seconds) {
                co_return std::string("music_cancelled");
            }
            const auto again = decide_rights(request, *window, (*settings)->reviewed_clips, resolved->rights_evidence);
            if (again != Classification::no_risk_signal) rights = again;
            if (rights_playable(rights)) {
                if (!prepared) {
                    rights = Classification::local_scan_unavailable;
                    error = "music_local_scan_unavailable";
                } else {
                    dm::audio::ScannedClip scan;
                    const auto now_status = store_status(*music);
                    scan.token = prepared->token;
                    scan.clip = prepared->clip;
                    scan.duration_ms = prepared->report.duration_ms;
                    scan.scanned_generation = prepared->report.generation;
                    scan.current_generation = now_status.generation;
                    scan.store_status = now_status.load_status;
                    scan.matched = prepared->report.match.has_value();
                    auto url = dm::audio::authorize_clip_audio(*music->audio, audio->reference(), scan);
                    if (url.ok()) {
                        audio_url = *url;
                    } else {
                        rights = Classification::local_scan_unavailable;
                        error = url.error().code();
                    }
                }
            }
        }
        const bool with_clip = prepared && audio_url;
        auto payload = std::make_shared<const Json>(
            Json{{"videoId", resolved->video_id},
                 {"title", resolved->title},
                 {"audioUrl", audio_url ? Json(*audio_url) : Json(nullptr)},
                 {"durationMs", prepared ? prepared->clip->duration_ms : resolved->duration_ms},
                 {"clip", prepared ? clip_payload(*prepared, *window) : Json(nullptr)}});
        (void)with_clip;
        dm::transport::StageRequest stage{20s, dm::transport::StageReplyKind::ready, nullptr, payload, owner,
                                          item.id, "prepare"};
        auto staged = co_await transport.stage_playback(std::move(stage));
        if (job.stopped()) co_return std::string("music_cancelled");
        if (!staged.ok()) {
            alerts::broadcast_music_status(*rt, item.id, staged.error().code());
            error = staged.error().code();
            rights = Classification::unverified;
        }
    }

    // 7. Status.
    std::string status;
    if (error == std::optional<std::string>("music_skipped")) status = "music_skipped";
    else if (rights == Classification::local_scan_unavailable) status = "music_local_scan_unavailable";
    else if (error) status = *error;
    else status = std::string(rights_status_code(rights));
    alerts::broadcast_music_status(*rt, item.id, status);

    // 8. Notification setup.
    auto read_alerts = [app = rt.get()] { return alerts::load_alert_settings(*app); };
    auto alert_settings = co_await blocking(*rt, std::move(read_alerts));
    if (!alert_settings.ok()) co_return std::string("music_settings_unavailable");
    const auto& settings = **alert_settings;
    const auto source = connectors::canonical_source_name(item.event.source);
    const ::korvanel::alerts::AlertProfile* profile = source ? settings.profile_for_source(*source) : nullptr;
    if (!profile) co_return std::string("music_source_unsupported");
    const std::string kind = item.kind_override.value_or(std::string(events::event_kind_name(item.event)));
    std::optional<std::string> amount;
    if (item.valuation) amount = item.valuation->amount_vnd;
    alerts::AlertRuntime* ar = alerts::alert_runtime(*rt);
    const std::uint64_t sequence = ar ? ar->sequence.fetch_add(1) + 1 : 1;
    auto context = ::korvanel::alerts::rendering::build_render_context(item.event, amount, sequence, item.preview);
    if (!context) co_return std::string("music_event_invalid");
    ::korvanel::alerts::AlertQueueItem notice = std::move(*context);
    notice.id = item.id;
    notice.kind = kind;
    notice.duration_ms = std::uint64_t{profile->display_seconds} * 1000 + 1170;
    const auto variant_it = profile->variants.find(kind);
    if (variant_it == profile->variants.end()) co_return std::string("music_variant_missing");
    const ::korvanel::alerts::AlertVariant& variant = variant_it->second;
    const bool enabled = item.preview || (settings.enabled && profile->enabled && variant.enabled);
    job.journal("notification_preparing",
                Json{{"enabled", enabled},
                     {"speechEnabled", variant.speech_enabled},
                     {"engine", profile->tts_engine},
                     {"voice", profile->voice_id},
                     {"chimeAssetId", variant.chime_asset_id ? Json(*variant.chime_asset_id) : Json(nullptr)},
                     {"clip", window_json(window)}});

    // 9. Thank-you text.
    std::string_view suffix = rights_spoken_suffix(rights);
    if (error == std::optional<std::string>("music_skipped")) suffix = kSkippedSuffix;
    else if (error && rights != Classification::local_scan_unavailable) suffix = kFailedSuffix;
    const std::string spoken_template = std::string(kThankYou) + std::string(suffix);

    // 10. Notification.
    if (enabled) {
        auto sync = [app = rt.get()] { return alerts::sync_portable_media_index(*app); };
        auto media = co_await blocking(*rt, std::move(sync));
        if (!media.ok()) co_return std::string("music_media_unavailable");
        std::uint64_t audio_ms = 0;
        if (variant.chime_asset_id) {
            if (auto starter = starter_art::find_starter_sound(*variant.chime_asset_id)) {
                audio_ms = *starter;
            } else {
                for (const auto& asset : media->assets) {
                    if (asset.id != *variant.chime_asset_id) continue;
                    audio_ms = asset.duration_ms.value_or(0);
                    break;
                }
            }
        }
        if (variant.speech_enabled) {
            std::string text = alerts::render_without_music_request(spoken_template, notice);
            auto speak = [rt, notice, text, engine = profile->tts_engine, voice = profile->voice_id,
                          language = profile->language, rate = profile->speech_rate, pitch = profile->speech_pitch,
                          chime = audio_ms] {
                return alerts::finish_speech_job(*rt, notice, text, engine, voice, language, rate, pitch, chime);
            };
            auto speech = co_await blocking(*rt, std::move(speak));
            if (speech.failed) co_return std::string("music_speech_failed");
            notice = std::move(speech.item);
            audio_ms = speech.audio_ms;
        }
        if (job.stopped()) co_return std::string("music_cancelled");
        notice.starts_at = time::format_rfc3339_millis(time::now_utc());
        alerts::set_queue_item_state(*rt, item.id, "playing");
        // Only the speaking profile goes to the page.
        Json all = ::korvanel::alerts::to_json(settings);
        Json profile_json = source && all.contains(*source) ? all[*source] : Json(nullptr);
        auto payload = std::make_shared<const Json>(Json{{"event", ::korvanel::alerts::to_json(notice)},
                                                         {"profile", std::move(profile_json)},
                                                         {"media", alert_media::to_json(*media)}});
        const std::uint64_t timeout = std::min<std::uint64_t>(std::max(audio_ms, notice.duration_ms) + 20'000, 300'000);
        dm::transport::StageRequest stage{std::chrono::milliseconds(timeout), dm::transport::StageReplyKind::done,
                                          &notified, payload, owner, item.id, "notification"};
        auto shown = co_await transport.stage_playback(std::move(stage));
        if (!shown.ok()) co_return shown.error().code();
    }

    // 11. Nothing to play.
    if (!rights_playable(rights) || !window) co_return std::nullopt;

    // 12. Before play.
    if (!prepared) co_return std::string("music_local_scan_unavailable");
    if (store_status(*music).generation != prepared->report.generation) {
        auto guard = transport.register_recognition_job(item.id);
        auto rescanning = dm::audio::rescan_clip(job.preparation, prepared);
        auto [again, again_end] = co_await job.watch(std::move(rescanning), &guard);
        if (again_end != WatchEnd::none) co_return end_code(again_end);
        if (!again->ok()) co_return again->error().code();
    }
    if (job.resolution_age(*audio) >= kResolutionStale) {
        auto guard = transport.register_recognition_job(item.id);
        const auto refresh_started = SteadyClock::now();
        auto refreshing = dm::audio::refresh_job_audio(job.preparation, audio);
        auto [fresh, fresh_end] = co_await job.watch(std::move(refreshing), &guard);
        if (fresh_end != WatchEnd::none) co_return end_code(fresh_end);
        const bool ok = fresh->ok();
        job.journal("metadata_refreshed",
                    Json{{"elapsedMs", elapsed_ms(refresh_started)},
                         {"code", ok ? Json(nullptr) : Json(fresh->error().code())},
                         {"risk", Json(dm::risk::to_ordered_json(audio->reference().source.rights_evidence))}});
        if (!ok) co_return std::string("music_credits_unavailable");
    }

    // 13. Play decision, under the settings lock until the play stage is queued.
    std::shared_ptr<dm::transport::StageTicket> playing;
    std::shared_ptr<const dm::MusicSettings> in_force;
    {
        auto lock = co_await music->settings_lock->lock();
        if (!transport.output_is_connected(owner)) co_return std::string("music_output_disconnected");
        auto read = [app = rt.get()] { return alerts::load_music_settings(*app); };
        auto settings_now = co_await blocking(*rt, std::move(read));
        if (!settings_now.ok()) co_return std::string("music_settings_unavailable");
        in_force = *settings_now;
        const auto tier = match_tier_for_amount(item.valuation, *in_force, item.preview);
        if (job.stopped() || (!in_force->enabled && !item.preview) || !tier ||
            std::uint64_t{tier->clip_seconds} * 1000 < window->duration_ms) {
            co_return std::string("music_cancelled");
        }
        const auto now_rights = decide_rights(request, *window, in_force->reviewed_clips,
                                                audio->reference().source.rights_evidence);
        if (now_rights != Classification::no_risk_signal) {
            job.journal("preplay_decision", Json{{"clip", window_json(window)},
                                                 {"rights", dm::risk::to_text(now_rights)},
                                                 {"guardEnabled", true}});
            co_return std::string(rights_status_code(now_rights));
        }
        if (job.resolution_age(*audio) >= kResolutionStale) {
            co_return std::string("music_credits_unavailable");
        }
        const auto index = store_status(*music);
        if (index.generation != prepared->report.generation ||
            (index.load_status != dm::local_fingerprint::kLoadMissing &&
             index.load_status != dm::local_fingerprint::kLoadLoaded)) {
            co_return std::string("music_local_scan_unavailable");
        }
        rights = from_scan(*prepared);
        job.journal("preplay_decision", Json{{"clip", window_json(window)},
                                             {"rights", dm::risk::to_text(rights)},
                                             {"guardEnabled", plan.tier.copyright_guard || tier->copyright_guard}});
        if (!rights_playable(rights)) co_return std::string(rights_status_code(rights));
        alerts::set_queue_item_state(*rt, item.id, "music_playing");
        auto payload = std::make_shared<const Json>(Json{{"videoId", request.video_id},
                                                         {"clip", clip_payload(*prepared, *window)},
                                                         {"design", plan.settings.design},
                                                         {"volume", in_force->volume},
                                                         {"title", audio->reference().source.title},
                                                         {"rights", dm::risk::to_text(rights)},
                                                         {"attribution", ""}});
        const auto timeout = std::chrono::milliseconds(prepared->clip->duration_ms + 2000);
        dm::transport::StageRequest stage{timeout, dm::transport::StageReplyKind::done, nullptr, payload, owner,
                                          item.id, "play"};
        // Queued (or failed at once) before the lock goes.
        auto begun = transport.begin_stage(stage);
        if (!begun.ok()) co_return begun.error().code();
        playing = std::move(*begun);
    }

    // 14. While playing: the settings and the rights are checked at every tick.
    auto checks = [&]() -> asio::awaitable<std::optional<std::string>> {
        if (job.stopped()) co_return std::string("music_cancelled");
        if (store_status(*music).generation != prepared->report.generation) {
            co_return std::string("music_local_scan_unavailable");
        }
        auto read = [app = rt.get()] { return alerts::load_music_settings(*app); };
        auto now_settings = co_await blocking(*rt, std::move(read));
        if (!now_settings.ok()) co_return std::string("music_settings_unavailable");
        const auto tier = match_tier_for_amount(item.valuation, **now_settings, item.preview);
        if ((!(*now_settings)->enabled && !item.preview) || !tier ||
            std::uint64_t{tier->clip_seconds} * 1000 < window->duration_ms) {
            co_return std::string("music_cancelled");
        }
        const auto now_rights = decide_rights(request, *window, (*now_settings)->reviewed_clips,
                                                audio->reference().source.rights_evidence);
        if (now_rights != Classification::no_risk_signal) co_return std::string(rights_status_code(now_rights));
        co_return std::nullopt;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = async::make_channel<Result<dm::transport::StageReply>>(1);
    async::TaskHandle task = async::spawn(rt->io->executor(), deliver(transport.await_stage(std::move(playing)), tx));
    struct Abort {
        async::TaskHandle& task;
        ~Abort() { task.abort(); }
    } abort{task};
    for (;;) {
        auto next = co_await (rx.receive() || async::sleep_for(kTick));
        if (next.index() == 0) {
            auto ended = std::get<0>(std::move(next));
            if (!ended) co_return std::string("music_cancelled");
            if (!ended->ok()) co_return ended->error().code();
            co_return std::nullopt;
        }
        auto stop = co_await checks();
        if (stop) co_return stop;
    }
}

}  // namespace korvanel::runtime::music
