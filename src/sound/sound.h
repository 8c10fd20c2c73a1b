// Sounds read whole by the program's own decoder: a WAV (PCM) or an MP3
// decoded from its first byte to its last, within a length, keeping nothing.
// The browser that plays an alert's sound decodes it the same way, so a file
// that fails here would fail or break off there. Shared by the media
// libraries' uploads, folder scans and configuration packages.
//
// Blocking (a decode takes milliseconds to a few tenths of a second): callers
// run it off the request and io threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace korvanel::sound {

enum class Container { wav, mp3 };

// Codes of the check, beside kDecoderUnavailable (sound/ffmpeg.h) when the
// decoder itself cannot be loaded.
inline constexpr std::string_view kDecodeFailed = "sound_decode_failed";
inline constexpr std::string_view kTooLong = "sound_too_long";

// The decoded length in milliseconds (at least one sample). Fails with
// kDecodeFailed when the container or any packet does not decode (a file cut
// short, damaged data, a codec a browser does not play), and with kTooLong as
// soon as more than `max_ms` have decoded, so a long file costs no more than
// the limit.
Result<std::uint64_t> decoded_length_ms(std::string_view bytes, Container container, std::uint64_t max_ms);

}  // namespace korvanel::sound
