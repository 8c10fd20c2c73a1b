#include "core/crypto.h"

#include <gtest/gtest.h>

#include "core/ids.h"

namespace korvanel::crypto {
namespace {

TEST(Crypto, HashesMatchKnownAnswers) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_encode(sha512("")).substr(0, 16), "cf83e1357eefb8bd");
    // RFC 4231 test case 2.
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(constant_time_equals("token", "token"));
    EXPECT_FALSE(constant_time_equals("token", "tokem"));
    EXPECT_FALSE(constant_time_equals("token", "token2"));
    EXPECT_TRUE(constant_time_equals("", ""));
}

TEST(Crypto, GcmMatchesTheNistVectorAndRefusesAnyChange) {
    const std::string key(32, '\0');
    auto kat = aes256gcm_seal_with_nonce(key, std::string(12, '\0'), std::string(16, '\0'));
    ASSERT_TRUE(kat.ok());
    EXPECT_EQ(hex_encode(kat->ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(hex_encode(kat->tag), "d0d1c8a799996bf0265b98b5d48ab919");

    const std::string real_key = *random_bytes(32);
    auto sealed = aes256gcm_seal(real_key, "{\"token\":\"s3cret\"}");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*aes256gcm_open(real_key, *sealed), "{\"token\":\"s3cret\"}");
    EXPECT_NE(sealed->nonce, aes256gcm_seal(real_key, "x")->nonce);

    auto flip = [](std::string s) { s[0] = static_cast<char>(s[0] ^ 1); return s; };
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

}  // namespace
}  // namespace korvanel::crypto
