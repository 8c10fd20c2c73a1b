// The sign-in's fixed rules: public codes and both text tables, broker codes,
// answer validation, the origin and URL checks, and the token file on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "harness/temp_root.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::youtube_oauth {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRetry = "Không thể hoàn tất đăng nhập YouTube. Hãy thử lại.";

struct CodeCase {
    std::string_view error_text;
    std::string_view public_code;
    std::string_view message;
};

TEST(YoutubeSignInCodes, ErrorsReduceToPublicCodesWithTheirTexts) {
    const CodeCase cases[] = {
        {"youtube_oauth_token_file_invalid", "youtube_oauth_failed", kRetry},
        {"youtube_oauth_random_failed", "youtube_oauth_failed", kRetry},
        {"youtube_oauth_reauth_required", "youtube_oauth_reauth_required", kRetry},
        {"while reading: youtube_oauth_state_mismatch", "youtube_oauth_state_mismatch",
         "Phiên đăng nhập không khớp. Hãy thử đăng nhập lại."},
        {"youtube_oauth_login_expired", "youtube_oauth_login_expired", "Phiên đăng nhập đã hết hạn. Hãy thử lại."},
        {"youtube_channel_not_found", "youtube_channel_not_found", "Tài khoản này chưa có kênh YouTube."},
        {"youtube_oauth_token_delete_failed youtube_oauth_source_retired", "youtube_oauth_source_retired",
         "Mở trang Nguồn, dán link livestream và bấm Kết nối để đăng nhập Google."},
        {"youtube_oauth_broker_failed", "youtube_oauth_broker_failed",
         "Dịch vụ đăng nhập YouTube đang không phản hồi. Hãy thử lại."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(public_error_code(c.error_text), c.public_code) << c.error_text;
        EXPECT_EQ(user_message(public_error_code(c.error_text)), c.message) << c.error_text;
    }
    EXPECT_EQ(user_message("Youtube_oauth_login_expired"), kRetry);
}

TEST(YoutubeSignInBroker, BrokerCodesAreSanitisedAndMapped) {
    const std::pair<std::string_view, std::string_view> mapped[] = {
        {"device_proof_expired", "youtube_oauth_reauth_required"},
        {"google_invalid_grant", "youtube_oauth_reauth_required"},
        {"google_access_denied", "youtube_oauth_access_denied"},
        {"redirect_uri_invalid", "youtube_oauth_redirect_mismatch"},
        {"google_refresh_missing", "youtube_oauth_refresh_token_missing"},
        {"Google_invalid_grant", "youtube_oauth_broker_failed"},
        {"request_failed", "youtube_oauth_broker_failed"},
    };
    for (const auto& [broker, program] : mapped) EXPECT_EQ(map_broker_code(broker), program) << broker;
    EXPECT_EQ(sanitize_broker_code(std::string(65, 'a')), "unrecognized");
    EXPECT_EQ(sanitize_broker_code(std::string(64, 'a')), std::string(64, 'a'));
    EXPECT_EQ(sanitize_broker_code("has space"), "unrecognized");
    EXPECT_EQ(sanitize_broker_code(""), "");

    net::HttpResponse not_json{400, {}, "<html>"};
    EXPECT_EQ(map_broker_response(not_json).error().code(), "youtube_oauth_broker_failed");
    net::HttpResponse expired{401, {}, R"({"code":"device_proof_expired"})"};
    EXPECT_EQ(map_broker_response(expired).error().code(), "youtube_oauth_reauth_required");
    net::HttpResponse no_proof{200, {}, R"({"accessToken":"a","expiresIn":3600})"};
    auto parsed = map_broker_response(no_proof);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(validate_token_response(*parsed, false).error().code(), "youtube_oauth_token_response_invalid");
    net::HttpResponse no_access{200, {}, R"({"expiresIn":3600})"};
    EXPECT_EQ(map_broker_response(no_access).error().code(), "youtube_oauth_token_response_invalid");
}

TEST(YoutubeSignInBroker, TokenAnswersAreValidatedInOrder) {
    const std::string scope(kReadonlyScope);
    struct Case {
        TokenResponse r;
        bool refresh_required;
        std::string_view code;  // empty: accepted
    };
    const Case cases[] = {
        {{"a", 3600, "r", scope, "Bearer", "p"}, true, ""},
        {{"a", 3600, "", scope + " ", "BEARER", "p"}, false, ""},
        {{"a", 3600, "", "", "", "p"}, true, "youtube_oauth_refresh_token_missing"},
        {{"a", 3600, "r", scope, "mac", "p"}, false, "youtube_oauth_token_response_invalid"},
        {{"", 3600, "r", scope, "", "p"}, false, "youtube_oauth_token_response_invalid"},
        {{"a", 0, "r", scope, "", "p"}, false, "youtube_oauth_token_response_invalid"},
        {{"a", 3600, "r", scope, "", std::string(4097, 'p')}, false, "youtube_oauth_token_response_invalid"},
        {{"a", 3600, "r", scope + " https://www.googleapis.com/auth/youtube", "", "p"}, false,
         "youtube_oauth_scope_mismatch"},
        {{"a", 3600, "r", "  \t", "", "p"}, false, "youtube_oauth_scope_mismatch"},
        // A refresh token the token file could not hold back is refused now.
        {{"a", 3600, std::string(70000, 'r'), scope, "", "p"}, true, "youtube_oauth_token_response_invalid"},
        {{"a", 9'000'000'000'000'000'000, "r", scope, "", "p"}, true, "youtube_oauth_token_response_invalid"},
    };
    for (const auto& c : cases) {
        auto v = validate_token_response(c.r, c.refresh_required);
        EXPECT_EQ(v.ok() ? std::string() : v.error().code(), c.code) << c.r.scope << " " << c.r.token_type;
    }
}

TEST(YoutubeSignInChecks, RedirectOriginMustBeTheLoopbackAddressWithAPort) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000/"},
        {"http://127.0.0.1:3000/dashboard", "http://127.0.0.1:3000/"},
        {"http://127.0.0.1", "youtube_oauth_loopback_required"},
        {"http://127.0.0.1:80", "youtube_oauth_loopback_required"},
        {"http://localhost:3000", "youtube_oauth_loopback_required"},
        {"http://[::1]:3000", "youtube_oauth_loopback_required"},
        {"http://127.0.0.1:3000/?a=1", "youtube_oauth_origin_invalid"},
        {"https://127.0.0.1:3000", "youtube_oauth_origin_invalid"},
        {"not a url", "youtube_oauth_origin_invalid"},
    };
    for (const auto& [origin, expected] : cases) {
        auto r = validate_redirect_origin(origin);
        EXPECT_EQ(r.ok() ? *r : r.error().code(), expected) << origin;
    }
}

TEST(YoutubeSignInChecks, OnlyGoogleAuthorizationAddressesOpen) {
    const std::string good = "https://accounts.google.com/o/oauth2/v2/auth?client_id=x";
    EXPECT_TRUE(check_authorization_url(good).ok());
    const std::string bad[] = {
        good + std::string(8193 - good.size(), 'a'),
        "https://accounts.google.com:443/o/oauth2/v2/auth?x=1",
        "https://accounts.google.com/o/oauth2/auth?x=1",
        "https://accounts.google.com/o/oauth2/v2/auth",
        "https://accounts.google.com/o/oauth2/v2/auth?x=1#f",
        "http://accounts.google.com/o/oauth2/v2/auth?x=1",
        "https://user@accounts.google.com/o/oauth2/v2/auth?x=1",
        "https://accounts.google.com.evil.test/o/oauth2/v2/auth?x=1",
        "https://accounts.google.com/o/oauth2/v2/auth?x=\n1",
        "https://accounts.google.com/o/oauth2/v2/auth?x=\xC2\x85",
    };
    for (const auto& url : bad) EXPECT_FALSE(check_authorization_url(url).ok()) << url;
}

TEST(YoutubeSignInChecks, ConfiguredClientIdAndBrokerAddress) {
    EXPECT_EQ(usable_client_id("  1234567890-abc.apps.googleusercontent.com "),
              "1234567890-abc.apps.googleusercontent.com");
    EXPECT_FALSE(usable_client_id("1234567890_abc.apps.googleusercontent.com"));
    EXPECT_FALSE(usable_client_id("x.apps.googleusercontent.com"));
    EXPECT_EQ(usable_broker_url("http://127.0.0.5:8080"), "http://127.0.0.5:8080/");
    EXPECT_EQ(usable_broker_url("https://broker.example.test/"), "https://broker.example.test/");
    for (auto refused : {"http://localhost:8080/", "http://10.0.0.1/", "https://broker.example.test/v1",
                         "https://broker.example.test/?a=1", "ftp://127.0.0.1/", "https://u@broker.example.test/"})
        EXPECT_FALSE(usable_broker_url(refused)) << refused;
    EXPECT_EQ(broker_endpoint("https://broker.example.test/", "v1/token/refresh").value(),
              "https://broker.example.test/v1/token/refresh");
}

TEST(YoutubeSignInChecks, ChallengeIsUnpaddedBase64urlOfSha256) {
    // Worked out with Python's hashlib and base64.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K8uhbUJU1p1r_wW1gFWFOEjXk"), "_C7_LS6f7lOzy_B8nq5AhC-C3GXTHkm0a_vctdStuhM");
    auto verifier = random_token(64);
    ASSERT_TRUE(verifier.ok());
    EXPECT_EQ(verifier->size(), 86u);
    EXPECT_EQ(random_token(32)->size(), 43u);
}

TEST(YoutubeSignInChecks, FormValuesAreEncodedAsFormBodiesReadThem) {
    struct Case {
        std::string_view value;
        std::string_view encoded;
    };
    static constexpr Case kCases[] = {
        {"", ""},
        {"AZaz09-._*", "AZaz09-._*"},
        {"select_account consent", "select_account+consent"},
        {"a+b", "a%2Bb"},
        {"id,snippet(title)", "id%2Csnippet%28title%29"},
        {"~/?#&=%", "%7E%2F%3F%23%26%3D%25"},
        {"http://127.0.0.1:8080/cb", "http%3A%2F%2F127.0.0.1%3A8080%2Fcb"},
        {"Kênh", "K%C3%AAnh"},
        {std::string_view("\0\n\x7f", 3), "%00%0A%7F"},
    };
    for (const auto& c : kCases) EXPECT_EQ(form_value(c.value), c.encoded) << c.value;
}

class TokenFile : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
    fs::path token() const { return root.path() / "data" / "youtube-oauth-token.dpapi"; }
    static StoredCredentials sample() {
        return {2, "refresh-secret-1", "proof-1", std::string(kReadonlyScope), "UC0123456789abcdefghij_-", "Kênh Việt",
                "2026-01-02T03:04:05.000Z"};
    }
    testing::TempRoot root;
};

TEST_F(TokenFile, RoundTripsSealedWithoutTheRefreshTokenInClear) {
    ASSERT_TRUE(write_token_file(token(), sample()).ok());
    std::ifstream in(token(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("refresh-secret-1"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(token().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = read_token_file(token());
    ASSERT_TRUE(back.ok()) << back.error().code();
    EXPECT_EQ(back->refresh_token, "refresh-secret-1");
    EXPECT_EQ(back->channel_title, "Kênh Việt");
    EXPECT_EQ(serialize_credentials(*back), serialize_credentials(sample()));
}

TEST_F(TokenFile, UnusableRecordsAreRefused) {
    const std::string scope(kReadonlyScope);
    const std::string refused[] = {
        R"({"schemaVersion":1,"refreshToken":"r","brokerDeviceProof":"p","scope":")" + scope + R"(","createdAt":"t"})",
        R"({"schemaVersion":2,"refreshToken":"r","brokerDeviceProof":"","scope":")" + scope + R"(","createdAt":"t"})",
        R"({"schemaVersion":2,"refreshToken":"r","brokerDeviceProof":"p","scope":")" + scope + R"( ","createdAt":"t"})",
        R"({"schemaVersion":2,"refreshToken":"r","brokerDeviceProof":"p","scope":")" + scope + R"("})",
    };
    for (const auto& doc : refused) EXPECT_EQ(parse_credentials(doc).error().code(), "youtube_oauth_token_file_invalid");
    auto no_channel = parse_credentials(R"({"schemaVersion":2,"refreshToken":"r","brokerDeviceProof":"p","scope":")" +
                                        scope + R"(","createdAt":"t","extra":1})");
    ASSERT_TRUE(no_channel.ok());
    EXPECT_FALSE(no_channel->channel_id);
    root.write("data/youtube-oauth-token.dpapi", std::string(kTokenFileLimit + 1, 'x'));
    EXPECT_EQ(read_token_file(token()).error().code(), "youtube_oauth_token_file_invalid");
    root.write("data/youtube-oauth-token.dpapi", std::string(kTokenFileLimit, 'x'));
    EXPECT_EQ(read_token_file(token()).error().code(), "youtube_oauth_dpapi_unprotect_failed");
}

TEST_F(TokenFile, DeleteUsesTheLogoutMarker) {
    ASSERT_TRUE(write_token_file(token(), sample()).ok());
    ASSERT_TRUE(delete_token_file(token()).ok());
    EXPECT_FALSE(fs::exists(token()));
    EXPECT_FALSE(logout_pending(token()));
    // Already gone: still succeeds.
    EXPECT_TRUE(delete_token_file(token()).ok());
    // A marker that is a folder makes every delete fail, and blocks writes.
    fs::create_directories(logout_marker_path(token()));
    EXPECT_TRUE(logout_pending(token()));
    EXPECT_EQ(delete_token_file(token()).error().code(), "youtube_oauth_token_delete_failed");
    EXPECT_EQ(write_token_file(token(), sample()).error().code(), "youtube_oauth_token_delete_failed");
}

}  // namespace
}  // namespace korvanel::youtube_oauth
