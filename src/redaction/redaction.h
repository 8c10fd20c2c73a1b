// Redaction of free text and of secret-named JSON members before anything
// leaves the program: log lines, the crash marker, support reports and the
// diagnostics documents they carry.
//
// Both first replace the credentials the program holds
// (core/known_secrets.h) by "[redacted]", wherever they stand. Then two fixed
// rule sets. The log-text rules are light (URLs, e-mail addresses,
// user profile and home paths, long token-like words); the diagnostics rules
// are stronger (private keys, vendor tokens, escaped and encoded URLs,
// credentials, secret-named assignments, local paths, web tokens, long runs).
// Both run on PCRE2 with Unicode-aware \b, \s and \S under match and depth
// limits: a rule that hits a limit replaces the rest of the text by its
// marker, so a hostile text can neither leak nor stall a report.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvanel::redaction {

// Keeps the first 2,000 characters, then replaces, in this order, URLs by
// "[url]", e-mail addresses by "[email]", "X:\Users\name..." paths and
// "/home/name..." or "/root..." paths (each with the rest of its line) by
// "[local-path]" and words of 24 or more letters, digits, "_" and "-" by
// "[secret]". Never fails.
std::string redact_log_text(std::string_view text);

}  // namespace korvanel::redaction

namespace korvanel::redaction {

// Keeps the first 65,536 characters and applies the eight diagnostics rules.
// Never fails.
std::string redact_text(std::string_view text);

// Whether a member name points to a secret (Client-Id, client_id, apiKey,
// X-Api-Key, cursor, dsn, ...). Compared on its ASCII letters and digits,
// lower-cased.
bool is_sensitive_key(std::string_view name);
// The name as is_sensitive_key compares it.
std::string normalized_key(std::string_view name);

// The secret values of a document: distinct strings of 1 to 2,048 bytes, at
// most 128, in ascending byte order.
struct SensitiveValues {
    static constexpr std::size_t kMaxValues = 128;
    std::set<std::string, std::less<>> values;
};
inline constexpr std::size_t kSecretNodeBudget = 32'768;

// Adds the strings found under secret-named members of `value` (also inside
// strings that hold JSON) to `values`, spending one node of `node_budget` a
// value visited. Callers pass depth 0 and false; several documents walked
// with the same set and budget share the limits.
void collect_sensitive_values(const nlohmann::json& value, SensitiveValues& values, std::size_t& node_budget,
                              std::size_t depth, bool under_secret);

}  // namespace korvanel::redaction
