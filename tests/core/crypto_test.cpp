/*
 * Holds the crypto helpers to published answers where the output is fixed, and to round trips
 * under a random key where it is not. The seal that takes a nonce exists here for the known
 * answers; the ordinary seal picks its own. Refusals come back as error codes in the result.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include "core/ids.h"

namespace korvanel::crypto {
namespace {

TEST(Crypto, HashesMatchKnownAnswers) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(constant_time_equals("token", "token"));
    // Differs only in the last byte; the next pair differs only in length, after an equal prefix.
    EXPECT_FALSE(constant_time_equals("token", "tokem"));
    EXPECT_FALSE(constant_time_equals("token", "token2"));
    EXPECT_TRUE(constant_time_equals("", ""));
}

TEST(Crypto, GcmMatchesTheNistVectorAndRefusesAnyChange) {
    const std::string key(32, '\0');
    // A known answer needs the nonce fixed as well as the key and text.
    auto kat = aes256gcm_seal_with_nonce(key, std::string(12, '\0'), std::string(16, '\0'));
    ASSERT_TRUE(kat.ok());
    EXPECT_EQ(hex_encode(kat->ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(hex_encode(kat->tag), "d0d1c8a799996bf0265b98b5d48ab919");

    const std::string real_key = *random_bytes(32);
    auto sealed = aes256gcm_seal(real_key, "{\"token\":\"s3cret\"}");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*aes256gcm_open(real_key, *sealed), "{\"token\":\"s3cret\"}");
    // Two seals under one key must not share a nonce, because a repeat breaks both the secrecy and
    // the authentication of GCM.
    EXPECT_NE(sealed->nonce, aes256gcm_seal(real_key, "x")->nonce);

    // Works on a copy, so the sealed original stays intact. The string must not be empty, as its
    // first byte is written.
    auto flip = [](std::string s) { s[0] = static_cast<char>(s[0] ^ 1); return s; };
    // Each copy gets one altered field, so a refusal can be traced to that field alone.
    Sealed bad_tag = *sealed, bad_text = *sealed, bad_nonce = *sealed;
    bad_tag.tag = flip(bad_tag.tag);
    bad_text.ciphertext = flip(bad_text.ciphertext);
    bad_nonce.nonce = flip(bad_nonce.nonce);
    for (const Sealed& s : {bad_tag, bad_text, bad_nonce}) {
        EXPECT_EQ(aes256gcm_open(real_key, s).error().code(), "crypto_open_failed");
    }
    EXPECT_EQ(aes256gcm_open(flip(real_key), *sealed).error().code(), "crypto_open_failed");
    EXPECT_EQ(aes256gcm_seal("short", "x").error().code(), "crypto_key_invalid");
}

TEST(Crypto, GcmAuthenticatesItsAssociatedData) {
    // The GCM paper's test case 16 (AES-256, 60-byte text, 20 bytes of associated data).
    const std::string key = *hex_decode("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::string nonce = *hex_decode("cafebabefacedbaddecaf888");
    const std::string text = *hex_decode(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b39");
    const std::string associated = *hex_decode("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    auto kat = aes256gcm_seal_with_nonce(key, nonce, text, associated);
    ASSERT_TRUE(kat.ok());
    EXPECT_EQ(hex_encode(kat->ciphertext),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
              "ba7a0abcc9f662");
    EXPECT_EQ(hex_encode(kat->tag), "76fc6ece0f4e1768cddf8853bb2d551b");
    EXPECT_EQ(*aes256gcm_open(key, *kat, associated), text);
    // Associated data is covered by the tag but is not part of the sealed value, so the opener
    // must supply the same bytes; different or omitted data fails.
    EXPECT_EQ(aes256gcm_open(key, *kat, "other description").error().code(), "crypto_open_failed");
    EXPECT_EQ(aes256gcm_open(key, *kat).error().code(), "crypto_open_failed");
}

}  // namespace
}  // namespace korvanel::crypto
