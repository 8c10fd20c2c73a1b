// Redaction of free text (error texts of outside services, log fields) before
// it reaches a log line, a stored status or a dashboard socket: connector
// errors often quote the URL they failed on, and those URLs carry widget
// tokens.
#pragma once

#include <string>
#include <string_view>

namespace korvanel {

// Replaces URLs (any "scheme://..." up to white space) by "[url]", e-mail
// addresses by "[email]", user profile paths ("C:\Users\name\...",
// "/home/name/...", "/Users/name/...") by "[local-path]" and runs of 24 or
// more token characters (letters, digits, "-", "_") that hold a digit or mix
// letter cases by "[secret]" (lower-case error codes stay). Texts
// longer than 2000 code points are cut first. Never fails.
std::string redact(std::string_view text);

}  // namespace korvanel
