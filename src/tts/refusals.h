// The sentences the speech worker's reports and the voice installer's
// records are refused with when a number does not fit. The readers use these
// constants (after the field's path), under the code "json_out_of_range" by
// which the page words them.
#pragma once

#include <string_view>

namespace korvanel::tts::refusals {

inline constexpr std::string_view kExitCodeRange = "exit code out of range";
inline constexpr std::string_view kOsErrorRange = "OS error out of range";
inline constexpr std::string_view kSchemaVersionRange = "schema version out of range";
inline constexpr std::string_view kSampleRateRange = "sampleRate out of range";

}  // namespace korvanel::tts::refusals
