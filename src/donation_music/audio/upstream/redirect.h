// The one rule for following a media server's redirect by hand: a single
// clean location, joined to the current URL, that passes the audio URL
// check, was not visited before and comes before the sixth request.
#pragma once

#include <span>
#include <string_view>
#include <string>
#include <utility>

#include "core/error.h"
#include "donation_music/audio/audio_host.h"
#include "donation_music/audio/upstream/address_policy.h"

namespace korvanel::donation_music::audio::upstream {

inline constexpr int kMaxRedirectHop = 5;

// `visited` holds the href of every URL requested so far, the current one
// included. Changes nothing; the caller appends an accepted target.
Result<AudioUrl> check_redirect(const AudioUrl& current, std::span<const std::pair<std::string, std::string>> headers,
                                int hop, std::span<const std::string> visited);

}  // namespace korvanel::donation_music::audio::upstream
