// Small, secret-free copies of live JSON values for diagnostics documents:
// every string redacted and cut, secret-named, contact and location members
// replaced, JSON hidden in strings parsed, and every cut marked, all under a
// byte budget per section.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "redaction/redaction.h"

namespace korvanel::redaction {

// The context of one bounded copy: the document's secret values (shared by
// all its sections), an estimate of the bytes still allowed and whether
// anything was cut.
struct RedactionBudget {
    const SensitiveValues* values = nullptr;
    std::size_t remaining = 0;
    bool truncated = false;
};

// The bounded, redacted copy of `value`; callers pass depth 0. Never fails.
nlohmann::json redact_json(const nlohmann::json& value, RedactionBudget& budget, std::size_t depth = 0);
// One text: secret values replaced, the diagnostics rules applied, cut to a
// sixth of what is left (at most 8,192 bytes). Never fails.
nlohmann::json redact_string(std::string_view text, RedactionBudget& budget);

// "https://www.youtube.com/watch?v=" followed by an 11-character video id.
inline constexpr std::string_view kCanonicalWatchPrefix = "https://www.youtube.com/watch?v=";
bool is_canonical_youtube_url(const nlohmann::json& value);
bool has_canonical_youtube_link(const nlohmann::json& value);

// A fresh set collected from one value (node budget 32,768).
SensitiveValues sensitive_values_of(const nlohmann::json& value);

}  // namespace korvanel::redaction
