// The sentences the speech worker's reports and the voice installer's
// records are refused with when a number does not fit. The readers use these
// constants (after the field's path) and the front end's translations are
// generated from the list, so a sentence lives once.
#pragma once

#include <string_view>

#include "core/document_table.h"

namespace korvanel::tts::refusals {

inline constexpr std::string_view kExitCodeRange = "exit code out of range";
inline constexpr std::string_view kOsErrorRange = "OS error out of range";
inline constexpr std::string_view kSchemaVersionRange = "schema version out of range";
inline constexpr std::string_view kSampleRateRange = "sampleRate out of range";

inline constexpr document::Refusal kOverflow[] = {
    {"exitCodeRange", kExitCodeRange},
    {"osErrorRange", kOsErrorRange},
    {"schemaVersionRange", kSchemaVersionRange},
    {"sampleRateRange", kSampleRateRange},
};

}  // namespace korvanel::tts::refusals
