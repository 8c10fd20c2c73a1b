// The machine's own voices. Every call into the speech platform happens on one
// thread that owns it; callers send a request and wait on a reply of their
// own, so requests are served one after another in arrival order. On top of
// the thread the finished audio is kept in the speech cache under a digest of
// the request, so a repeated sentence is never synthesised twice.
//
// The names keep "windows" (the cache label "windows-v1", the engine
// "windows" of the voices) because stored caches and alert profiles carry
// them; on Linux the platform is espeak-ng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tts/voices.h"

namespace korvanel::tts {

// The largest audio of one request: 32 MiB.
inline constexpr std::size_t max_speech_bytes = 33'554'432;

// The machine's speech synthesizer. Used only from the speech thread.
class SpeechPlatform {
public:
    virtual ~SpeechPlatform() = default;
    // Once, on the speech thread, before any other call. A failure answers
    // every later request with this error.
    virtual Status start() { return ok_status(); }
    // The installed voices in the platform's order (engine "windows").
    virtual Result<std::vector<LocalVoice>> voices() = 0;
    // WAV bytes of an SSML document, or of plain text without prosody, in the
    // voice with that id; an empty id is the platform's default voice.
    virtual Result<std::string> speak_ssml(const std::string& ssml, const std::string& voice_id) = 0;
    virtual Result<std::string> speak_text(const std::string& text, const std::string& voice_id) = 0;
};

// espeak-ng, run as a child process for each request.
std::unique_ptr<SpeechPlatform> make_system_speech_platform();

class SpeechThread {
public:
    // Starts the thread with its platform. Error "windows_tts_start_failed".
    static Result<std::shared_ptr<SpeechThread>> start(std::unique_ptr<SpeechPlatform> platform);
    ~SpeechThread();
    SpeechThread(const SpeechThread&) = delete;
    SpeechThread& operator=(const SpeechThread&) = delete;

    // WAV bytes of the sentence. Errors: "windows_tts_worker_stopped",
    // "tts_output_invalid" (empty or over 32 MiB), the platform's errors.
    Result<std::string> synthesize(std::string text, std::string voice, std::string language, int rate, int pitch);
    // Vietnamese voices first, then by display name.
    Result<std::vector<LocalVoice>> list_voices();
    // Ends the thread; requests not answered yet, and every later one, fail
    // with "windows_tts_worker_stopped".
    void stop();

    struct Impl;

private:
    explicit SpeechThread(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The process-wide thread on the system platform, started by the first
// request; a start failure is kept and answered to every later request.
Result<std::shared_ptr<SpeechThread>> windows_speech_sender();

// The cached WAV file of the sentence: "<64 hex>.wav" in the cache folder,
// synthesised on the thread only when no such file exists yet.
Result<std::filesystem::path> windows_speech_synthesize(SpeechThread& thread, const std::filesystem::path& cache_dir,
                                                        const std::string& text, const std::string& voice,
                                                        const std::string& language, int rate, int pitch);
Result<std::filesystem::path> windows_speech_synthesize(const std::filesystem::path& cache_dir, const std::string& text,
                                                        const std::string& voice, const std::string& language,
                                                        int rate, int pitch);

// "&" "<" ">" '"' "'" as entities, "&" first.
std::string escape_ssml_text(std::string_view text);
// One line: speak (version, xmlns, xml:lang) > prosody (rate, pitch as
// signed percentages) > the escaped text.
std::string windows_speech_ssml(std::string_view text, std::string_view language, int rate, int pitch);
// "<sha256 of the request>.wav"; the digest starts with the label "windows-v1".
std::string windows_speech_cache_name(std::string_view text, std::string_view voice, std::string_view language,
                                      int rate, int pitch);
// The id of the voice that speaks a request (none: the platform's default).
std::optional<std::string> choose_windows_voice(const std::vector<LocalVoice>& installed, std::string_view voice,
                                                std::string_view language);
// Stable: the voices whose language starts with "vi" first, then by display
// name byte by byte.
void sort_windows_voices(std::vector<LocalVoice>& voices);

}  // namespace korvanel::tts
