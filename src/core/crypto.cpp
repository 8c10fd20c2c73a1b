/*
 * Wraps OpenSSL's EVP and HMAC calls so that callers pass and receive byte strings. The one-shot
 * hashes share a single helper, while the incremental hasher keeps its OpenSSL context from
 * construction to destruction. Sealing draws a nonce and hands it to the variant that takes one,
 * so both run the same checks and the same cipher sequence. Opening mirrors that sequence and
 * returns plaintext only once the tag has matched. Cipher failures come back as error results, not
 * exceptions.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>

#include "core/ids.h"

namespace korvanel::crypto {

namespace {

// The buffer has room for the largest digest OpenSSL offers; len receives the real size, 32 for
// SHA-256, and only that many bytes are returned.
std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Frees the cipher context on every return path, including the early ones after a failed step.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error crypto_failed() { return Error("crypto_failed", "encryption failed"); }

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

// Defined here so that the header needs no OpenSSL types.
struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
};

Sha256::Sha256() : ctx_(new Ctx) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
}
void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }
std::string Sha256::finish_hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, out, &len);
    return hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty views may hold null pointers, so they are settled before the memory comparison.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Sealed> aes256gcm_seal(std::string_view key, std::string_view plaintext, std::string_view associated_data) {
    KV_TRY(std::string nonce, random_bytes(gcm_nonce_size));
    return aes256gcm_seal_with_nonce(key, nonce, plaintext, associated_data);
}

Result<Sealed> aes256gcm_seal_with_nonce(std::string_view key, std::string_view nonce,
                                         std::string_view plaintext, std::string_view associated_data) {
    if (key.size() != aes_key_size) return Error("crypto_key_invalid", "cipher key must be 32 bytes");
    // The init call is given no nonce length and reads GCM's default of 12 bytes. The update calls
    // take int lengths, so the INT_MAX limits keep the casts below from overflowing.
    if (nonce.size() != gcm_nonce_size || plaintext.size() > INT_MAX || associated_data.size() > INT_MAX) {
        return crypto_failed();
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return crypto_failed();
    Sealed out;
    out.nonce = std::string(nonce);
    // GCM adds no padding: 20 bytes of plaintext give 20 of ciphertext, plus the separate 16-byte
    // tag.
    out.ciphertext.resize(plaintext.size());
    out.tag.resize(gcm_tag_size);
    int len = 0;
    // The order matters: key and nonce, associated data (null output, so it is only
    // authenticated), plaintext, final, and then the tag, which exists only after final.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
        (!associated_data.empty() &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated_data),
                           static_cast<int>(associated_data.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()), &len,
                          bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()) + len,
                            &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_size),
                            out.tag.data()) != 1) {
        return crypto_failed();
    }
    return out;
}

Result<std::string> aes256gcm_open(std::string_view key, const Sealed& sealed, std::string_view associated_data) {
    if (key.size() != aes_key_size) return Error("crypto_key_invalid", "cipher key must be 32 bytes");
    // One error serves every failure after the key check, so a caller cannot tell a malformed
    // value from a failed tag.
    Error refused("crypto_open_failed", "sealed value could not be opened");
    if (sealed.nonce.size() != gcm_nonce_size || sealed.tag.size() != gcm_tag_size ||
        sealed.ciphertext.size() > INT_MAX || associated_data.size() > INT_MAX) {
        return refused;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return refused;
    std::string plain(sealed.ciphertext.size(), '\0');
    // The control call takes a non-const pointer, hence a copy of the const input's tag.
    std::string tag = sealed.tag;
    int len = 0;
    // The tag must be set before the final call, which compares it; until that returns 1, plain
    // holds unauthenticated bytes.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(sealed.nonce)) != 1 ||
        (!associated_data.empty() &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated_data),
                           static_cast<int>(associated_data.size())) != 1) ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                          bytes_of(sealed.ciphertext), static_cast<int>(sealed.ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_size), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
        // The update may already have written plaintext that failed authentication, so it is wiped
        // before the string's memory is released.
        OPENSSL_cleanse(plain.data(), plain.size());
        return refused;
    }
    return plain;
}

}  // namespace korvanel::crypto
