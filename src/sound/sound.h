// Sounds read whole by the program's own decoder: a WAV (PCM) or an MP3
// decoded from its first byte to its last, within a length, keeping nothing.
// The browser that plays an alert's sound decodes it the same way, so a file
// that fails here would fail or break off there. Shared by the media
// libraries' uploads, folder scans and configuration packages.
//
// Blocking (a decode takes milliseconds to a few tenths of a second, a
// worker's start a few tens more): callers run it off the request and io
// threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace korvanel::sound {

enum class Container { wav, mp3 };

// Codes of the check, beside kDecoderUnavailable (sound/ffmpeg.h) when the
// decoder itself cannot be loaded.
inline constexpr std::string_view kDecodeFailed = "sound_decode_failed";
inline constexpr std::string_view kTooLong = "sound_too_long";
// The worker could not give an answer (it could not start, or ran out of
// time or memory): nothing is known of the sound.
inline constexpr std::string_view kCheckFailed = "sound_check_failed";

// The decoded length in milliseconds (at least one sample), decoded in this
// process. Fails with kDecodeFailed when the container or any packet does not
// decode (a file cut short, damaged data, a codec a browser does not play),
// and with kTooLong as soon as more than `max_ms` have decoded, so a long
// file costs no more than the limit.
Result<std::uint64_t> decoded_length_ms(std::string_view bytes, Container container, std::uint64_t max_ms);

// The sound check's worker: the program itself started with this switch
// alone. It reads "wav <max_ms>\n" or "mp3 <max_ms>\n" and then the sound's
// bytes on standard input, decodes them with decoded_length_ms and writes
// "ok <ms>\n" or the failure's code and a line feed on standard output.
inline constexpr std::string_view kWorkerSwitch = "--media-sound-check-worker";
int run_check_worker();
// Named once by the program's start-up (its own executable): from then on
// every check runs in a confined worker, so FFmpeg, with the libraries it
// brings, never enters the program's own process, and a decoder fault on a
// hostile file ends only the worker. Unnamed (the tests of this kit, the
// worker itself) or named empty, a check decodes in the calling process.
void use_check_worker(std::filesystem::path program);
// decoded_length_ms, in the worker when one is named (then also kCheckFailed).
Result<std::uint64_t> check_sound(std::string_view bytes, Container container, std::uint64_t max_ms);

}  // namespace korvanel::sound
