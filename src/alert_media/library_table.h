// The media library's bounds: the largest picture and sound files (bytes,
// inclusive; an empty file is refused), the longest sound, and a media name's
// length. The folder scan and the upload and rename routes check them, and
// the front end's copy is generated from this header, so a bound lives once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvanel::alert_media {

inline constexpr std::uint64_t kImageSizeLimit = 20'971'520;
inline constexpr std::uint64_t kAudioSizeLimit = 8'388'608;
inline constexpr std::uint64_t kAudioDurationLimitMs = 10'000;
// A media name without its leading and trailing white space, in code points.
inline constexpr std::size_t kNameMinChars = 1;
inline constexpr std::size_t kNameMaxChars = 80;

}  // namespace korvanel::alert_media
