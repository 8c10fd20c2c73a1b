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

// How a step ends: with the job's final status code, or (none) by handing
// over to the next step.
using StepEnd = std::optional<std::string>;

// The job's state across its steps: what the dispatcher handed over, and
// what each step leaves for the ones after it.
struct Job {
    std::shared_ptr<AppRuntime> rt;
    std::shared_ptr<MusicState> music;
    const alerts::AlertJob& item;
    const alerts::MusicPlan& plan;
    std::string owner;
    std::shared_ptr<dm::transport::MusicTransport> transport;
    std::shared_ptr<dm::audio::MusicPreparationState> preparation;
    std::uint64_t generation = 0;
    SteadyClock::time_point started{};
    // The resolved audio, or the resolution's error (later the error of the
    // first failed step the job goes on after).
    std::shared_ptr<dm::audio::JobAudio> audio{};
    std::optional<std::string> error{};
    std::optional<dm::ClipWindow> window{};
    Classification rights = Classification::unverified;
    // The cut and scanned clip, once the local scan succeeded.
    std::shared_ptr<dm::audio::PreparedClip> prepared{};

    const dm::parsing::MusicRequestTarget& request() const { return plan.request; }
    const dm::ResolvedAudio* resolved() const { return audio ? &audio->reference().source : nullptr; }
    void journal(std::string_view stage, Json detail) const {
        dm::diagnostics::record_job_event(*transport->journal(), item.id, stage, std::move(detail));
    }
    bool stopped() const { return transport->stop_generation() != generation; }
    // On the preparation's clock, which stamped the resolution.
    SteadyClock::duration resolution_age() const { return preparation->clock->steady_now() - audio->resolved_at(); }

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

// The music settings as saved now, read on the blocking pool.
asio::awaitable<Result<std::shared_ptr<const dm::MusicSettings>>> read_music_settings(AppRuntime& rt) {
    auto read = [app = &rt] { return alerts::load_music_settings(*app); };
    return blocking(rt, std::move(read));
}

// The tier the settings in force give the job's amount, when they still let
// its clip play: music on (or a preview) and a tier whose clip covers the
// window.
std::optional<dm::MusicTier> tier_in_force(const Job& job, const dm::MusicSettings& settings) {
    auto tier = match_tier_for_amount(job.item.valuation, settings, job.item.preview);
    if ((!settings.enabled && !job.item.preview) || !tier ||
        std::uint64_t{tier->clip_seconds} * 1000 < job.window->duration_ms) {
        return std::nullopt;
    }
    return tier;
}

// The start: the stop generation the job will watch, and the journal's
// opening entries.
void start(Job& job) {
    job.generation = job.transport->stop_generation();
    job.journal("permission_policy", Json{{"mode", "automatic_local_filter"},
                                          {"cost", {{"localHits", 0}, {"serviceRequests", 0}, {"providerCalls", 0}}}});
    job.started = SteadyClock::now();
    job.journal("resolving", Json{{"videoId", job.request().video_id}});
}

// Resolution: the audio, or the error the job goes on with.
asio::awaitable<StepEnd> resolve(Job& job) {
    dm::resolver::JournalTarget target{job.transport->journal(), job.item.id, nullptr, {}};
    auto preparing = dm::audio::prepare_job_audio(job.preparation, job.request().video_id, target);
    auto [prepared_audio, prepare_end] = co_await job.watch(std::move(preparing), nullptr);
    if (prepare_end != WatchEnd::none) co_return end_code(prepare_end);
    if (job.stopped()) co_return std::string("music_cancelled");
    if (prepared_audio->ok()) job.audio = std::make_shared<dm::audio::JobAudio>(std::move(prepared_audio->value()));
    else job.error = prepared_audio->error().code();
    const dm::ResolvedAudio* resolved = job.resolved();
    job.journal("resolved",
                Json{{"elapsedMs", elapsed_ms(job.started)},
                     {"code", job.error ? Json(*job.error) : Json(nullptr)},
                     {"videoId", job.request().video_id},
                     {"durationMs", resolved ? Json(resolved->duration_ms) : Json(nullptr)},
                     {"title", resolved ? Json(resolved->title) : Json(nullptr)},
                     {"mime", resolved ? Json(resolved->content_type) : Json(nullptr)},
                     {"risk", resolved ? Json(dm::risk::to_ordered_json(resolved->rights_evidence)) : Json(nullptr)}});
    co_return std::nullopt;
}

// The clip's window and the rights decision on the plan's settings.
void decide(Job& job) {
    if (const dm::ResolvedAudio* resolved = job.resolved()) {
        const auto& request = job.request();
        auto w = dm::clip_window(request.start_seconds,
                                 request.timestamp_status == dm::parsing::TimestampStatus::invalid_reset,
                                 resolved->duration_ms, job.plan.tier.clip_seconds);
        if (w.ok()) job.window = *w;
        if (job.window) {
            job.rights =
                decide_rights(request, *job.window, job.plan.settings.reviewed_clips, resolved->rights_evidence);
        }
    }
    job.journal("metadata_decision", Json{{"clip", window_json(job.window)},
                                          {"rights", dm::risk::to_text(job.rights)},
                                          {"guardEnabled", job.plan.tier.copyright_guard}});
}

// The journal's account of a local scan that succeeded.
void describe_scanned_clip(const Job& job, Json& detail) {
    const auto& clip = *job.prepared->clip;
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
    detail["scan"] = dm::local_fingerprint::scan_report_json(job.prepared->report);
    detail["index"] = dm::local_fingerprint::status_json(store_status(*job.music));
}

// The local scan of a clip with no risk signal; a skip or a failed scan
// leaves the job going on with that error.
asio::awaitable<StepEnd> scan_locally(Job& job) {
    auto guard = job.transport->register_recognition_job(job.item.id);
    alerts::broadcast_music_status(*job.rt, job.item.id, "music_local_scanning");
    const auto scan_started = SteadyClock::now();
    auto scanning = dm::audio::prepare_scanned_clip(job.preparation, job.audio->reference(), *job.window);
    auto [scanned, scan_end] = co_await job.watch(std::move(scanning), &guard);
    if (scan_end == WatchEnd::cancelled || scan_end == WatchEnd::disconnected) co_return end_code(scan_end);
    std::optional<std::string> scan_code;
    if (scan_end == WatchEnd::skipped) scan_code = "music_skipped";
    else if (!scanned->ok()) scan_code = scanned->error().code();
    Json detail = {{"elapsedMs", elapsed_ms(scan_started)}};
    if (scan_code) {
        job.error = scan_code;
        job.rights = Classification::local_scan_unavailable;
        detail["code"] = *scan_code;
    } else {
        job.prepared = std::make_shared<dm::audio::PreparedClip>(std::move(scanned->value()));
        job.rights = from_scan(*job.prepared);
        describe_scanned_clip(job, detail);
    }
    detail["rights"] = dm::risk::to_text(job.rights);
    detail["clip"] = window_json(job.window);
    detail["cost"] = {{"localHits", job.rights == Classification::local_fingerprint_hit ? 1 : 0},
                      {"serviceRequests", 0},
                      {"providerCalls", 0}};
    job.journal("local_filter_finished", std::move(detail));
    co_return std::nullopt;
}

// The decision's follow-up: the scan, or the capture of a refused clip
// into the deny list (in the background, not waited for).
asio::awaitable<StepEnd> follow_up(Job& job) {
    if (!job.window) co_return std::nullopt;
    if (job.rights == Classification::no_risk_signal) {
        auto scanning = scan_locally(job);
        co_return co_await std::move(scanning);
    }
    if (job.rights == Classification::risk_detected || job.rights == Classification::credited_music) {
        dm::audio::start_deny_capture(job.preparation->registry, job.request().video_id, *job.window,
                                      job.rights == Classification::risk_detected);
    }
    co_return std::nullopt;
}

// A fresh index: a clip scanned against an older deny list is scanned again.
asio::awaitable<void> rescan_for_fresh_index(Job& job) {
    if (!job.prepared || store_status(*job.music).generation == job.prepared->report.generation) co_return;
    auto rescanning = dm::audio::rescan_clip(job.preparation, job.prepared);
    Status again = co_await std::move(rescanning);
    if (!again.ok()) {
        job.rights = Classification::local_scan_unavailable;
        job.error = "music_local_scan_unavailable";
    } else {
        job.rights = from_scan(*job.prepared);
    }
}

// What the clip registry is told of the scanned clip when its audio is
// authorized.
dm::audio::ScannedClip scanned_clip(const Job& job) {
    dm::audio::ScannedClip scan;
    const auto now_status = store_status(*job.music);
    scan.token = job.prepared->token;
    scan.clip = job.prepared->clip;
    scan.duration_ms = job.prepared->report.duration_ms;
    scan.scanned_generation = job.prepared->report.generation;
    scan.current_generation = now_status.generation;
    scan.store_status = now_status.load_status;
    scan.matched = job.prepared->report.match.has_value();
    return scan;
}

// Under the settings lock: the settings read again, the decision again,
// and the clip's audio URL when it may play.
asio::awaitable<StepEnd> authorize_for_prepare(Job& job, std::optional<std::string>& audio_url) {
    auto lock = co_await job.music->settings_lock->lock();
    auto reading = read_music_settings(*job.rt);
    auto settings = co_await std::move(reading);
    if (!settings.ok()) co_return std::string("music_settings_unavailable");
    const auto tier = match_tier_for_amount(job.item.valuation, **settings, job.item.preview);
    if (job.stopped() || (!(*settings)->enabled && !job.item.preview) || !tier ||
        tier->clip_seconds < job.plan.tier.clip_seconds) {
        co_return std::string("music_cancelled");
    }
    const auto again =
        decide_rights(job.request(), *job.window, (*settings)->reviewed_clips, job.resolved()->rights_evidence);
    if (again != Classification::no_risk_signal) job.rights = again;
    if (!rights_playable(job.rights)) co_return std::nullopt;
    if (!job.prepared) {
        job.rights = Classification::local_scan_unavailable;
        job.error = "music_local_scan_unavailable";
        co_return std::nullopt;
    }
    auto url = dm::audio::authorize_clip_audio(*job.music->audio, job.audio->reference(), scanned_clip(job));
    if (url.ok()) {
        audio_url = *url;
    } else {
        job.rights = Classification::local_scan_unavailable;
        job.error = url.error().code();
    }
    co_return std::nullopt;
}

// The prepare stage, once the lock is released: the page readies the clip's
// audio (none when the clip will not play).
asio::awaitable<StepEnd> stage_prepare(Job& job) {
    std::optional<std::string> audio_url;
    auto authorizing = authorize_for_prepare(job, audio_url);
    if (auto end = co_await std::move(authorizing)) co_return end;
    const dm::ResolvedAudio& resolved = *job.resolved();
    const auto& prepared = job.prepared;
    auto payload = std::make_shared<const Json>(
        Json{{"videoId", resolved.video_id},
             {"title", resolved.title},
             {"audioUrl", audio_url ? Json(*audio_url) : Json(nullptr)},
             {"durationMs", prepared ? prepared->clip->duration_ms : resolved.duration_ms},
             {"clip", prepared ? clip_payload(*prepared, *job.window) : Json(nullptr)}});
    dm::transport::StageRequest stage{20s, dm::transport::StageReplyKind::ready, nullptr, payload, job.owner,
                                      job.item.id, "prepare"};
    auto staged = co_await job.transport->stage_playback(std::move(stage));
    if (job.stopped()) co_return std::string("music_cancelled");
    if (!staged.ok()) {
        alerts::broadcast_music_status(*job.rt, job.item.id, staged.error().code());
        job.error = staged.error().code();
        job.rights = Classification::unverified;
    }
    co_return std::nullopt;
}

// The decision's status, published before the thank-you.
void publish_status(const Job& job) {
    std::string status;
    if (job.error == std::optional<std::string>("music_skipped")) status = "music_skipped";
    else if (job.rights == Classification::local_scan_unavailable) status = "music_local_scan_unavailable";
    else if (job.error) status = *job.error;
    else status = std::string(rights_status_code(job.rights));
    alerts::broadcast_music_status(*job.rt, job.item.id, status);
}

// The thank-you as the alert settings show it: the profile and variant of
// the event's source and kind, and its queue item.
struct Notification {
    std::shared_ptr<const ::korvanel::alerts::AlertSettings> settings;
    std::optional<std::string> source;
    const ::korvanel::alerts::AlertProfile* profile = nullptr;
    const ::korvanel::alerts::AlertVariant* variant = nullptr;
    ::korvanel::alerts::AlertQueueItem notice;
    bool enabled = false;
};

// The thank-you's setup from the alert settings, journalled.
asio::awaitable<StepEnd> prepare_notification(Job& job, Notification& out) {
    auto read_alerts = [app = job.rt.get()] { return alerts::load_alert_settings(*app); };
    auto alert_settings = co_await blocking(*job.rt, std::move(read_alerts));
    if (!alert_settings.ok()) co_return std::string("music_settings_unavailable");
    out.settings = *alert_settings;
    const auto& item = job.item;
    out.source = connectors::canonical_source_name(item.event.source);
    out.profile = out.source ? out.settings->profile_for_source(*out.source) : nullptr;
    if (!out.profile) co_return std::string("music_source_unsupported");
    const std::string kind = item.kind_override.value_or(std::string(events::event_kind_name(item.event)));
    std::optional<std::string> amount;
    if (item.valuation) amount = item.valuation->amount_vnd;
    alerts::AlertRuntime* ar = alerts::alert_runtime(*job.rt);
    const std::uint64_t sequence = ar ? ar->sequence.fetch_add(1) + 1 : 1;
    auto context = ::korvanel::alerts::rendering::build_render_context(item.event, amount, sequence, item.preview);
    if (!context) co_return std::string("music_event_invalid");
    out.notice = std::move(*context);
    out.notice.id = item.id;
    out.notice.kind = kind;
    out.notice.duration_ms = std::uint64_t{out.profile->display_seconds} * 1000 + 1170;
    const auto variant_it = out.profile->variants.find(kind);
    if (variant_it == out.profile->variants.end()) co_return std::string("music_variant_missing");
    out.variant = &variant_it->second;
    out.enabled = item.preview || (out.settings->enabled && out.profile->enabled && out.variant->enabled);
    job.journal("notification_preparing",
                Json{{"enabled", out.enabled},
                     {"speechEnabled", out.variant->speech_enabled},
                     {"engine", out.profile->tts_engine},
                     {"voice", out.profile->voice_id},
                     {"chimeAssetId", out.variant->chime_asset_id ? Json(*out.variant->chime_asset_id) : Json(nullptr)},
                     {"clip", window_json(job.window)}});
    co_return std::nullopt;
}

// The thank-you's spoken text: the skip's or the failure's suffix, else the
// decision's.
std::string thank_you_template(const Job& job) {
    std::string_view suffix = rights_spoken_suffix(job.rights);
    if (job.error == std::optional<std::string>("music_skipped")) suffix = kSkippedSuffix;
    else if (job.error && job.rights != Classification::local_scan_unavailable) suffix = kFailedSuffix;
    return std::string(kThankYou) + std::string(suffix);
}

// The chime's length: a starter sound's, else that of the library's first
// asset with the id (when known).
std::optional<std::uint64_t> find_chime(const std::optional<std::string>& chime_asset_id,
                                        const alert_media::AlertMediaLibrary& media) {
    if (!chime_asset_id) return std::nullopt;
    if (auto starter = starter_art::find_starter_sound(*chime_asset_id)) return starter;
    for (const auto& asset : media.assets) {
        if (asset.id == *chime_asset_id) return asset.duration_ms;
    }
    return std::nullopt;
}

// The thank-you: spoken when its variant speaks, shown on the page.
asio::awaitable<StepEnd> show_notification(Job& job, Notification& note, const std::string& spoken_template,
                                           bool& notified) {
    auto sync = [app = job.rt.get()] { return alerts::sync_portable_media_index(*app); };
    auto media = co_await blocking(*job.rt, std::move(sync));
    if (!media.ok()) co_return std::string("music_media_unavailable");
    const auto& profile = *note.profile;
    std::uint64_t audio_ms = find_chime(note.variant->chime_asset_id, *media).value_or(0);
    if (note.variant->speech_enabled) {
        std::string text = alerts::render_without_music_request(spoken_template, note.notice);
        auto speak = [rt = job.rt, notice = note.notice, text, engine = profile.tts_engine, voice = profile.voice_id,
                      language = profile.language, rate = profile.speech_rate, pitch = profile.speech_pitch,
                      chime = audio_ms] {
            return alerts::finish_speech_job(*rt, notice, text, engine, voice, language, rate, pitch, chime);
        };
        auto speech = co_await blocking(*job.rt, std::move(speak));
        if (speech.failed) co_return std::string("music_speech_failed");
        note.notice = std::move(speech.item);
        audio_ms = speech.audio_ms;
    }
    if (job.stopped()) co_return std::string("music_cancelled");
    note.notice.starts_at = time::format_rfc3339_millis(time::now_utc());
    alerts::set_queue_item_state(*job.rt, job.item.id, "playing");
    // Only the speaking profile goes to the page.
    Json all = ::korvanel::alerts::to_json(*note.settings);
    Json profile_json = note.source && all.contains(*note.source) ? all[*note.source] : Json(nullptr);
    auto payload = std::make_shared<const Json>(Json{{"event", ::korvanel::alerts::to_json(note.notice)},
                                                     {"profile", std::move(profile_json)},
                                                     {"media", alert_media::to_json(*media)}});
    const std::uint64_t timeout =
        std::min<std::uint64_t>(std::max(audio_ms, note.notice.duration_ms) + 20'000, 300'000);
    dm::transport::StageRequest stage{std::chrono::milliseconds(timeout), dm::transport::StageReplyKind::done,
                                      &notified, payload, job.owner, job.item.id, "notification"};
    auto shown = co_await job.transport->stage_playback(std::move(stage));
    if (!shown.ok()) co_return shown.error().code();
    co_return std::nullopt;
}

// Before play: a scan against the deny list as it is now, and fresh
// rights evidence for a resolution that has aged.
asio::awaitable<StepEnd> check_before_play(Job& job) {
    if (!job.prepared) co_return std::string("music_local_scan_unavailable");
    if (store_status(*job.music).generation != job.prepared->report.generation) {
        auto guard = job.transport->register_recognition_job(job.item.id);
        auto rescanning = dm::audio::rescan_clip(job.preparation, job.prepared);
        auto [again, again_end] = co_await job.watch(std::move(rescanning), &guard);
        if (again_end != WatchEnd::none) co_return end_code(again_end);
        if (!again->ok()) co_return again->error().code();
    }
    if (job.resolution_age() >= kResolutionStale) {
        auto guard = job.transport->register_recognition_job(job.item.id);
        const auto refresh_started = SteadyClock::now();
        auto refreshing = dm::audio::refresh_job_audio(job.preparation, job.audio);
        auto [fresh, fresh_end] = co_await job.watch(std::move(refreshing), &guard);
        if (fresh_end != WatchEnd::none) co_return end_code(fresh_end);
        const bool ok = fresh->ok();
        job.journal("metadata_refreshed",
                    Json{{"elapsedMs", elapsed_ms(refresh_started)},
                         {"code", ok ? Json(nullptr) : Json(fresh->error().code())},
                         {"risk", Json(dm::risk::to_ordered_json(job.audio->reference().source.rights_evidence))}});
        if (!ok) co_return std::string("music_credits_unavailable");
    }
    co_return std::nullopt;
}

// The play decision on the settings just read.
StepEnd decide_play(Job& job, const dm::MusicSettings& in_force) {
    const auto tier = tier_in_force(job, in_force);
    if (job.stopped() || !tier) return std::string("music_cancelled");
    const auto now_rights = decide_rights(job.request(), *job.window, in_force.reviewed_clips,
                                          job.audio->reference().source.rights_evidence);
    if (now_rights != Classification::no_risk_signal) {
        job.journal("preplay_decision", Json{{"clip", window_json(job.window)},
                                             {"rights", dm::risk::to_text(now_rights)},
                                             {"guardEnabled", true}});
        return std::string(rights_status_code(now_rights));
    }
    if (job.resolution_age() >= kResolutionStale) return std::string("music_credits_unavailable");
    const auto index = store_status(*job.music);
    if (index.generation != job.prepared->report.generation ||
        (index.load_status != dm::local_fingerprint::kLoadMissing &&
         index.load_status != dm::local_fingerprint::kLoadLoaded)) {
        return std::string("music_local_scan_unavailable");
    }
    job.rights = from_scan(*job.prepared);
    job.journal("preplay_decision", Json{{"clip", window_json(job.window)},
                                         {"rights", dm::risk::to_text(job.rights)},
                                         {"guardEnabled", job.plan.tier.copyright_guard || tier->copyright_guard}});
    if (!rights_playable(job.rights)) return std::string(rights_status_code(job.rights));
    return std::nullopt;
}

// The play stage begun, under the settings lock until the play stage is queued.
asio::awaitable<StepEnd> begin_play(Job& job, std::shared_ptr<dm::transport::StageTicket>& playing) {
    auto lock = co_await job.music->settings_lock->lock();
    if (!job.transport->output_is_connected(job.owner)) co_return std::string("music_output_disconnected");
    auto reading = read_music_settings(*job.rt);
    auto settings_now = co_await std::move(reading);
    if (!settings_now.ok()) co_return std::string("music_settings_unavailable");
    const dm::MusicSettings& in_force = **settings_now;
    if (auto end = decide_play(job, in_force)) co_return end;
    alerts::set_queue_item_state(*job.rt, job.item.id, "music_playing");
    auto payload = std::make_shared<const Json>(Json{{"videoId", job.request().video_id},
                                                     {"clip", clip_payload(*job.prepared, *job.window)},
                                                     {"design", job.plan.settings.design},
                                                     {"volume", in_force.volume},
                                                     {"title", job.audio->reference().source.title},
                                                     {"rights", dm::risk::to_text(job.rights)},
                                                     {"attribution", ""}});
    const auto timeout = std::chrono::milliseconds(job.prepared->clip->duration_ms + 2000);
    dm::transport::StageRequest stage{timeout, dm::transport::StageReplyKind::done, nullptr, payload, job.owner,
                                      job.item.id, "play"};
    // Queued (or failed at once) before the lock goes.
    auto begun = job.transport->begin_stage(stage);
    if (!begun.ok()) co_return begun.error().code();
    playing = std::move(*begun);
    co_return std::nullopt;
}

// One tick while the clip plays: the settings and the rights again.
asio::awaitable<StepEnd> check_while_playing(Job& job) {
    if (job.stopped()) co_return std::string("music_cancelled");
    if (store_status(*job.music).generation != job.prepared->report.generation) {
        co_return std::string("music_local_scan_unavailable");
    }
    auto reading = read_music_settings(*job.rt);
    auto now_settings = co_await std::move(reading);
    if (!now_settings.ok()) co_return std::string("music_settings_unavailable");
    if (!tier_in_force(job, **now_settings)) co_return std::string("music_cancelled");
    const auto now_rights = decide_rights(job.request(), *job.window, (*now_settings)->reviewed_clips,
                                          job.audio->reference().source.rights_evidence);
    if (now_rights != Classification::no_risk_signal) co_return std::string(rights_status_code(now_rights));
    co_return std::nullopt;
}

// Playback, with its ticks, and the job's outcome once the page answers.
asio::awaitable<std::optional<std::string>> play(Job& job, std::shared_ptr<dm::transport::StageTicket> playing) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = async::make_channel<Result<dm::transport::StageReply>>(1);
    async::TaskHandle task =
        async::spawn(job.rt->io->executor(), deliver(job.transport->await_stage(std::move(playing)), tx));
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
        auto checking = check_while_playing(job);
        auto stop = co_await std::move(checking);
        if (stop) co_return stop;
    }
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
    auto music = music_of(*rt);
    if (!music || !music->transport || !music->preparation || !music->settings_lock || rt->io == nullptr) {
        co_return std::string("music_not_available");
    }
    auto transport = music->transport;
    auto preparation = music->preparation;
    Job job{std::move(rt), std::move(music), item, plan, std::move(owner), std::move(transport),
            std::move(preparation)};
    start(job);
    auto resolving = resolve(job);
    if (auto end = co_await std::move(resolving)) co_return end;
    decide(job);
    auto following = follow_up(job);
    if (auto end = co_await std::move(following)) co_return end;
    auto rescanning = rescan_for_fresh_index(job);
    co_await std::move(rescanning);
    if (job.resolved() && job.window) {
        auto preparing = stage_prepare(job);
        if (auto end = co_await std::move(preparing)) co_return end;
    }
    publish_status(job);

    Notification note;
    auto setting_up = prepare_notification(job, note);
    if (auto end = co_await std::move(setting_up)) co_return end;
    const std::string spoken_template = thank_you_template(job);
    if (note.enabled) {
        auto showing = show_notification(job, note, spoken_template, notified);
        if (auto end = co_await std::move(showing)) co_return end;
    }

    // Nothing to play: the status published above is the outcome.
    if (!rights_playable(job.rights) || !job.window) co_return std::nullopt;
    auto checking = check_before_play(job);
    if (auto end = co_await std::move(checking)) co_return end;
    std::shared_ptr<dm::transport::StageTicket> playing;
    auto beginning = begin_play(job, playing);
    if (auto end = co_await std::move(beginning)) co_return end;
    auto playback = play(job, std::move(playing));
    co_return co_await std::move(playback);
}

}  // namespace korvanel::runtime::music
