// The rule sets of the redaction as the benchmark runs them, with the JIT
// chosen per call. Internal to the redaction and its benchmark.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::redaction::engine {

struct RuleSet;
const RuleSet& log_rules();
const RuleSet& diagnostic_rules();
std::size_t rule_count_for_tests(const RuleSet& set);
// One rule of the set over `text` (already cut to its limit).
std::string apply_rule(const RuleSet& set, std::size_t index, std::string_view text, bool use_jit);
std::string apply_all(const RuleSet& set, std::string text, bool use_jit);
// The value of the log field error_code="..." of a line, when it has one.
std::optional<std::string> error_code_of(std::string_view line);

}  // namespace korvanel::redaction::engine
