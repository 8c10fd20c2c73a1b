// Row ids, random bytes and the binary-to-text codings. Byte strings are held
// in std::string (binary-safe), the type OpenSSL, SQLite blobs and Beast bodies
// meet most easily.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel {

// Bytes from the operating system's secure random source; fails with
// "random_unavailable" (never silently weaker randomness).
Result<std::string> random_bytes(std::size_t count);

// A random version-4 UUID, lower-case hyphenated
// ("3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c"). Aborts the process if the system
// random source fails, since an id that might repeat is worse than stopping.
std::string new_uuid_v4();

// The canonical text of a UUID: 8-4-4-4-12 lower-case hexadecimal digits
// with hyphens, the form new_uuid_v4 writes and stored ids keep.
bool is_canonical_uuid(std::string_view text);
// The same 8-4-4-4-12 form with digits of either letter case.
bool is_hyphenated_uuid(std::string_view text);
// Every text form a UUID is read from: 32 hex digits, the hyphenated form,
// that form in braces, or the RFC 4122 URN ("urn:uuid:" and the hyphenated
// form, the prefix in either letter case as URNs are); digits of either case.
bool is_uuid_text(std::string_view text);

// A YouTube video id: exactly 11 characters of the URL-safe base64 alphabet
// (A-Z, a-z, 0-9, "-", "_").
bool is_youtube_video_id(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);
// Even length, digits 0-9 and a-f or A-F only; else "hex_invalid".
Result<std::string> hex_decode(std::string_view text);

// RFC 4648 base64url without padding.
std::string base64url_encode(std::string_view bytes);
// Strict: no padding, no white space, only the url-safe alphabet, no length of
// 4n+1 and zero unused trailing bits; else "base64_invalid".
Result<std::string> base64url_decode(std::string_view text);

// RFC 4648 standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict: length a multiple of 4, padding only at the end, zero unused bits;
// else "base64_invalid".
Result<std::string> base64_decode(std::string_view text);

}  // namespace korvanel
