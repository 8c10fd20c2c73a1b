#include <boost/asio/post.hpp>

#include "core/async/clock.h"
#include "core/async/io_runtime.h"
#include "core/async/mutex.h"
#include "donation_music/preparation/music_preparation.h"
#include "donation_music/transport/music_transport.h"
#include "platform/process.h"
#include "alert_runtime/alert_runtime.h"
#include "music_runtime/music_hotkey.h"
#include "music_runtime/music_job.h"
#include "music_runtime/music_state.h"
#include "donation_music/clip_registry/clip_registry.h"
#include "core/log.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/engine/engine.h"
#include "donation_music/local_fingerprint/store.h"
#include "runtime/app_runtime.h"
#include "music_runtime/register.h"

namespace korvanel::runtime::music {

namespace {

class MusicFeature final : public Feature {
public:
    explicit MusicFeature(std::shared_ptr<MusicState> state) : state_(std::move(state)) {}

    Status start(AppRuntime& rt) override {
        MusicState& music = *state_;
        const auto& data_root = rt.config.data_root;
        donation_music::diagnostics::BlockingPost post;
        if (rt.io != nullptr) {
            async::IoRuntime* io = rt.io;
            post = [io](std::function<void()> job) { boost::asio::post(io->blocking_executor(), std::move(job)); };
        }
        music.journal = donation_music::diagnostics::load_journal(data_root, std::move(post));
        music.transport = donation_music::transport::new_transport_state(music.journal);
        music.settings_lock = std::make_shared<async::AsyncMutex>();
        music.engine = donation_music::engine::engine_directory(data_root);
        // An install interrupted by the end of a process leaves its staging
        // folder; no install runs yet, so every one found is stale.
        donation_music::engine::remove_stale_staging(*music.engine);
        music.audio = std::make_shared<donation_music::audio::MusicAudioState>();
        music.denied_recordings = donation_music::local_fingerprint::load_denied_recordings(data_root);
        const auto denied = donation_music::local_fingerprint::store_snapshot(*music.denied_recordings);
        if (denied.load_status != donation_music::local_fingerprint::kLoadMissing &&
            denied.load_status != donation_music::local_fingerprint::kLoadLoaded) {
            log::warn("music", "denied recordings unusable until the file is mended or removed",
                      {{"loadStatus", denied.load_status}});
        }
        if (rt.io != nullptr) {
            // The clip decode worker is this program started in its worker mode.
            auto exe = platform::executable_path();
            // On the program's clock, which a test of the whole program may
            // move ahead to age a resolution past its 30 s or to outlast the
            // engine install's 390 s wait.
            music.preparation = std::make_shared<donation_music::audio::MusicPreparationState>(
                *rt.io, music.engine, music.audio, music.denied_recordings, nullptr,
                exe.ok() ? *exe : std::filesystem::path("/proc/self/exe"), async::program_clock());
            donation_music::audio::register_deny_capture_task(music.preparation);
        }
        if (auto* alerts = alerts::alert_runtime(rt)) {
            alerts::set_music_transport(*alerts, music.transport);
            alerts::set_music_job_runner(*alerts, &run_music_job);
        }
        return ok_status();
    }

    void stop(AppRuntime& rt) override {
        const MusicState& music = *state_;
        if (music.engine) music.engine->stop();
        // The hotkey first, so that no skip arrives at a closing transport;
        // then every pending stage ends and every page is told to stop; then
        // every token expires and every running clip launch stops.
        stop_music_hotkey(rt);
        if (music.transport) music.transport->stop_playback(true);
        if (music.audio) donation_music::audio::cancel_all_audio(*music.audio);
        if (music.preparation) music.preparation->stop_background_capture();
    }

    std::shared_ptr<MusicState> state() const { return state_; }

private:
    // Never absent; its members are filled by start.
    std::shared_ptr<MusicState> state_;
};

}  // namespace

std::shared_ptr<MusicState> music_of(const AppRuntime& rt) {
    const auto feature = rt.features->find<MusicFeature>();
    return feature ? feature->state() : nullptr;
}

std::shared_ptr<Feature> feature_over(std::shared_ptr<MusicState> state) {
    return std::make_shared<MusicFeature>(std::move(state));
}

std::shared_ptr<Feature> make_feature() { return feature_over(std::make_shared<MusicState>()); }

void register_feature() {
    runtime::register_feature([] { return make_feature(); });
}

}  // namespace korvanel::runtime::music
