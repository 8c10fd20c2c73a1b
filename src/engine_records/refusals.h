// The sentences a donation's seconds are refused with when they do not fit
// the timer. The calculation uses these constants, under the code
// "seconds_overflow" by which the page words them.
#pragma once

#include <string_view>

#include "core/document_table.h"

namespace korvanel::runtime::seconds_refusals {

inline constexpr std::string_view kCalculatedOutOfRange = "calculated seconds out of range";
inline constexpr std::string_view kBonusOverflow = "bonus seconds overflow";
// An amount whose seconds, or whose source's total, pass what the timer and
// the ledger count: refused in these words on every road money comes in by.
inline constexpr document::Refusal kAmountTooLarge{"amount_too_large", "Số tiền quá lớn, timer không tính được."};

}  // namespace korvanel::runtime::seconds_refusals
