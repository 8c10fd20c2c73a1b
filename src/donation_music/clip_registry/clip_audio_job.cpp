/*
 * Leases a registered source, builds the request for a clip window and runs the decode worker on
 * it, either blocking or as a coroutine that hands the same function to another executor. The
 * cancel flag joins the two sides: the caller, a cancelled await or a dropped coroutine raises it,
 * and the launch watches it. The lease is held for the whole launch, and certain failures drop the
 * cached resolution before the answer returns.
 */
#include "donation_music/clip_registry/clip_audio_job.h"

#include <exception>
#include <optional>
#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "donation_music/clip_audio/launcher.h"
#include "donation_music/clip_audio/protocol.h"

namespace korvanel::donation_music::clip_audio {
namespace {

namespace asio = boost::asio;

Error job_fail(std::string_view code, std::string_view what) { return Error(std::string(code), std::string(what)); }

// Raises the flag when it goes while still armed: the coroutine that awaited
// the launch was torn down before the answer.
class CancelOnDrop {
public:
    explicit CancelOnDrop(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    // A copy would raise the flag at its own end, even after the original was disarmed.
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    ~CancelOnDrop() {
        if (flag_) flag_->store(true, std::memory_order_release);
    }
    // Lets go of this object's share and leaves the flag's value as it is.
    void disarm() { flag_.reset(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

using Answer = Result<DecodedClip>;

// Runs `job` on `blocking` and resumes the awaiting coroutine on its own
// executor. A cancellation of the awaiting operation only raises the flag:
// the launch sees it within one poll, stops the worker, and its answer is
// still awaited, so no worker or clip file outlives the wait.
template <class Job>
asio::awaitable<Answer> await_launch(asio::any_io_executor blocking, std::shared_ptr<std::atomic<bool>> cancel,
                                     Job job) {
    // Captures nothing: g++ 12 destroys a capturing initiation twice when it
    // is built for a co_await.
    auto initiate = [](auto handler, asio::any_io_executor pool, std::shared_ptr<std::atomic<bool>> flag, Job work) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // An await without a cancellation signal has no connected slot to assign to.
        if (slot.is_connected()) {
            // The kind of cancellation makes no difference. The handler holds its own share of the
            // flag, so the flag lives as long as the handler is installed.
            slot.assign([flag](asio::cancellation_type) { flag->store(true, std::memory_order_release); });
        }
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
            std::optional<Answer> answer;
            // An exception must not leave the pool's task: the handler would go uncalled and the
            // coroutine would not resume with an answer. It is turned into an ordinary failure
            // instead.
            try {
                answer.emplace(work());
            } catch (...) {
                answer.emplace(job_fail("music_clip_decode_failed", "the clip audio job ended abnormally"));
            }
            // Read before the post below moves the handler away.
            auto caller = asio::get_associated_executor(handler);
            asio::post(caller, [handler = std::move(handler), answer = std::move(answer)]() mutable {
                // Cleared where cancellations are emitted, before the handler
                // runs and the slot serves the coroutine's next wait.
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(std::move(answer));
            });
        });
    };
    // The completion signature carries no error code, so a cancelled launch comes back as a failed
    // Answer and not as an exception. The optional is filled on both paths of the job.
    auto answer = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Answer>)>(
        initiate, asio::use_awaitable, std::move(blocking), std::move(cancel), std::move(job));
    co_return std::move(*answer);
}

}  // namespace

// Compares whole codes in their clip form. A cancellation, "music_output_busy" or
// "music_clip_source_too_large", for instance, leaves the cached resolution in place.
bool drops_cached_resolution(std::string_view code) {
    static constexpr std::string_view kCodes[] = {
        "music_audio_expired",          "music_clip_incomplete",
        "music_clip_decode_failed",     "music_clip_source_timeout",
        "music_clip_source_forbidden",  "music_clip_source_not_found",
        "music_clip_source_unavailable", "music_clip_source_http_failed",
        "music_clip_source_mime_invalid", "music_clip_source_range_invalid",
        "music_clip_source_range_rejected", "music_clip_source_length_invalid",
        "music_clip_source_encoding_invalid", "music_clip_source_validator_changed"};
    for (std::string_view c : kCodes) {
        if (code == c) return true;
    }
    return false;
}

Result<DecodedClip> decode_clip_audio(audio::MusicAudioState& state, const audio::AudioReference& reference,
                                      std::shared_ptr<std::atomic<bool>> cancel, const ClipWindow& window,
                                      const std::filesystem::path& engine_directory,
                                      const std::filesystem::path& executable) {
    // Looked at before the lease, so a job cancelled early takes no lease and makes no folder.
    if (cancel && cancel->load()) return job_fail("music_cancelled", "cancelled");
    KV_TRY(auto leased, audio::lease_audio_entry(reference));
    // Both names refer into `leased`, which keeps the lease until this function returns, after the
    // worker has ended.
    auto& [source, lease] = leased;

    DecodeRequest request;
    request.video_id = source.video_id;
    request.source_url = source.audio_url;
    request.duration_ms = source.duration_ms;
    request.start_ms = window.start_ms;
    request.end_ms = window.end_ms;
    // The schema keeps its default of 2, which validate_request demands. Checking here refuses a
    // bad window or URL before a process is started.
    if (!validate_request(request).ok()) return job_fail(kClipInvalid, "the clip request is out of range");
    const std::string text = write_decode_request(request);
    // Measured on the finished JSON, since keys and escapes add to the URL's own length;
    // read_decode_request applies the same limit.
    if (text.size() > kMaxRequestBytes) return job_fail(kClipInvalid, "the clip request is too long");

    const auto clips = engine_directory / "clips";
    std::error_code ec;
    // A folder that already exists is not an error.
    std::filesystem::create_directories(clips, ec);
    if (ec) return job_fail("music_clip_output_failed", "the clips folder cannot be made");

    WorkerLaunch launch;
    launch.executable = executable;
    launch.request = text;
    launch.window = window;
    launch.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    // Lets the launch learn that the entry was revoked while the worker runs.
    launch.revoked = lease.entry()->revoked_flag();
    launch.clips_folder = clips;
    auto clip = launch_decode_worker(launch);
    // A failed lease has returned long before this, so an expired token does not evict anything;
    // just the launch's own failures count.
    if (!clip.ok() && drops_cached_resolution(clip.error().code())) state.evict_resolution(source);
    return clip;
}

asio::awaitable<Result<DecodedClip>> decode_clip_audio(asio::any_io_executor blocking,
                                                       std::shared_ptr<audio::MusicAudioState> state,
                                                       audio::AudioReference reference,
                                                       std::shared_ptr<std::atomic<bool>> cancel, ClipWindow window,
                                                       std::filesystem::path engine_directory,
                                                       std::filesystem::path executable) {
    if (!state) co_return job_fail("music_audio_expired", "the music audio state is gone");
    // The guard and the cancellation slot both need a flag, even when the caller brought none.
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    CancelOnDrop guard(cancel);
    // The job owns or shares all it uses, because it may still be running on the pool after this
    // coroutine's frame is gone.
    auto job = [state, reference = std::move(reference), cancel, window, engine_directory = std::move(engine_directory),
                executable = std::move(executable)] {
        return decode_clip_audio(*state, reference, cancel, window, engine_directory, executable);
    };
    auto launching = await_launch(std::move(blocking), cancel, std::move(job));
    auto answer = co_await std::move(launching);
    // Without this a normal finish would raise the caller's flag, and anything else watching it
    // would stop. An exception from the await leaves the guard armed.
    guard.disarm();
    co_return answer;
}

}  // namespace korvanel::donation_music::clip_audio
