// Strict readers of the media server's response headers: a header that
// repeats or carries bytes outside visible ASCII and TAB is refused, and a
// length is plain decimal digits only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace korvanel::donation_music::audio::clip_transport {

inline constexpr std::string_view kSourceUnavailable = "music_recognition_source_unavailable";

// Header names lower-cased, in arrival order, repeats kept (the net kit's
// HeaderList).
using Headers = std::span<const std::pair<std::string, std::string>>;

Result<std::optional<std::string>> read_header_text(Headers headers, std::string_view name);
Result<std::uint64_t> parse_length_header(std::string_view text);

}  // namespace korvanel::donation_music::audio::clip_transport
