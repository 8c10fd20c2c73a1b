/*
 * Converts byte strings to and from hexadecimal and base64, checks the shape of ids and makes new
 * ones from secure random bytes. Both base64 flavours share encode64 and decode64 and differ in
 * alphabet, reverse table and padding, so a change to either helper touches both. new_uuid_v4
 * draws from random_bytes through a per-thread pool and spells the result with hex_encode.
 * Decoders report bad text as an Error, while a failed random source ends the process in
 * new_uuid_v4.
 */
#include "core/ids.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/fatal.h"
#include "core/text.h"

namespace korvanel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup: 0..63 for alphabet characters, -1 otherwise.
constexpr std::array<signed char, 256> reverse_of(const char* alphabet) {
    std::array<signed char, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}
constexpr auto kReverseStd = reverse_of(kBase64Std);
constexpr auto kReverseUrl = reverse_of(kBase64Url);

// Packs three bytes into 24 bits and emits them as four 6-bit letters. One or two bytes left over
// give two or three letters, topped up to four with '=' when pad is set. For "M" (77) the bits
// give 19 and 16, so the result is "TQ==" or, unpadded, "TQ".
std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps a byte such as 0xFF from widening to -1 and setting bits
    // that belong to its neighbours.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

Error base64_error() { return Error("base64_invalid", "invalid base64 text"); }

// Decodes unpadded groups; a final group of 2 or 3 characters must leave its
// unused low bits zero so that every byte string has exactly one text.
Result<std::string> decode64(std::string_view text, const std::array<signed char, 256>& reverse) {
    // One leftover character carries 6 bits, too few for a byte, so encode64 cannot produce this
    // length.
    if (text.size() % 4 == 1) return base64_error();
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = reverse[static_cast<unsigned char>(c)];
        if (v < 0) return base64_error();
        // Bits already written out drift off the top of acc, which unsigned arithmetic allows;
        // bits counts the low ones still waiting.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // "TQ" leaves 4 zero bits and decodes to "M"; "TR" would give the same byte but leaves 0001
    // and is refused.
    if ((acc & ((1u << bits) - 1)) != 0) return base64_error();
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count == 0) return out;
    // RAND_bytes takes an int length, so a larger count is refused before the cast could cut it.
    if (count > INT_MAX ||
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        return Error("random_unavailable", "secure random source failed");
    }
    return out;
}

namespace {

// Checks shape alone: version and variant digits are not looked at, so the all-zero UUID passes.
bool is_uuid_form(std::string_view text, bool upper_allowed) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_allowed && c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

bool is_canonical_uuid(std::string_view text) { return is_uuid_form(text, false); }
bool is_hyphenated_uuid(std::string_view text) { return is_uuid_form(text, true); }

bool is_uuid_text(std::string_view text) {
    // The accepted forms differ in length (32, 36, 38 and 9 + 36 = 45). Text of 38 characters
    // without braces falls through to the last check and fails there on length.
    if (text.size() == 32) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == urn.size() + 36 && text::ascii_iequals(text.substr(0, urn.size()), urn)) {
        return is_hyphenated_uuid(text.substr(urn.size()));
    }
    return is_hyphenated_uuid(text);
}

bool is_youtube_video_id(std::string_view text) {
    return text.size() == 11 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

std::string new_uuid_v4() {
    // Ids are drawn several to a donation; one call to the random source per
    // thread for every 32 of them instead of one each (that call was a
    // twentieth of the time spent recording a donation).
    constexpr std::size_t kBatch = 32 * 16;
    // Thread-local, so no lock is needed and two threads do not share a slice. The pool starts
    // empty, which makes the first call fill it; its 512 bytes serve 32 ids and the 33rd call
    // draws again.
    thread_local std::string pool;
    thread_local std::size_t used = 0;
    if (used + 16 > pool.size()) {
        auto bytes = random_bytes(kBatch);
        if (!bytes.ok()) {
            KV_FATAL("secure random source failed while making an id");
        }
        pool = std::move(*bytes);
        used = 0;
    }
    std::string b = pool.substr(used, 16);
    used += 16;
    // The high half of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
    // (the variant): 0xBE turns into 0x4E and 0xCC into 0x8C. The other 122 bits stay random.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    std::string hex = hex_encode(b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) +
           '-' + hex.substr(20);
}

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

Result<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return Error("hex_invalid", "invalid hexadecimal text");
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        // Tested before combining, because a -1 shifted into the byte would pass as data. "4e"
        // gives 4 * 16 + 14 = 78.
        if (hi < 0 || lo < 0) return Error("hex_invalid", "invalid hexadecimal text");
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) { return encode64(bytes, kBase64Url, false); }

Result<std::string> base64url_decode(std::string_view text) { return decode64(text, kReverseUrl); }

std::string base64_encode(std::string_view bytes) { return encode64(bytes, kBase64Std, true); }

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return base64_error();
    std::size_t end = text.size();
    // At most two '=' are taken off; a third stays in the text and fails the table lookup, so
    // "A===" is refused. The length test above has to see the text with its padding.
    if (end > 0 && text[end - 1] == '=') --end;
    if (end > 0 && text[end - 1] == '=' && end == text.size() - 1) --end;
    return decode64(text.substr(0, end), kReverseStd);
}

}  // namespace korvanel
