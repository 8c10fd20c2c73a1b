// YouTube sign-in through the token broker: PKCE sign-in with the loopback
// callback, the protected token file, access tokens refreshed once per
// expiry, logout (local delete first, then revoke) and the status the
// dashboard shows. One service per process, built by the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async/mutex.h"
#include "core/error.h"
#include "core/net/http_client.h"
#include "core/time.h"
#include "youtube_api_policy/youtube_api_policy.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::youtube_oauth {

inline constexpr std::string_view kReadonlyScope = "https://www.googleapis.com/auth/youtube.readonly";
inline constexpr std::string_view kAccountsHost = "accounts.google.com";
inline constexpr std::string_view kApisOrigin = "https://www.googleapis.com";
inline constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";
// The token file is sealed with this user's key of the platform layer.
inline constexpr std::string_view kStorageSecurity = "linux-user-key-current-user";
inline constexpr std::string_view kTokenDescription = "Korvanel YouTube OAuth";
inline constexpr std::size_t kTokenFileLimit = 65536;
inline constexpr auto kPendingLifetime = std::chrono::seconds(600);

// ---- Codes and texts ----------------------------------------------------------

// One of the public codes (first one found inside the error's code), or
// "youtube_oauth_failed".
std::string_view public_error_code(std::string_view error_text);
inline std::string_view public_error_code(const Error& e) { return public_error_code(e.code()); }
// The Vietnamese text for a public code.
std::string_view user_message(std::string_view code);

// ---- Configuration checks -----------------------------------------------------

std::optional<std::string> usable_client_id(std::string_view text);
// The broker base URL with path "/", or nothing: https anywhere, http only
// on 127.0.0.0/8.
std::optional<std::string> usable_broker_url(std::string_view text);
Result<std::string> validate_redirect_origin(std::string_view origin);
Status check_authorization_url(std::string_view url);
Result<std::string> random_token(std::size_t bytes);
std::string code_challenge(std::string_view verifier);
// A value in a query or form body, encoded as application/x-www-form-urlencoded
// reads it: ASCII letters, digits and "-._*" stay, a space becomes "+", any
// other byte %XX.
std::string form_value(std::string_view value);

// ---- Broker protocol ----------------------------------------------------------

struct TokenResponse {
    std::string access_token;
    std::int64_t expires_in = 0;
    std::string refresh_token;
    std::string scope;
    std::string token_type;
    std::string device_proof;
};

Result<std::string> broker_endpoint(std::string_view base_url, std::string_view relative_path);
// Reads an exchange or refresh answer; refusals are logged with their
// sanitised broker code and mapped to the program's codes.
Result<TokenResponse> map_broker_response(const net::HttpResponse& response);
Status validate_token_response(const TokenResponse& response, bool refresh_token_required);
// The broker code as logged: "unrecognized" when too long or not [A-Za-z0-9_-].
std::string sanitize_broker_code(std::string_view code);
std::string_view map_broker_code(std::string_view code);

// ---- Token file ---------------------------------------------------------------

struct StoredCredentials {
    int schema_version = 2;
    std::string refresh_token;
    std::string broker_device_proof;
    std::string scope;
    std::optional<std::string> channel_id;
    std::optional<std::string> channel_title;
    std::string created_at;
};

// Compact JSON, keys in the file's order.
std::string serialize_credentials(const StoredCredentials& credentials);
Result<StoredCredentials> parse_credentials(std::string_view json);

std::filesystem::path logout_marker_path(const std::filesystem::path& token_path);
bool logout_pending(const std::filesystem::path& token_path);
Result<StoredCredentials> read_token_file(const std::filesystem::path& token_path);
Status write_token_file(const std::filesystem::path& token_path, const StoredCredentials& credentials);
Status delete_token_file(const std::filesystem::path& token_path);

// Overwrites a secret's bytes before it is released.
void wipe(std::string& secret);

// ---- Service ------------------------------------------------------------------

struct YoutubeOauthStatus {
    bool available = false;
    bool authenticated = false;
    bool pending = false;
    bool reauth_required = false;
    std::optional<std::string> channel_id;
    std::optional<std::string> channel_title;
};
nlohmann::json status_json(const YoutubeOauthStatus& status);

class YoutubeOauthService {
public:
    // Fails only with "youtube_oauth_http_client_failed"; every other problem
    // (no client id, no broker, an unusable token file) degrades the service.
    static Result<std::shared_ptr<YoutubeOauthService>> initialize(async::IoRuntime& io, std::string_view client_id,
                                                                   std::string_view broker_url,
                                                                   std::filesystem::path token_path);

    boost::asio::awaitable<Result<std::string>> start_login(std::string redirect_origin);
    Status open_authorization_url(std::string_view url) const;
    boost::asio::awaitable<Result<YoutubeOauthStatus>> complete_login(std::string code, std::string state);
    YoutubeOauthStatus cancel_login();
    // The user declined at Google: drops the pending login whose state this
    // is. Errors: "youtube_oauth_callback_invalid", "youtube_oauth_login_not_pending",
    // "youtube_oauth_state_mismatch".
    Status decline_login(std::string_view state);
    boost::asio::awaitable<Result<std::string>> access_token();
    // Whether the broker confirmed the revocation; fails only when the local
    // delete fails.
    boost::asio::awaitable<Result<bool>> logout();
    YoutubeOauthStatus status();
    // The signed-in channel of the held credentials.
    std::optional<std::string> channel_id();
    // The Data API refused the access token: a new sign-in is needed and the
    // cached token is dropped.
    void mark_reauth_required();
    bool logout_unfinished() const { return logout_pending_.load(); }

    youtube_api_policy::YoutubeApiPolicy& policy() { return *policy_; }
    const net::HttpClient& http() const { return http_; }
    // Data API requests: https only, the service's time-outs.
    net::HttpRequest api_request(std::string url, std::string_view bearer) const;
    // Held by the web account around its discovery; a completed sign-in
    // raises the epoch so that the account drops what it had found.
    async::AsyncMutex& discovery_lock() { return discovery_lock_; }
    std::uint64_t discovery_epoch() const { return discovery_epoch_.load(); }

    const std::filesystem::path& token_path() const { return token_path_; }

    // The engine broker's other calls (the AI voice's download lease) use
    // the sign-in's broker rules: the configured base URL, plain HTTP only
    // to a loopback broker, answers read under 64 KiB.
    const std::optional<std::string>& broker_url() const { return broker_url_; }
    boost::asio::awaitable<Result<net::HttpResponse>> broker_post(std::string url, std::string json_body) const;
    // Tests move time forward; the program uses the system clock.
    void set_clock_for_tests(std::function<time::PreciseTime()> clock) { clock_ = std::move(clock); }
    time::PreciseTime now() const { return clock_(); }

    YoutubeOauthService(async::IoRuntime& io, std::filesystem::path token_path);

private:
    struct PendingLogin {
        std::string verifier;
        std::string redirect_uri;
        std::string state_hash;
        time::PreciseTime created_at;
    };
    struct CachedAccessToken {
        std::string token;
        time::PreciseTime expires_at;
    };

    net::HttpRequest broker_request(std::string url, std::string body) const;
    boost::asio::awaitable<Result<TokenResponse>> broker_call(std::string_view path, std::string body,
                                                              std::string_view send_failure);
    boost::asio::awaitable<Result<std::pair<std::string, std::string>>> own_channel(const std::string& access_token);
    void cache_token(std::string token, std::int64_t expires_in);
    bool pending_alive_locked();

    std::filesystem::path token_path_;
    std::optional<std::string> client_id_;
    std::optional<std::string> broker_url_;
    bool broker_plain_http_ = false;
    net::HttpClient http_;
    std::unique_ptr<youtube_api_policy::YoutubeApiPolicy> policy_;
    std::function<time::PreciseTime()> clock_;

    std::mutex credentials_mutex_;
    std::optional<StoredCredentials> credentials_;
    std::mutex cache_mutex_;
    std::optional<CachedAccessToken> cached_;
    std::mutex pending_mutex_;
    std::optional<PendingLogin> pending_;
    async::AsyncMutex operation_lock_;
    async::AsyncMutex discovery_lock_;
    std::atomic<std::uint64_t> discovery_epoch_{0};
    std::atomic<bool> reauth_required_{false};
    std::atomic<bool> logout_pending_{false};
    // Callbacks between taking their sign-in and storing its credentials:
    // the sign-in still shows as pending then, so a card polling while it is
    // pending never reads the moment between as "signed out" and stops.
    std::atomic<int> completing_{0};
};

// ---- Live video discovery -----------------------------------------------------

struct LiveDiscovery {
    enum class Kind { live, none, several };
    Kind kind = Kind::none;
    std::string video_id;  // for live
};

inline constexpr std::string_view kLiveBroadcastsPath = "/youtube/v3/liveBroadcasts";

// A Retry-After of whole seconds (an optional "+"), capped at a day.
std::optional<std::chrono::seconds> read_retry_after(std::string_view value);

// The signed-in channel's one live broadcast, in at most three pages.
// Errors: "youtube_web_discovery_unavailable",
// "youtube_web_discovery_selection_required", "youtube_oauth_reauth_required".
// Quota and rate refusals pause the policy.
boost::asio::awaitable<Result<LiveDiscovery>> discover_live_video(const YoutubeOauthService& service,
                                                                  youtube_api_policy::YoutubeApiPolicy& policy,
                                                                  std::string endpoint, std::string access_token,
                                                                  std::string channel_id);

}  // namespace korvanel::youtube_oauth
