// The credentials this program holds: connector tokens, keys and the
// addresses that carry them, the webhook secret, the YouTube sign-in tokens,
// the avatar programs' token and pairing key, the settings key, the
// administrator and control tokens. Each owner hands its values here when it
// reads, makes or saves them; every text that leaves the program's control
// (log lines, connector statuses, the crash marker, support reports and
// their diagnostics) has them replaced by "[redacted]", whichever member or
// message carries them. A rule on member names alone misses a token echoed
// inside an outside service's error text.
//
//   known_secrets::remember({settings.streamlabs_alert_box_url, *token});
//   std::string safe = known_secrets::scrub(error_text);
//
// A value stays known for the rest of the process (an old token may still sit
// in a retained history after the streamer replaced it).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::known_secrets {

// Shorter values are not kept: they are not credentials, and replacing them
// everywhere would eat ordinary words and numbers.
inline constexpr std::size_t kMinBytes = 8;
inline constexpr std::size_t kMaxBytes = 4'096;
// Most values kept; later ones are dropped (a bound, never reached in use).
inline constexpr std::size_t kMaxValues = 512;
inline constexpr std::string_view kMarker = "[redacted]";

// Adds each value (trimmed of ASCII blanks) of kMinBytes to kMaxBytes.
void remember(std::initializer_list<std::string_view> values);
void remember(const std::vector<std::string>& values);
// For a credential that is replaced all the time (a short-lived access
// token): the values of `slot` replace the slot's earlier ones, so the set
// does not grow with every refresh.
void remember_in_slot(std::string_view slot, std::initializer_list<std::string_view> values);

// The values now known, longest first (so that a value inside a longer one
// does not break the longer one's replacement). Never null.
std::shared_ptr<const std::vector<std::string>> current();

// `text` with every occurrence of a known value replaced by kMarker.
std::string scrub(std::string_view text);

// Tests only: forgets every value.
void forget_all_for_tests();

}  // namespace korvanel::known_secrets
