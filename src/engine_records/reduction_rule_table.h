// The reduction rule document's table: its six keys in the order they are
// written, with the bounds the store checks, and the sentence the route
// answers any refusal with. The reader, the writer and the store's check walk
// it, and the reduction rule editor's copy is generated from it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/document_table.h"
#include "engine_records/timer_rules.h"

namespace korvanel::runtime::tables {

using document::Field;
using document::Kind;

inline constexpr std::string_view kReductionInvalid = "invalid_reduction_rule";
inline constexpr std::string_view kReductionMessage = "invalid reduction rule";
// What the streamer reads for any refusal of a save.
inline constexpr std::string_view kReductionRefused = "Rule giảm giờ không hợp lệ.";
inline constexpr std::array<std::string_view, 1> kReductionOrder = {kReductionInvalid};

// Every key may be missing. The rate's VND text is checked by the decimal
// reader, the pattern once trimmed.
using R = ReductionRuleConfig;
inline constexpr std::array<Field<R>, 6> kReductionRule = {{
    {.key = "enabled", .kind = Kind::boolean, .member = &R::enabled},
    {.key = "sameAsTimerRule", .kind = Kind::boolean, .member = &R::same_as_timer_rule},
    {.key = "vndPerUnit", .kind = Kind::text, .member = &R::vnd_per_unit},
    {.key = "secondsPerUnit", .kind = Kind::integer, .member = &R::seconds_per_unit, .code = kReductionInvalid,
     .message = kReductionMessage, .min = 0, .max = static_cast<double>(std::numeric_limits<std::int64_t>::max())},
    {.key = "pattern", .kind = Kind::text, .member = &R::pattern, .code = kReductionInvalid,
     .message = kReductionMessage, .min = 1, .max = 128, .trimmed = true, .no_control = true},
    {.key = "caseSensitive", .kind = Kind::boolean, .member = &R::case_sensitive},
}};

}  // namespace korvanel::runtime::tables
