// The sentences the core readers refuse with: the decimal reader's, which
// the streamer meets when a typed amount does not read, and the numbers
// beyond what a reader holds. Each is refused under its own code, by which
// the page words it.
#pragma once

#include <string_view>

#include "core/document_table.h"

namespace korvanel::core_refusals {

// Followed by why the text does not read ("empty", "unknown character", ...).
inline constexpr std::string_view kDecimalInvalidPrefix = "Invalid decimal: ";
inline constexpr std::string_view kDecimalOutOfRange = "decimal value out of range";
inline constexpr std::string_view kJsonNumberOutOfRange = "number out of range";
inline constexpr std::string_view kTimestampOutOfRange = "RFC 3339 timestamp out of range";
// An amount of money longer than the decimal type holds (29 nines, 1e30): no
// road can count it, so each refuses it in the same words.
inline constexpr document::Refusal kAmountTooManyDigits{"amount_too_many_digits", "Số tiền có quá nhiều chữ số."};

}  // namespace korvanel::core_refusals
