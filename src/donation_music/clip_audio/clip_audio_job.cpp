#include "donation_music/clip_audio/clip_audio_job.h"

#include <system_error>

#include "donation_music/clip_audio/launcher.h"
#include "donation_music/clip_audio/protocol.h"

namespace korvanel::donation_music::clip_audio {
namespace {

Error fail(std::string_view code, std::string_view what) { return Error(std::string(code), std::string(what)); }

}  // namespace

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
    if (cancel && cancel->load()) return fail("music_cancelled", "cancelled");
    KV_TRY(auto leased, audio::lease_audio_entry(reference));
    auto& [source, lease] = leased;

    DecodeRequest request;
    request.video_id = source.video_id;
    request.source_url = source.audio_url;
    request.duration_ms = source.duration_ms;
    request.start_ms = window.start_ms;
    request.end_ms = window.end_ms;
    if (!validate_request(request).ok()) return fail(kClipInvalid, "the clip request is out of range");
    const std::string text = write_decode_request(request);
    if (text.size() > kMaxRequestBytes) return fail(kClipInvalid, "the clip request is too long");

    const auto clips = engine_directory / "clips";
    std::error_code ec;
    std::filesystem::create_directories(clips, ec);
    if (ec) return fail("music_clip_output_failed", "the clips folder cannot be made");

    WorkerLaunch launch;
    launch.executable = executable;
    launch.request = text;
    launch.window = window;
    launch.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    launch.revoked = lease.entry()->revoked_flag();
    launch.clips_folder = clips;
    auto clip = launch_decode_worker(launch);
    if (!clip.ok() && drops_cached_resolution(clip.error().code())) state.evict_resolution(source);
    return clip;
}

}  // namespace korvanel::donation_music::clip_audio
