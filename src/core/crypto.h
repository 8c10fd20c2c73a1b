// Hashes, HMAC, constant-time comparison and the authenticated cipher
// (AES-256-GCM, 96-bit nonce, 128-bit tag, optional associated data) on
// OpenSSL.
// Byte strings are std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel::crypto {

constexpr std::size_t sha256_size = 32;
constexpr std::size_t aes_key_size = 32;
constexpr std::size_t gcm_nonce_size = 12;
constexpr std::size_t gcm_tag_size = 16;

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits

// SHA-256 fed in pieces, for data read in blocks (a file).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    std::string finish_hex();  // 64 lower-case hex digits; the object is spent

private:
    struct Ctx;
    Ctx* ctx_;
};
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes

// Compares without leaking where the texts differ; texts of different lengths
// are unequal (the length itself is not secret in our uses).
bool constant_time_equals(std::string_view a, std::string_view b);

struct Sealed {
    std::string nonce;       // 12 bytes
    std::string tag;         // 16 bytes
    std::string ciphertext;  // as long as the plaintext
};

// Encrypts with a fresh random nonce. Fails with "crypto_key_invalid" for a key
// that is not 32 bytes, "random_unavailable" or "crypto_failed". The
// associated data is authenticated, not encrypted: opening needs the same.
Result<Sealed> aes256gcm_seal(std::string_view key, std::string_view plaintext,
                              std::string_view associated_data = {});
// Same, with the caller's nonce: known-answer checks, and formats whose
// associated data carries the nonce, drawn fresh with a fresh key each time.
// A nonce must never be used twice with one key.
Result<Sealed> aes256gcm_seal_with_nonce(std::string_view key, std::string_view nonce,
                                         std::string_view plaintext, std::string_view associated_data = {});
// Decrypts and checks the tag; a wrong key, nonce, tag, ciphertext or
// associated data fails with "crypto_open_failed" and gives no plaintext.
Result<std::string> aes256gcm_open(std::string_view key, const Sealed& sealed,
                                   std::string_view associated_data = {});

}  // namespace korvanel::crypto
