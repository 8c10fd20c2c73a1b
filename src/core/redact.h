// Redaction of connector statuses (error texts of outside services) before
// they reach a stored status or a dashboard socket: connector errors often
// quote the URL they failed on, and those URLs carry widget tokens. Lower-case
// error codes stay readable for the dashboard and the failure classification.
// Log lines, crash markers and support reports use redaction/redaction.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanel {

// Replaces the credentials the program holds (core/known_secrets.h) by
// "[redacted]", URLs (any "scheme://..." up to white space) by "[url]", e-mail
// addresses by "[email]", user profile paths ("C:\Users\name\...",
// "/home/name/...", "/Users/name/...") by "[local-path]" and runs of 24 or
// more token characters (letters, digits, "-", "_") that hold a digit or mix
// letter cases by "[secret]" (lower-case error codes stay). Texts
// longer than `max_code_points` are cut first. Never fails.
std::string redact(std::string_view text, std::size_t max_code_points = 2000);

}  // namespace korvanel
