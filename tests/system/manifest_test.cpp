// The manifest's sixteen checks in their order, the signed bytes, strict
// Ed25519, and the user texts of update failures.
#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>

#include "release_signer.h"
#include "system/semver.h"
#include "system/update_manifest.h"
#include "system/updater.h"

namespace korvanel::system {
namespace {

using testing::ReleaseKey;

SignedUpdate release() {
    SignedUpdate u;
    u.channel = "stable";
    u.version = "5.2.0";
    u.published_at = "2026-03-01T10:00:00Z";
    u.notes = "Sửa lỗi đồng hồ / timer";
    u.download_url = "https://updates.example.test/stable/Korvanel-v5.2.0.zip";
    u.sha256 = std::string(64, 'a');
    u.size_bytes = 1234;
    u.minimum_version = "5.0.0";
    u.critical = false;
    return u;
}

UpdateManifest signed_with(const SignedUpdate& u, const ReleaseKey& key) {
    UpdateManifest m;
    m.schema_version = 1;
    m.signed_update = u;
    m.signature = {"ed25519", std::string(kReleaseKeyId), base64_encode(key.sign(signed_bytes(u)))};
    return m;
}

std::string message_of(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// Each case changes one thing of a valid manifest (and signs again unless the
// signature is what it breaks). Cases are in the order of the checks.
struct Case {
    const char* name;
    std::function<void(UpdateManifest&, std::string& key)> change;
    bool resign;
    std::string expected;  // the message, or its beginning when it ends in '*'
};

TEST(UpdateManifest, ChecksRunInOrderAndStopAtTheFirstFailure) {
    ReleaseKey key;
    const std::string notes_16000(16'000, 'n');
    const std::vector<Case> cases = {
        {"valid", [](UpdateManifest&, std::string&) {}, true, "ok"},
        {"schema 2 and a bad signature",
         [](UpdateManifest& m, std::string&) {
             m.schema_version = 2;
             m.signature.value = "AAAA";
         },
         false, "update_manifest_schema_unsupported"},
        {"channel Stable", [](UpdateManifest& m, std::string&) { m.signed_update.channel = "Stable"; }, true,
         "update_manifest_channel_invalid"},
        {"algorithm Ed25519", [](UpdateManifest& m, std::string&) { m.signature.algorithm = "Ed25519"; }, true,
         "update_manifest_signature_metadata_invalid"},
        {"key id in upper case", [](UpdateManifest& m, std::string&) { m.signature.key_id = "KORVANEL-RELEASE-2026-01"; },
         true, "update_manifest_signature_metadata_invalid"},
        {"version with v", [](UpdateManifest& m, std::string&) { m.signed_update.version = "v5.2.0"; }, true,
         "update_version_invalid"},
        {"version with a leading zero", [](UpdateManifest& m, std::string&) { m.signed_update.version = "05.2.0"; }, true,
         "update_version_invalid"},
        {"pre-release", [](UpdateManifest& m, std::string&) { m.signed_update.version = "5.2.0-rc.1"; }, true,
         "update_version_channel_invalid"},
        {"build metadata", [](UpdateManifest& m, std::string&) { m.signed_update.version = "5.2.0+build.7"; }, true,
         "update_version_channel_invalid"},
        {"notes of 16,000 bytes", [&](UpdateManifest& m, std::string&) { m.signed_update.notes = notes_16000; }, true, "ok"},
        {"notes of 16,001 bytes (Vietnamese counts bytes)",
         [&](UpdateManifest& m, std::string&) { m.signed_update.notes = std::string(15'999, 'n') + "đ"; }, true,
         "update_notes_too_large"},
        {"publishedAt not RFC 3339", [](UpdateManifest& m, std::string&) { m.signed_update.published_at = "2026-03-01 10:00"; },
         true, "update_published_at_invalid"},
        {"minimum not a version", [](UpdateManifest& m, std::string&) { m.signed_update.minimum_version = "five"; }, true,
         "update_minimum_version_invalid"},
        {"minimum a pre-release", [](UpdateManifest& m, std::string&) { m.signed_update.minimum_version = "5.0.0-rc.1"; },
         true, "update_minimum_version_channel_invalid"},
        {"minimum one patch above", [](UpdateManifest& m, std::string&) { m.signed_update.minimum_version = "5.2.1"; }, true,
         "update_minimum_version_after_release"},
        {"minimum equal", [](UpdateManifest& m, std::string&) { m.signed_update.minimum_version = "5.2.0"; }, true, "ok"},
        {"no minimum", [](UpdateManifest& m, std::string&) { m.signed_update.minimum_version = ""; }, true, "ok"},
        {"plain http", [](UpdateManifest& m, std::string&) { m.signed_update.download_url = "http://updates.example.test/a.zip"; },
         true, "update_download_url_must_be_public_https"},
        {"user name", [](UpdateManifest& m, std::string&) { m.signed_update.download_url = "https://me@updates.example.test/a.zip"; },
         true, "update_download_url_must_be_public_https"},
        {"password", [](UpdateManifest& m, std::string&) { m.signed_update.download_url = "https://:pw@updates.example.test/a.zip"; },
         true, "update_download_url_must_be_public_https"},
        {"not a URL", [](UpdateManifest& m, std::string&) { m.signed_update.download_url = "updates example"; }, true,
         "update_download_url_invalid"},
        {"sha256 upper case", [](UpdateManifest& m, std::string&) { m.signed_update.sha256 = std::string(64, 'A'); }, true,
         "update_sha256_invalid"},
        {"sha256 of 63", [](UpdateManifest& m, std::string&) { m.signed_update.sha256 = std::string(63, 'a'); }, true,
         "update_sha256_invalid"},
        {"sha256 of 65", [](UpdateManifest& m, std::string&) { m.signed_update.sha256 = std::string(65, 'a'); }, true,
         "update_sha256_invalid"},
        {"size 0", [](UpdateManifest& m, std::string&) { m.signed_update.size_bytes = 0; }, true, "update_size_invalid"},
        {"size 768 MiB", [](UpdateManifest& m, std::string&) { m.signed_update.size_bytes = 805'306'368; }, true, "ok"},
        {"size 768 MiB + 1", [](UpdateManifest& m, std::string&) { m.signed_update.size_bytes = 805'306'369; }, true,
         "update_size_invalid"},
        {"key not hex", [](UpdateManifest&, std::string& k) { k = "zz" + k.substr(2); }, true, "public_key:*"},
        {"key of 31 bytes", [](UpdateManifest&, std::string& k) { k = k.substr(2); }, true, "update_public_key_invalid"},
        {"key with a line break", [](UpdateManifest&, std::string& k) { k += "\n"; }, true, "ok"},
        {"signature without padding",
         [](UpdateManifest& m, std::string&) { m.signature.value.pop_back(); m.signature.value.pop_back(); }, false,
         "signature:*"},
        {"signature of 63 bytes",
         [&](UpdateManifest& m, std::string&) { m.signature.value = base64_encode(std::string(63, 'x')); }, false,
         "update_signature_invalid"},
        {"key of small order (the identity point)",
         [](UpdateManifest&, std::string& k) { k = "01" + std::string(62, '0'); }, true, "signature error:*"},
        {"a value changed after signing", [](UpdateManifest& m, std::string&) { m.signed_update.critical = true; }, false,
         "update_signature_invalid"},
        {"another key's signature",
         [](UpdateManifest& m, std::string&) {
             ReleaseKey other;
             m.signature.value = base64_encode(other.sign(signed_bytes(m.signed_update)));
         },
         false, "update_signature_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateManifest m = signed_with(release(), key);
        std::string key_text = key.public_hex();
        c.change(m, key_text);
        if (c.resign) m.signature.value = base64_encode(key.sign(signed_bytes(m.signed_update)));
        const std::string got = message_of(verify_update_manifest(m, key_text));
        if (!c.expected.empty() && c.expected.back() == '*') {
            EXPECT_EQ(got.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// The signature covers the canonical text rebuilt from the decoded values:
// another key order, another escaping and unknown keys change nothing.
TEST(UpdateManifest, SignatureCoversTheCanonicalTextNotTheDocument) {
    ReleaseKey key;
    SignedUpdate u = release();
    u.notes = "a \"b\" \\ \t\n\x01 / đ";
    EXPECT_EQ(signed_bytes(u),
              "{\"channel\":\"stable\",\"version\":\"5.2.0\",\"publishedAt\":\"2026-03-01T10:00:00Z\","
              "\"notes\":\"a \\\"b\\\" \\\\ \\t\\n\\u0001 / đ\",\"downloadUrl\":"
              "\"https://updates.example.test/stable/Korvanel-v5.2.0.zip\",\"sha256\":\"" +
                  std::string(64, 'a') + "\",\"sizeBytes\":1234,\"minimumVersion\":\"5.0.0\",\"critical\":false}");
    const std::string value = base64_encode(key.sign(signed_bytes(u)));
    // Reversed key order, an escaped solidus, an unknown key in `signed`.
    const std::string text = R"({"signature":{"value":")" + value +
                             R"(","keyId":"korvanel-release-2026-01","algorithm":"ed25519"},"signed":{"critical":false,)"
                             R"("minimumVersion":"5.0.0","sizeBytes":1234,"sha256":")" + std::string(64, 'a') +
                             R"(","downloadUrl":"https:\/\/updates.example.test\/stable\/Korvanel-v5.2.0.zip",)"
                             R"("notes":"a \"b\" \\ \t\n\u0001 \/ \u0111","publishedAt":"2026-03-01T10:00:00Z",)"
                             R"("version":"5.2.0","channel":"stable","mirror":"ignored"},"schemaVersion":1,"extra":true})";
    auto parsed = parse_update_manifest(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
    EXPECT_TRUE(verify_update_manifest(*parsed, key.public_hex()).ok());

    std::string changed = text;
    changed.replace(changed.find("\"sizeBytes\":1234"), 16, "\"sizeBytes\":1235");
    auto tampered = parse_update_manifest(changed);
    ASSERT_TRUE(tampered.ok());
    EXPECT_EQ(message_of(verify_update_manifest(*tampered, key.public_hex())), "update_signature_invalid");
}

TEST(UpdateManifest, MissingDuplicateOrMistypedKeysMakeItUnreadable) {
    ReleaseKey key;
    const Json good = testing::signed_manifest(release(), key);
    std::vector<std::string> texts;
    Json missing = good;
    missing["signed"].erase("critical");
    texts.push_back(missing.dump());
    Json mistyped = good;
    mistyped["signed"]["sizeBytes"] = "1234";
    texts.push_back(mistyped.dump());
    Json negative = good;
    negative["schemaVersion"] = -1;
    texts.push_back(negative.dump());
    std::string duplicated = good.dump();
    duplicated.insert(duplicated.find("\"channel\""), "\"channel\":\"stable\",");
    texts.push_back(duplicated);
    texts.push_back("not json");
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto parsed = parse_update_manifest(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), "update_manifest_invalid_json");
    }
    EXPECT_TRUE(parse_update_manifest(good.dump()).ok());
}

// Strict Ed25519: signatures that the lax equation accepts are refused when
// S is not canonical or R is of small order.
TEST(UpdateManifest, NonCanonicalAndSmallOrderSignaturesFail) {
    ReleaseKey key;
    UpdateManifest m = signed_with(release(), key);
    const std::string sig = *base64_decode(m.signature.value);
    const std::string message = signed_bytes(m.signed_update);

    // S + L: the same scalar modulo L, not its canonical form.
    static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::string non_canonical = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(non_canonical[32 + i]) + kL[i] + carry;
        non_canonical[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);

    // R = the identity (small order) with S = k·a: [S]B = R + [k]A holds.
    unsigned char a_wide[64] = {0};
    crypto_sign_ed25519_sk_to_curve25519(a_wide, key.sk());
    unsigned char a[32], k[32], s[32];
    crypto_core_ed25519_scalar_reduce(a, a_wide);
    unsigned char r[32] = {1};
    crypto_hash_sha512_state h;
    unsigned char k_wide[64];
    crypto_hash_sha512_init(&h);
    crypto_hash_sha512_update(&h, r, 32);
    crypto_hash_sha512_update(&h, key.pk(), 32);
    crypto_hash_sha512_update(&h, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_hash_sha512_final(&h, k_wide);
    crypto_core_ed25519_scalar_reduce(k, k_wide);
    crypto_core_ed25519_scalar_mul(s, k, a);
    const std::string small_order = std::string(reinterpret_cast<char*>(r), 32) + std::string(reinterpret_cast<char*>(s), 32);

    for (const std::string& bad : {non_canonical, small_order}) {
        m.signature.value = base64_encode(bad);
        EXPECT_EQ(message_of(verify_update_manifest(m, key.public_hex())), "update_signature_invalid");
    }
}

TEST(SemVer, ChannelRuleAndOrder) {
    const std::pair<const char*, bool> channel[] = {
        {"5.2.0", true}, {"0.0.1", true}, {"5.2.0-rc.1", false}, {"5.2.0+b", false}, {"v5.2.0", false},
        {"5.02.0", false}, {"5.2", false}, {"", false}, {"5.2.0-", false}, {"18446744073709551616.0.0", false},
    };
    for (const auto& [v, ok] : channel) EXPECT_EQ(version_matches_channel("stable", v), ok) << v;
    EXPECT_FALSE(version_matches_channel("beta", "5.2.0"));

    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0", "5.1.0", "5.2.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(compare_semver(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1])), 0) << ascending[i];
    }
}

TEST(UpdateErrorText, EachMessageGetsItsUserText) {
    const std::string blocked = "Windows Security đã chặn file cập nhật. Korvanel hiện tại chưa bị thay đổi. Hãy báo "
                                "file bị nhận nhầm cho nhà phát triển rồi thử lại sau.";
    const std::string unsigned_text = "Bản cập nhật không có chữ ký hợp lệ. Korvanel đã từ chối cài đặt.";
    const std::string damaged = "File cập nhật không toàn vẹn. Hãy thử tải lại sau.";
    const std::string info = "Thông tin phiên bản từ máy chủ cập nhật không hợp lệ.";
    const std::string offline = "Không thể kết nối máy chủ cập nhật. Phiên bản hiện tại vẫn hoạt động bình thường.";
    const std::pair<const char*, const std::string*> table[] = {
        {"Operation did not complete (os error 225)", &blocked},
        {"update_signature_invalid", &unsigned_text},
        {"update_public_key_invalid", &unsigned_text},
        {"update_manifest_signature_metadata_invalid", &unsigned_text},
        {"update_archive_hash_mismatch", &damaged},
        {"update_archive_missing_LICENSE", &damaged},
        {"update archive server returned an error", &damaged},
        {"update_size_invalid", &damaged},
        {"update_release_identity_mismatch", &damaged},
        {"managed_path_escape", &damaged},
        {"update_extract_task_failed", &damaged},
        {"cannot fetch update manifest", &info},
        {"update_manifest_too_large", &info},
        {"update_version_channel_invalid", &info},
        {"update_sha256_invalid", &info},
        {"update_notes_too_large", &info},
        {"update_published_at_invalid", &info},
        {"update_download_url_must_be_public_https", &info},
        {"update_download_url_invalid", &info},
        {"update_download_interrupted", &offline},
        {"connection reset", &offline},
    };
    for (const auto& [message, text] : table) EXPECT_EQ(update_error_message(message), *text) << message;
    EXPECT_NE(update_error_message("update_manual_upgrade_required"), offline);
    EXPECT_EQ(update_failure_text("update_manual_upgrade_required").code, "update_manual_upgrade");
    EXPECT_NE(update_error_message("update_manual_upgrade_required").find("thủ công"), std::string::npos);
}

}  // namespace
}  // namespace korvanel::system
