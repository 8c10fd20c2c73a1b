// The donation music's state in a running program, kept by the music
// feature in the runtime's links: the routes, the socket and the music
// runtime's own hooks find it through music_of.
#pragma once

#include <memory>

#include "donation_music/hotkey.h"

namespace korvanel::async {
class AsyncMutex;
}
namespace korvanel::donation_music::engine {
class MusicEngine;
}
namespace korvanel::donation_music::diagnostics {
class MusicJobJournal;
}
namespace korvanel::donation_music::audio {
class MusicAudioState;
class MusicPreparationState;
}
namespace korvanel::donation_music::local_fingerprint {
struct LocalFingerprintStore;
}
namespace korvanel::donation_music::transport {
class MusicTransport;
}
namespace korvanel::runtime {
class AppRuntime;
class Feature;
}

namespace korvanel::runtime::music {

// Every member but the hotkey is set once by the feature's start, before
// the routes are served, and never reassigned.
struct MusicState {
    // The job journal (with its audit file) and the engine.
    std::shared_ptr<donation_music::diagnostics::MusicJobJournal> journal;
    std::shared_ptr<donation_music::engine::MusicEngine> engine;
    // The clip audio registry behind /api/music/audio/{token}.
    std::shared_ptr<donation_music::audio::MusicAudioState> audio;
    // The denied recordings, read once at start-up; a damaged file leaves
    // the store empty with its status saying so.
    std::shared_ptr<donation_music::local_fingerprint::LocalFingerprintStore> denied_recordings;
    // The music overlay pages and their staged items, with the job journal
    // (closed at the feature's stop).
    std::shared_ptr<donation_music::transport::MusicTransport> transport;
    // Orders the music settings save, a job's reading of the settings and
    // the hotkey capture.
    std::shared_ptr<async::AsyncMutex> settings_lock;
    // The skip hotkey's thread handle and the state the dashboard reads: made
    // with the state ("disabled", no thread) so a route never finds it absent.
    std::shared_ptr<donation_music::hotkey::HotkeyHandle> hotkey = donation_music::hotkey::new_hotkey_state();
    // The permits, cancel flags and resolutions of the audio preparation
    // (only in a runtime with an io runtime).
    std::shared_ptr<donation_music::audio::MusicPreparationState> preparation;
};

// The state kept by this runtime's music feature: none without the feature.
std::shared_ptr<MusicState> music_of(const AppRuntime& rt);

}  // namespace korvanel::runtime::music
