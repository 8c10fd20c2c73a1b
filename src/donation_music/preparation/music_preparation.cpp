/*
 * Takes a video id to registered audio and then to a scanned clip, in coroutines that hand their
 * blocking steps to the runtime's pool. A job prepares its audio, can refresh it, and has its clip
 * decoded and matched against the deny list; a refused clip can be learned by a spawned capture
 * that runs through the same preparation. The registry in the shared state ties these together
 * through cached resolutions, tokens, cancel flags and the current capture. An operation that
 * waits for a permit creates its flag first, so that a reset also reaches it while it is still
 * queued.
 */
#include "donation_music/preparation/music_preparation.h"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "core/async/channel.h"
#include "core/async/clock.h"
#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "donation_music/clip_registry/clip_audio_job.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/engine/engine.h"

namespace korvanel::donation_music::audio {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;


// Raised on every exit, so that blocking work still running for the
// operation stops.
struct RaiseOnExit {
    // Shared with the lambdas on the pool, which can outlast the coroutine frame that holds this
    // object; the flag is the only way left to reach them then.
    CancelFlag flag;
    ~RaiseOnExit() { flag->store(true); }
};

bool cancelled(const CancelFlag& flag) { return flag->load(); }

// A blocking run of the pool; none when it ended abnormally. A cancelled
// wait still ends the caller.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_on_pool(async::IoRuntime& io, F f) {
    // An exception from the work becomes an empty result, which each caller turns into an error
    // code of its own step. A Result that carries an error is a normal value here, so callers test
    // twice: first that the run ended, then that it succeeded.
    try {
        auto value = co_await io.run_blocking(std::move(f));
        co_return std::optional<std::invoke_result_t<F&>>(std::move(value));
    } catch (const boost::system::system_error& e) {
        // Asio reports a cancelled wait with this code. Were it swallowed like the others, a
        // cancelled coroutine would carry on with its next step.
        if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

// Whether a resolution already holds a positive sign about rights. Such a resolution is reused
// whatever its age, while one without a sign expires, because a later look may still find one.
// Credits that are unknown (no value) count as no sign.
bool evidence_is_decisive(const risk::RightsEvidence& e) {
    return e.recording_metadata || e.youtube_music_credits.value_or(false) || e.rights_notice || e.derivative_credit;
}

// Age of an instant in whole milliseconds, rounded down. An instant ahead of the clock gives 0;
// cast directly to unsigned, -1 ms would become an enormous age and make a fresh resolution look
// stale.
std::uint64_t age_ms(const async::Clock& clock, SteadyClock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - at).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// ---- State ---------------------------------------------------------------------

MusicPreparationState::MusicPreparationState(async::IoRuntime& io_runtime, std::shared_ptr<engine::MusicEngine> e,
                                             std::shared_ptr<MusicAudioState> r,
                                             std::shared_ptr<local_fingerprint::LocalFingerprintStore> d,
                                             std::shared_ptr<diagnostics::MusicJobJournal> j,
                                             std::filesystem::path exe, std::shared_ptr<async::Clock> c)
    : io(io_runtime),
      engine(std::move(e)),
      registry(std::move(r)),
      denied(std::move(d)),
      audio_journal(j ? std::move(j) : diagnostics::new_memory_journal()),
      executable(std::move(exe)),
      clock(c ? std::move(c) : async::system_clock()) {}

// Every flag is kept by the music audio state, so that its reset raises the
// flags of running preparations and background captures alike.
CancelFlag MusicPreparationState::new_cancel_flag() {
    // The shared pointer returned here is what keeps the flag alive, as the registry's hold on it
    // is weak. Without a registry the flag still works for its own operation, but no reset reaches
    // it.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (registry) registry->register_cancel_flag(flag);
    return flag;
}

void MusicPreparationState::stop_background_capture() {
    if (!registry) return;
    // Taking the flag out and clearing the slot is one exchange, so two callers cannot both get
    // the same capture's flag, and a second call finds nothing to raise.
    if (auto flag = registry->exchange_current_capture(nullptr)) flag->store(true);
}

// ---- Job audio -----------------------------------------------------------------

JobAudio::JobAudio(JobAudio&& other) noexcept
    : reference_(std::move(other.reference_)),
      resolved_at_(other.resolved_at_),
      held_(std::exchange(other.held_, false)) {}

// The audio held so far is revoked before the other's reference replaces it, since its token would
// be lost afterwards. Without the self check, assigning an object to itself would revoke the audio
// it is meant to keep.
JobAudio& JobAudio::operator=(JobAudio&& other) noexcept {
    if (this != &other) {
        release();
        reference_ = std::move(other.reference_);
        resolved_at_ = other.resolved_at_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

JobAudio::~JobAudio() { release(); }

// Revokes at most once: a default-built, moved-from or already released object has `held_` false.
// The destructor of a moved-from object therefore leaves the new owner's registration alone.
void JobAudio::release() {
    if (held_) revoke_audio_entry(reference_);
    held_ = false;
}

// ---- Preparation ---------------------------------------------------------------

boost::asio::awaitable<Result<JobAudio>> prepare_clip(std::shared_ptr<MusicPreparationState> state,
                                                      std::string video_id,
                                                      std::optional<resolver::JournalTarget> target) {
    // The flag exists before the wait for the permit, so a reset during that wait is noticed by
    // the check right after it.
    CancelFlag flag = state->new_cancel_flag();
    RaiseOnExit raise{flag};
    auto permit = co_await state->preparation_permit.lock();
    if (cancelled(flag)) co_return Error::coded("music_cancelled");

    // The cache is read only once the permit is held, so a request that queued behind another one
    // for the same video finds the resolution that one has just stored.
    std::optional<CachedResolution> use = state->registry->cached_resolution(video_id);
    const async::Clock& clock = *state->clock;
    // With a limit of 30,000 ms, a resolution aged 29,999 ms is reused and one aged 30,000 ms is
    // dropped, unless its evidence is decisive.
    if (use && age_ms(clock, use->at) >= static_cast<std::uint64_t>(std::chrono::milliseconds(kResolutionFresh).count()) &&
        !evidence_is_decisive(use->audio.rights_evidence)) {
        use.reset();
    }
    if (use) {
        if (target) {
            resolver::record_resolver_stage(*target, "resolver_cache",
                                            nlohmann::json{{"hit", true},
                                                           {"ageMs", age_ms(clock, use->at)},
                                                           {"engineRevision", engine::kEngineRevision}});
        }
    } else {
        const auto started = clock.steady_now();
        // Polls the engine about every 100 ms until it is neither installing nor extracting. The
        // preparation permit stays held meanwhile, so other preparations queue behind this wait.
        for (;;) {
            if (cancelled(flag)) co_return Error::coded("music_cancelled");
            auto engine = state->engine;
            auto read = [engine] { return engine::engine_status(*engine); };
            auto status = co_await run_on_pool(state->io, std::move(read));
            if (!status) co_return Error::coded("music_audio_unavailable");
            // Every other state ends the wait, not just a ready one; the resolver then reports
            // what it can do with the engine. As this test precedes the time limit, an install
            // that finished late is still accepted.
            if (status->state != "installing" && status->state != "extracting") break;
            if (clock.steady_now() - started > kEngineInstallWait) co_return Error::coded("music_engine_install_timeout");
            auto pause = state->clock->sleep_for(100ms);
            co_await std::move(pause);
        }
        if (cancelled(flag)) co_return Error::coded("music_cancelled");
        resolver::JournalTarget journal = target.value_or(resolver::JournalTarget{});
        // A caller without a journal of its own gets the state's journal, with the video id as the
        // key of its records.
        if (!journal.audio_journal) {
            journal.audio_journal = state->audio_journal;
            journal.audio_id = video_id;
        }
        auto engine = state->engine;
        // Captures copies, not references into this coroutine: the run on the pool may go on after
        // the coroutine has been dropped.
        auto resolve = [engine, video_id, flag, journal] {
            return resolver::resolve_video(*engine, video_id, flag, journal);
        };
        auto resolved = co_await run_on_pool(state->io, std::move(resolve));
        if (!resolved) co_return Error::coded("music_audio_unavailable");
        if (!resolved->ok()) co_return resolved->error();
        // One instant, taken after the resolver has finished, serves both the cache and the
        // returned audio, so a slow resolver run does not count towards the resolution's age.
        const auto at = clock.steady_now();
        // Must come before the next line, which moves the resolved audio out.
        state->registry->cache_resolution(resolved->value(), at);
        use = CachedResolution{at, std::move(resolved->value())};
    }
    // The resolver may have taken long; a reset in the meantime must not be followed by a new
    // registration.
    if (cancelled(flag)) co_return Error::coded("music_cancelled");
    auto token = state->registry->register_entry(use->audio);
    if (!token.ok()) co_return token.error();
    AudioReference reference{use->audio, std::move(*token), state->registry};
    // From here the JobAudio owns the registration: destroying it, even unused, revokes the token.
    co_return JobAudio(std::move(reference), use->at);
}

boost::asio::awaitable<Result<JobAudio>> prepare_job_audio(std::shared_ptr<MusicPreparationState> state,
                                                           std::string video_id, resolver::JournalTarget target) {
    // The job never waits behind a capture's preparation.
    state->stop_background_capture();
    co_return co_await prepare_clip(std::move(state), std::move(video_id), std::move(target));
}

// Prepares the same video again and takes over only its rights evidence and resolution instant;
// the job keeps its own token and source. A recent cached resolution satisfies the refresh without
// a resolver run. On any error the held audio stays as it was.
boost::asio::awaitable<Status> refresh_job_audio(std::shared_ptr<MusicPreparationState> state,
                                                 std::shared_ptr<JobAudio> held) {
    JobAudio& audio = *held;
    state->stop_background_capture();
    auto refreshing = prepare_clip(state, audio.reference().source.video_id, std::nullopt);
    auto fresh = co_await std::move(refreshing);
    if (!fresh.ok()) co_return fresh.error();
    // The fresh registration goes with `fresh` at the end of this scope.
    const ResolvedAudio& now = fresh->reference().source;
    const ResolvedAudio& had = audio.reference().source;
    // The job's clip window was chosen for this id and length, so the new evidence is accepted
    // only if both still match.
    if (now.video_id != had.video_id || now.duration_ms != had.duration_ms) {
        co_return Error::coded("music_metadata_changed");
    }
    audio.reference().source.rights_evidence = now.rights_evidence;
    audio.set_resolved_at(fresh->resolved_at());
    co_return ok_status();
}

boost::asio::awaitable<Result<PreparedClip>> prepare_scanned_clip(std::shared_ptr<MusicPreparationState> state,
                                                                  AudioReference reference, ClipWindow window) {
    // Raised before the wait below, so that a running capture can give way instead of being waited
    // out.
    state->stop_background_capture();
    CancelFlag flag = state->new_cancel_flag();
    RaiseOnExit raise{flag};
    auto permit = co_await state->registry->background_permit().lock();
    if (cancelled(flag)) co_return Error::coded("music_cancelled");
    auto registry = state->registry;
    const auto folder = state->engine->directory();
    const auto exe = state->executable;
    // Holds the registry and its own copy of the reference, so neither depends on this coroutine
    // while the decode runs.
    auto decode = [registry, reference, flag, window, folder, exe] {
        return clip_audio::decode_clip_audio(*registry, reference, flag, window, folder, exe);
    };
    auto decoded = co_await run_on_pool(state->io, std::move(decode));
    if (!decoded) co_return Error::coded("music_clip_decode_failed");
    if (!decoded->ok()) co_return decoded->error();
    // Shared and constant, because the scan on the pool and the returned PreparedClip both use it;
    // the scan's share keeps the clip alive if the waiting job goes away first.
    auto clip = std::make_shared<const clip_audio::DecodedClip>(std::move(decoded->value()));
    auto denied = state->denied;
    auto scan = [denied, clip, flag] {
        return local_fingerprint::fingerprint_and_match(*denied, clip->path.string(), flag);
    };
    auto report = co_await run_on_pool(state->io, std::move(scan));
    if (!report) co_return Error::coded("music_local_scan_unavailable");
    if (!report->ok()) co_return report->error();
    co_return PreparedClip{reference.token, std::move(clip), std::move(report->value())};
}

// Matches the clip already decoded against the deny list as it is now, without a new decode and
// without taking a permit. The old report is replaced only after a successful scan.
boost::asio::awaitable<Status> rescan_clip(std::shared_ptr<MusicPreparationState> state,
                                           std::shared_ptr<PreparedClip> held) {
    PreparedClip& prepared = *held;
    CancelFlag flag = state->new_cancel_flag();
    RaiseOnExit raise{flag};
    auto denied = state->denied;
    auto clip = prepared.clip;
    auto scan = [denied, clip, flag] {
        return local_fingerprint::fingerprint_and_match(*denied, clip->path.string(), flag);
    };
    auto report = co_await run_on_pool(state->io, std::move(scan));
    if (!report) co_return Error::coded("music_local_scan_unavailable");
    if (!report->ok()) co_return report->error();
    prepared.report = std::move(report->value());
    co_return ok_status();
}

// ---- Background capture --------------------------------------------------------

namespace {

constexpr auto kCaptureFlagCheck = 50ms;

// Runs the preparation as a task of its own and passes on its result. If nobody takes the result,
// destroying it revokes the registration it carries.
boost::asio::awaitable<void> deliver_preparation(boost::asio::awaitable<Result<JobAudio>> op,
                                                 async::Sender<Result<JobAudio>> out) {
    Result<JobAudio> value = co_await std::move(op);
    (void)out.try_send(std::move(value));
}

// The capture's preparation, given up within 50 ms of the capture's flag
// rising: it holds the preparation permit, and a job's preparation (which
// raised the flag) must not wait behind it through an engine install or a
// resolver run. Dropping the preparation raises its own flag, which stops
// the resolver it may have started.
boost::asio::awaitable<Result<JobAudio>> prepare_for_capture(std::shared_ptr<MusicPreparationState> state,
                                                             std::string video_id, CancelFlag capture) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Room for one result is enough, as the task sends just one, and sending then needs no wait.
    auto [tx, rx] = async::make_channel<Result<JobAudio>>(1);
    auto preparing = prepare_clip(state, std::move(video_id), std::nullopt);
    auto body = deliver_preparation(std::move(preparing), tx);
    async::TaskHandle task = async::spawn(state->io.executor(), std::move(body));
    // Aborts the task on every way out of this coroutine, an exception or its own cancellation
    // included, so that the preparation cannot keep the permit with nobody waiting.
    struct Abort {
        async::TaskHandle& task;
        ~Abort() { task.abort(); }
    } abort{task};
    for (;;) {
        if (cancelled(capture)) co_return Error::coded("music_cancelled");
        // Whichever comes first: index 0 is the delivered result, index 1 the end of the pause. A
        // flag raised 10 ms into a pause is seen about 40 ms later.
        auto next = co_await (rx.receive() || async::sleep_for(kCaptureFlagCheck));
        if (next.index() == 0) {
            auto value = std::get<0>(std::move(next));
            if (!value) co_return Error::coded("music_cancelled");
            co_return std::move(*value);
        }
    }
}

// Prepares, decodes and learns one refused clip. `code` keeps the first failure and skips the
// steps after it; still empty at the end, it means success. The parameters are taken by value
// because the spawned coroutine outlives the call that started it.
boost::asio::awaitable<void> run_local_scan(std::shared_ptr<MusicPreparationState> state, std::string video_id,
                                            ClipWindow window, bool risk, async::AsyncMutex::Guard permit,
                                            CancelFlag flag) {
    std::optional<std::string> code;
    {
        // What is prepared lives in this inner block, so its registration is already revoked when
        // the outcome is recorded and the permit released.
        auto preparing = prepare_for_capture(state, video_id, flag);
        auto prepared = co_await std::move(preparing);
        // Tested before the preparation's own result, so a stopped capture is recorded as
        // cancelled whatever that result was.
        if (cancelled(flag)) code = "music_cancelled";
        else if (!prepared.ok()) code = prepared.error().code();
        if (!code) {
            auto registry = state->registry;
            const AudioReference reference = prepared->reference();
            const auto folder = state->engine->directory();
            const auto exe = state->executable;
            auto decode = [registry, reference, flag, window, folder, exe] {
                return clip_audio::decode_clip_audio(*registry, reference, flag, window, folder, exe);
            };
            auto decoded = co_await run_on_pool(state->io, std::move(decode));
            if (!decoded) code = "music_clip_decode_failed";
            else if (!decoded->ok()) code = decoded->error().code();
            if (!code) {
                auto clip = std::make_shared<const clip_audio::DecodedClip>(std::move(decoded->value()));
                local_fingerprint::BlockedReference provenance;
                provenance.reason = risk ? "description_credits" : "music_credits";
                provenance.video_id = video_id;
                // Whole seconds that enclose the window: the start is rounded down and the end up.
                // A window of 1,500 to 31,200 ms is stored as 1 to 32.
                provenance.clip_start_seconds = static_cast<std::uint32_t>(window.start_ms / 1000);
                provenance.clip_end_seconds = static_cast<std::uint32_t>((window.end_ms + 999) / 1000);
                auto denied = state->denied;
                auto learn = [denied, clip, provenance, flag] {
                    return local_fingerprint::learn_reference(*denied, clip->path.string(), provenance, flag);
                };
                auto learned = co_await run_on_pool(state->io, std::move(learn));
                if (!learned) code = "music_local_scan_unavailable";
                else if (!learned->ok()) code = learned->error().code();
                // Every window too plain (or too short) to fingerprint: nothing
                // was added, which the journal must not call a success.
                else if (!learned->value().learned) code = "music_acoustic_low_information";
            }
        }
    }
    diagnostics::record_job_event(*state->audio_journal, video_id, "local_reference_learning",
                                  nlohmann::json{{"videoId", video_id},
                                                 {"ok", !code},
                                                 {"code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}});
    // Raised before the permit goes, so that anything still watching this flag is told to stop
    // before the next holder starts.
    flag->store(true);
    permit.release();
}

}  // namespace

void register_deny_capture_task(const std::shared_ptr<MusicPreparationState>& state) {
    if (!state->registry) return;
    // The state owns the registry and the registry keeps this task; a strong pointer here would
    // close a cycle and neither would be freed.
    std::weak_ptr<MusicPreparationState> weak = state;
    state->registry->set_deny_capture_task([weak](DenyCapture job) {
        auto held = weak.lock();
        if (!held) return;  // dropping the job gives the permit back
        // The permit and the cancel flag move into the coroutine, so the permit lasts as long as
        // the capture and not just this call.
        async::spawn(held->io.executor(), run_local_scan(held, std::move(job.video_id), job.window, job.risk_detected,
                                                         std::move(job.permit), std::move(job.cancel)));
    });
}

}  // namespace korvanel::donation_music::audio
