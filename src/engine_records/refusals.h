// The sentences a donation's seconds are refused with when they do not fit
// the timer. The calculation uses these constants, under the code
// "seconds_overflow" by which the page words them.
#pragma once

#include <string_view>

namespace korvanel::runtime::seconds_refusals {

inline constexpr std::string_view kCalculatedOutOfRange = "calculated seconds out of range";
inline constexpr std::string_view kBonusOverflow = "bonus seconds overflow";

}  // namespace korvanel::runtime::seconds_refusals
