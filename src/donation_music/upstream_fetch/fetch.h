// One page of the upstream audio file over the network: the media host is
// resolved by the program itself and every address checked, the connection
// pinned to those addresses (and the connected peer verified), redirects
// followed by hand, and the answer's head judged before its body is taken.
// Every hop resolves, checks and connects anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "donation_music/audio/audio_host.h"
#include "donation_music/audio/range_source/range_source.h"
#include "donation_music/audio/upstream/address_policy.h"

namespace korvanel::net {
class HttpClient;
}

namespace korvanel::donation_music::audio::upstream {

inline constexpr std::chrono::seconds kResolveLimit{5};
inline constexpr std::chrono::seconds kConnectLimit{8};
inline constexpr std::chrono::seconds kRequestLimit{15};

// The checked addresses of a media host on port 443. In the test build a
// host the test seam maps resolves to its mapped address, which counts as
// checked.
Result<std::vector<IpAddress>> resolve_media_host(const std::string& host);

// Bytes first..last of the file at `url`; `known_total` once the first page
// fixed it. The range source's page fetch.
Result<range_source::SourcePage> read_source_range(const net::HttpClient& client, const AudioUrl& url,
                                                   std::uint64_t first, std::uint64_t last,
                                                   std::optional<std::uint64_t> known_total);

}  // namespace korvanel::donation_music::audio::upstream
