/*
 * Resolves a video id to a checked audio address, trying the downloader at most twice.
 * resolve_video wraps run_downloader in a Downloader and passes it to run_resolver_attempts, which
 * keeps the shared deadline and gathers the run reports. Attempts, the closing report and the
 * credits lookup are recorded in the target's journals. One cancel flag reaches the loop, the
 * downloader and the lookup, and it is tested again between steps, so a late cancel still beats a
 * finished result.
 */
#include <thread>

#include "core/ids.h"
#include "core/json.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/engine/engine.h"
#include "donation_music/resolver/resolver.h"
#include "donation_music/resolver/watch_page.h"

namespace korvanel::donation_music::resolver {

namespace {

constexpr auto kResolverBudget = std::chrono::seconds(35);
// A retry needs a pause and a run of about 5 s.
constexpr auto kRetryNeeds = std::chrono::milliseconds(5250);
constexpr auto kRetryPause = std::chrono::milliseconds(250);
constexpr auto kCancelPoll = std::chrono::milliseconds(25);

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

std::uint64_t ms_since(SteadyTime start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// Either journal may be absent and is then skipped; with both present, the same detail is recorded
// under each one's own id.
void record_resolver_stage(const JournalTarget& target, std::string_view stage, const Json& detail) {
    if (target.job_journal) target.job_journal->record_job_event(target.job_id, stage, detail);
    if (target.audio_journal) target.audio_journal->record_job_event(target.audio_id, stage, detail);
}

namespace recovery {

AttemptsOutcome run_resolver_attempts(const CancelFlag& cancel, std::chrono::milliseconds total,
                                      const Downloader& downloader, const JournalTarget& target) {
    const SteadyTime start = std::chrono::steady_clock::now();
    const SteadyTime deadline = start + total;
    AttemptsOutcome out;
    out.report.engine_revision = std::string(engine::kEngineRevision);
    // Drops the audio whenever there is a code, so the outcome never carries both. An empty code
    // means success.
    auto end = [&](std::optional<std::string> code) {
        out.code = std::move(code);
        if (out.code) out.audio.reset();
        out.report.code = out.code;
        out.report.elapsed_ms = ms_since(start);
        return out;
    };
    for (;;) {
        if (cancelled(cancel)) return end("music_cancelled");
        if (std::chrono::steady_clock::now() >= deadline) return end("music_audio_timeout");
        const auto number = static_cast<std::uint8_t>(out.report.attempts.size() + 1);
        process::RunResult run = downloader(number, deadline);
        record_resolver_stage(target, "resolver_attempt", Json(to_ordered_json(run.report)));
        out.report.attempts.push_back(run.report);
        const bool failed = !run.audio.has_value();
        // A success, a second run or an outcome that is_retried rejects ends the loop. Cancel is
        // tested first, so it replaces even a successful result.
        if (!failed || number > 1 || !is_retried(run.failure.outcome)) {
            if (cancelled(cancel)) return end("music_cancelled");
            if (!failed) {
                out.audio = std::move(run.audio);
                return end(std::nullopt);
            }
            return end(run.failure.code);
        }
        if (cancelled(cancel)) return end("music_cancelled");
        // With the 35 s budget, a first run that ends later than 29.75 s is not repeated. The
        // caller then gets that run's own code and not a timeout.
        if (deadline - std::chrono::steady_clock::now() < kRetryNeeds) return end(run.failure.code);
        const SteadyTime pause_end = std::chrono::steady_clock::now() + kRetryPause;
        // Sleeps in short slices so that a cancel cuts the pause short.
        while (std::chrono::steady_clock::now() < pause_end && !cancelled(cancel)) {
            std::this_thread::sleep_for(kCancelPoll);
        }
        if (cancelled(cancel)) return end("music_cancelled");
    }
}

}  // namespace recovery

Result<ResolvedAudio> resolve_video(const engine::MusicEngine& engine, std::string_view video_id,
                                    const CancelFlag& cancel, const JournalTarget& target,
                                    const CreditsFetch& fetch_credits) {
    if (!is_youtube_video_id(video_id)) return Error::coded("music_audio_unavailable");
    if (!engine::engine_paths(engine)) return Error::coded("music_engine_not_installed");
    const std::string id(video_id);
    // Captures by reference, which holds because the downloader is used only during this call.
    const Downloader downloader = [&engine, &id, &cancel](std::uint8_t number, SteadyTime deadline) {
        return process::run_downloader(engine, id, cancel, number, deadline);
    };
    AttemptsOutcome outcome = recovery::run_resolver_attempts(cancel, kResolverBudget, downloader, target);
    record_resolver_stage(target, "resolver_finished", Json(to_ordered_json(outcome.report)));
    if (outcome.code) return Error::coded(*outcome.code);
    if (cancelled(cancel)) return Error::coded("music_cancelled");
    ResolvedAudio audio = std::move(*outcome.audio);
    auto& evidence = audio.rights_evidence;
    // The credits are looked up only when the downloader's metadata gave no recording data. The
    // lookup runs after the attempts and outside kResolverBudget, and its failure does not fail
    // the resolve.
    if (!evidence.recording_metadata) {
        const SteadyTime started = std::chrono::steady_clock::now();
        // A fetch_credits passed by the caller takes the place of the watch page request.
        const std::optional<bool> observed =
            fetch_credits ? fetch_credits(id, cancel)
                          : music_credits::to_optional(music_credits::fetch_watch_page_credits(id, cancel));
        evidence.youtube_music_credits = observed;
        // No answer is different from a "no": the evidence becomes unavailable only if the lookup
        // gave nothing and neither a notice nor a derivative credit was found.
        if (!observed && !evidence.rights_notice && !evidence.derivative_credit) {
            evidence.evidence = risk::RightsEvidenceKind::unavailable;
        }
        record_resolver_stage(target, "resolver_credits",
                              Json{{"elapsedMs", ms_since(started)},
                                   {"observed", observed ? Json(*observed) : Json(nullptr)}});
    }
    if (cancelled(cancel)) return Error::coded("music_cancelled");
    return audio;
}

}  // namespace korvanel::donation_music::resolver
