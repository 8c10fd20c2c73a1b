// The sentences a donation's seconds are refused with when they do not fit
// the timer. The calculation uses these constants and the front end's
// translations are generated from the list, so a sentence lives once.
#pragma once

#include <string_view>

#include "core/document_table.h"

namespace korvanel::runtime::seconds_refusals {

inline constexpr std::string_view kCalculatedOutOfRange = "calculated seconds out of range";
inline constexpr std::string_view kBonusOverflow = "bonus seconds overflow";

inline constexpr document::Refusal kOverflow[] = {
    {"secondsOutOfRange", kCalculatedOutOfRange},
    {"bonusSecondsOverflow", kBonusOverflow},
};

}  // namespace korvanel::runtime::seconds_refusals
