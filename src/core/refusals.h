// The sentences the core readers refuse with: the decimal reader's, which
// the streamer meets when a typed amount does not read, and the numbers
// beyond what a reader holds. The code that refuses uses these constants and
// the front end's translations are generated from the lists, so a sentence
// lives once.
#pragma once

#include <string_view>

#include "core/document_table.h"

namespace korvanel::core_refusals {

// Followed by why the text does not read ("empty", "unknown character", ...).
inline constexpr std::string_view kDecimalInvalidPrefix = "Invalid decimal: ";
inline constexpr std::string_view kDecimalOutOfRange = "decimal value out of range";
inline constexpr std::string_view kJsonNumberOutOfRange = "number out of range";
inline constexpr std::string_view kTimestampOutOfRange = "RFC 3339 timestamp out of range";

inline constexpr document::Refusal kDecimal[] = {
    {"invalidPrefix", kDecimalInvalidPrefix},
    {"outOfRange", kDecimalOutOfRange},
};

// A number too large to hold; a reader may put the field's path before it.
inline constexpr document::Refusal kOverflow[] = {
    {"decimalOutOfRange", kDecimalOutOfRange},
    {"jsonNumberOutOfRange", kJsonNumberOutOfRange},
    {"timestampOutOfRange", kTimestampOutOfRange},
};

}  // namespace korvanel::core_refusals
