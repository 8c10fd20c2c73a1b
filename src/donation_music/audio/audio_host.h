// The check every upstream audio URL passes before it is fetched or handed
// on: https on the default port, a host under the media servers' domain, no
// credentials and no fragment.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel::donation_music::audio {

inline constexpr std::string_view kMediaHostSuffix = ".googlevideo.com";
inline constexpr std::string_view kAudioUnavailable = "music_audio_unavailable";

struct AudioUrl {
    std::string href;    // the URL with scheme and host in lower case
    std::string host;    // lower case
    std::string target;  // path and query, "/" when empty
};

Result<AudioUrl> check_audio_host(std::string_view text);

}  // namespace korvanel::donation_music::audio
