#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/async/io_runtime.h"
#include "core/crypto.h"
#include "core/log.h"
#include "platform/open_url.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::youtube_oauth {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kServiceLogTarget = "korvanel::youtube_oauth";
constexpr std::string_view kUserAgent = "Korvanel/5.1.0";
constexpr auto kAccessTokenMargin = std::chrono::seconds(60);
constexpr std::size_t kStateLimit = 256;
constexpr std::size_t kCodeLimit = 4096;
constexpr std::size_t kChannelBodyLimit = 65536;


std::string query(std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += k;
        out += '=';
        out += form_value(v);
    }
    return out;
}

// The keys in lexicographic order, as the broker expects.
std::string broker_body(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    std::string out = "{";
    for (const auto& [k, v] : members) {
        if (out.size() > 1) out += ',';
        out += Json(std::string(k)).dump();
        out += ':';
        out += Json(std::string(v)).dump();
    }
    out += '}';
    return out;
}

}  // namespace

Json status_json(const YoutubeOauthStatus& s) {
    Json o = Json::object();
    o["available"] = s.available;
    o["authenticated"] = s.authenticated;
    o["pending"] = s.pending;
    o["reauthRequired"] = s.reauth_required;
    o["channelId"] = s.channel_id ? Json(*s.channel_id) : Json(nullptr);
    o["channelTitle"] = s.channel_title ? Json(*s.channel_title) : Json(nullptr);
    o["scope"] = std::string(kReadonlyScope);
    o["storageSecurity"] = std::string(kStorageSecurity);
    return o;
}

YoutubeOauthService::YoutubeOauthService(async::IoRuntime& io, std::filesystem::path token_path)
    : token_path_(std::move(token_path)),
      http_(io, net::HttpClientOptions{std::string(kUserAgent), {}}),
      clock_([] { return time::now_utc_precise(); }) {}

Result<std::shared_ptr<YoutubeOauthService>> YoutubeOauthService::initialize(async::IoRuntime& io,
                                                                             std::string_view client_id,
                                                                             std::string_view broker_url,
                                                                             std::filesystem::path token_path) {
    std::shared_ptr<YoutubeOauthService> s;
    try {
        s = std::make_shared<YoutubeOauthService>(io, std::move(token_path));
    } catch (const std::exception&) {
        return Error::coded("youtube_oauth_http_client_failed");
    }
    s->client_id_ = usable_client_id(client_id);
    s->broker_url_ = usable_broker_url(broker_url);
    s->broker_plain_http_ = s->broker_url_ && s->broker_url_->starts_with("http:");
    if (logout_pending(s->token_path_)) {
        s->reauth_required_ = true;
        s->logout_pending_ = true;
    } else {
        struct stat st {};
        // Anything but a plain "not there" is a file to try (and to report).
        const bool absent = ::lstat(s->token_path_.c_str(), &st) != 0 && errno == ENOENT;
        if (!absent) {
            auto loaded = read_token_file(s->token_path_);
            if (loaded.ok()) {
                s->credentials_ = std::move(*loaded);
            } else {
                log::warn(kServiceLogTarget, "YouTube OAuth token could not be decrypted",
                          {log::Field{"error_code", std::string(public_error_code(loaded.error()))}});
                s->reauth_required_ = true;
            }
        }
    }
    std::filesystem::path cooldown = s->token_path_;
    cooldown.replace_filename("youtube-api-cooldown.json");
    s->policy_ = std::make_unique<youtube_api_policy::YoutubeApiPolicy>(cooldown, s->client_id_.value_or(""));
    return s;
}

net::HttpRequest YoutubeOauthService::broker_request(std::string url, std::string body) const {
    net::HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(20);
    r.connect_timeout = std::chrono::seconds(10);
    // Plain HTTP only ever reaches the configured loopback broker.
    r.require_https = !broker_plain_http_;
    return r;
}

net::HttpRequest YoutubeOauthService::api_request(std::string url, std::string_view bearer) const {
    net::HttpRequest r;
    r.url = std::move(url);
    r.headers = {{"Authorization", "Bearer " + std::string(bearer)}};
    r.timeout = std::chrono::seconds(20);
    r.connect_timeout = std::chrono::seconds(10);
    r.require_https = true;
    return r;
}

asio::awaitable<Result<net::HttpResponse>> YoutubeOauthService::broker_post(std::string url,
                                                                         std::string json_body) const {
    net::HttpRequest request = broker_request(std::move(url), std::move(json_body));
    request.max_body_bytes = 64 * 1024;
    co_return co_await http_.send(std::move(request));
}

asio::awaitable<Result<TokenResponse>> YoutubeOauthService::broker_call(std::string_view path, std::string body,
                                                                         std::string_view send_failure) {
    if (!broker_url_) {
        wipe(body);
        co_return Error::coded("youtube_oauth_broker_not_configured");
    }
    auto endpoint = broker_endpoint(*broker_url_, path);
    if (!endpoint.ok()) {
        wipe(body);
        co_return endpoint.error();
    }
    net::HttpRequest request = broker_request(std::move(*endpoint), std::move(body));
    auto sent = co_await http_.send(std::move(request));
    if (!sent.ok()) co_return Error::coded(send_failure);
    auto mapped = map_broker_response(*sent);
    wipe(sent->body);
    co_return mapped;
}

void YoutubeOauthService::cache_token(std::string token, std::int64_t expires_in) {
    const auto now = clock_();
    const auto expiry = now + std::max<std::chrono::nanoseconds>(std::chrono::seconds(expires_in), kAccessTokenMargin);
    std::lock_guard lock(cache_mutex_);
    if (cached_) wipe(cached_->token);
    cached_ = CachedAccessToken{std::move(token), expiry};
}

bool YoutubeOauthService::pending_alive_locked() {
    if (!pending_) return false;
    if (clock_() - pending_->created_at > kPendingLifetime) {
        wipe(pending_->verifier);
        pending_.reset();
        return false;
    }
    return true;
}

asio::awaitable<Result<std::string>> YoutubeOauthService::start_login(std::string redirect_origin) {
    if (logout_pending_) co_return Error::coded("youtube_oauth_token_delete_failed");
    if (!client_id_) co_return Error::coded("youtube_oauth_client_not_configured");
    if (!broker_url_) co_return Error::coded("youtube_oauth_broker_not_configured");
    auto redirect = validate_redirect_origin(redirect_origin);
    if (!redirect.ok()) co_return redirect.error();
    const std::string redirect_uri = *redirect;
    auto drawn_state = random_token(32);
    auto drawn_verifier = random_token(64);
    if (!drawn_state.ok() || !drawn_verifier.ok()) co_return Error::coded("youtube_oauth_random_failed");
    std::string state = std::move(*drawn_state);
    std::string verifier = std::move(*drawn_verifier);
    const std::string challenge = code_challenge(verifier);
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_) wipe(pending_->verifier);
        pending_ = PendingLogin{std::move(verifier), redirect_uri, crypto::sha256(state), clock_()};
    }
    std::string url = "https://" + std::string(kAccountsHost) + "/o/oauth2/v2/auth?" +
                      query({{"client_id", *client_id_},
                             {"redirect_uri", redirect_uri},
                             {"response_type", "code"},
                             {"scope", kReadonlyScope},
                             {"access_type", "offline"},
                             {"prompt", "select_account consent"},
                             {"include_granted_scopes", "false"},
                             {"state", state},
                             {"code_challenge", challenge},
                             {"code_challenge_method", "S256"}});
    wipe(state);
    co_return url;
}

Status YoutubeOauthService::open_authorization_url(std::string_view url) const {
    KV_TRY_STATUS(check_authorization_url(url));
    if (!platform::open_url(url).ok()) return Error::coded("youtube_oauth_browser_open_failed");
    return {};
}

Status YoutubeOauthService::decline_login(std::string_view state) {
    if (state.size() > kStateLimit) return Error::coded("youtube_oauth_callback_invalid");
    const std::string digest = crypto::sha256(state);
    std::lock_guard lock(pending_mutex_);
    if (!pending_) return Error::coded("youtube_oauth_login_not_pending");
    if (!crypto::constant_time_equals(digest, pending_->state_hash)) return Error::coded("youtube_oauth_state_mismatch");
    wipe(pending_->verifier);
    pending_.reset();
    return {};
}

asio::awaitable<Result<std::pair<std::string, std::string>>> YoutubeOauthService::own_channel(
    const std::string& access_token) {
    policy_->count_request();
    std::string url = std::string(kApisOrigin) + "/youtube/v3/channels?" +
                      query({{"part", "id,snippet"}, {"mine", "true"}, {"fields", "items(id,snippet(title))"},
                             {"maxResults", "1"}});
    net::HttpRequest request = api_request(std::move(url), access_token);
    request.max_body_bytes = kChannelBodyLimit;
    auto sent = co_await http_.send(std::move(request));
    if (!sent.ok()) {
        const bool unread = sent.error().code() == "response_too_large" || sent.error().code() == "response_read_failed";
        co_return Error::coded(unread ? "youtube_channel_response_invalid" : "youtube_channel_request_failed");
    }
    if (sent->status < 200 || sent->status > 299) co_return Error::coded("youtube_channel_access_failed");
    const Json body = Json::parse(sent->body, nullptr, false);
    const Error invalid = Error::coded("youtube_channel_response_invalid");
    if (!body.is_object()) co_return invalid;
    auto items = body.find("items");
    if (items == body.end() || items->empty()) {
        if (items != body.end() && !items->is_array()) co_return invalid;
        co_return Error::coded("youtube_channel_not_found");
    }
    if (!items->is_array()) co_return invalid;
    for (const Json& item : *items) {
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !item.contains("snippet") ||
            !item["snippet"].is_object() || !item["snippet"].contains("title") || !item["snippet"]["title"].is_string())
            co_return invalid;
    }
    const Json& first = (*items)[0];
    co_return std::pair{first["id"].get<std::string>(), first["snippet"]["title"].get<std::string>()};
}

asio::awaitable<Result<YoutubeOauthStatus>> YoutubeOauthService::complete_login(std::string code, std::string state) {
    auto discovery_guard = co_await discovery_lock_.lock();
    auto operation_guard = co_await operation_lock_.lock();
    if (logout_pending_) co_return Error::coded("youtube_oauth_token_delete_failed");
    if (state.size() > kStateLimit || code.empty() || code.size() > kCodeLimit)
        co_return Error::coded("youtube_oauth_callback_invalid");
    const std::string digest = crypto::sha256(state);
    PendingLogin login;
    {
        std::lock_guard lock(pending_mutex_);
        if (!pending_) co_return Error::coded("youtube_oauth_login_not_pending");
        // Every byte is compared; a wrong state leaves the sign-in pending.
        if (!crypto::constant_time_equals(digest, pending_->state_hash))
            co_return Error::coded("youtube_oauth_state_mismatch");
        if (clock_() - pending_->created_at > kPendingLifetime) {
            wipe(pending_->verifier);
            pending_.reset();
            co_return Error::coded("youtube_oauth_login_expired");
        }
        // Taken out here: the same state can never complete twice.
        login = std::move(*pending_);
        pending_.reset();
        ++completing_;
    }
    struct Completed {
        std::atomic<int>& count;
        ~Completed() { --count; }
    } completed{completing_};
    if (!broker_url_) {
        wipe(login.verifier);
        co_return Error::coded("youtube_oauth_broker_not_configured");
    }
    std::string body =
        broker_body({{"code", code}, {"codeVerifier", login.verifier}, {"redirectUri", login.redirect_uri}});
    wipe(login.verifier);
    wipe(code);
    auto answer = co_await broker_call("v1/token/exchange", std::move(body), "youtube_oauth_token_exchange_failed");
    if (!answer.ok()) co_return answer.error();
    TokenResponse token = std::move(*answer);
    auto forget = [&] {
        wipe(token.access_token);
        wipe(token.refresh_token);
        wipe(token.device_proof);
    };
    if (auto valid = validate_token_response(token, true); !valid.ok()) {
        forget();
        co_return valid.error();
    }
    auto channel = co_await own_channel(token.access_token);
    if (!channel.ok()) {
        forget();
        co_return channel.error();
    }
    StoredCredentials fresh;
    fresh.refresh_token = token.refresh_token;
    fresh.broker_device_proof = token.device_proof;
    fresh.scope = std::string(kReadonlyScope);
    fresh.channel_id = channel->first;
    fresh.channel_title = channel->second;
    fresh.created_at = time::format_rfc3339_millis(std::chrono::floor<std::chrono::milliseconds>(clock_()));
    if (auto written = write_token_file(token_path_, fresh); !written.ok()) {
        forget();
        wipe(fresh.refresh_token);
        wipe(fresh.broker_device_proof);
        co_return written.error();
    }
    {
        std::lock_guard lock(credentials_mutex_);
        if (credentials_) {
            wipe(credentials_->refresh_token);
            wipe(credentials_->broker_device_proof);
        }
        credentials_ = std::move(fresh);
    }
    cache_token(std::move(token.access_token), token.expires_in);
    forget();
    reauth_required_ = false;
    ++discovery_epoch_;
    co_return status();
}

YoutubeOauthStatus YoutubeOauthService::cancel_login() {
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_) wipe(pending_->verifier);
        pending_.reset();
    }
    return status();
}

asio::awaitable<Result<std::string>> YoutubeOauthService::access_token() {
    auto operation_guard = co_await operation_lock_.lock();
    if (logout_pending_) co_return Error::coded("youtube_oauth_token_delete_failed");
    if (reauth_required_) co_return Error::coded("youtube_oauth_reauth_required");
    {
        std::lock_guard lock(cache_mutex_);
        if (cached_ && clock_() + kAccessTokenMargin < cached_->expires_at) co_return cached_->token;
    }
    std::string refresh_token, device_proof;
    {
        std::lock_guard lock(credentials_mutex_);
        if (!credentials_) co_return Error::coded("youtube_oauth_login_required");
        refresh_token = credentials_->refresh_token;
        device_proof = credentials_->broker_device_proof;
    }
    std::string body = broker_body({{"deviceProof", device_proof}, {"refreshToken", refresh_token}});
    wipe(refresh_token);
    wipe(device_proof);
    auto answer = co_await broker_call("v1/token/refresh", std::move(body), "youtube_oauth_refresh_failed");
    if (!answer.ok()) {
        if (public_error_code(answer.error()) == "youtube_oauth_reauth_required") reauth_required_ = true;
        co_return answer.error();
    }
    TokenResponse token = std::move(*answer);
    if (auto valid = validate_token_response(token, false); !valid.ok()) {
        reauth_required_ = true;
        wipe(token.access_token);
        wipe(token.refresh_token);
        wipe(token.device_proof);
        co_return valid.error();
    }
    if (!token.refresh_token.empty() && !token.device_proof.empty()) {
        std::lock_guard lock(credentials_mutex_);
        if (!credentials_) co_return Error::coded("youtube_oauth_login_required");
        std::string old_refresh = std::exchange(credentials_->refresh_token, token.refresh_token);
        std::string old_proof = std::exchange(credentials_->broker_device_proof, token.device_proof);
        if (auto written = write_token_file(token_path_, *credentials_); !written.ok()) {
            wipe(credentials_->refresh_token);
            wipe(credentials_->broker_device_proof);
            credentials_->refresh_token = std::move(old_refresh);
            credentials_->broker_device_proof = std::move(old_proof);
            wipe(token.access_token);
            co_return written.error();
        }
        wipe(old_refresh);
        wipe(old_proof);
    }
    wipe(token.refresh_token);
    wipe(token.device_proof);
    std::string handed = token.access_token;
    cache_token(std::move(token.access_token), token.expires_in);
    reauth_required_ = false;
    co_return handed;
}

asio::awaitable<Result<bool>> YoutubeOauthService::logout() {
    auto operation_guard = co_await operation_lock_.lock();
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_) wipe(pending_->verifier);
        pending_.reset();
    }
    {
        std::lock_guard lock(cache_mutex_);
        if (cached_) wipe(cached_->token);
        cached_.reset();
    }
    std::optional<StoredCredentials> taken;
    {
        std::lock_guard lock(credentials_mutex_);
        taken = std::move(credentials_);
        credentials_.reset();
    }
    logout_pending_ = true;
    reauth_required_ = true;
    const Status deleted = delete_token_file(token_path_);
    if (deleted.ok()) {
        logout_pending_ = false;
        reauth_required_ = false;
    }
    // The grant is revoked at the broker whatever the local delete gave:
    // signing out on this machine must not leave it usable elsewhere.
    bool revoked = false;
    if (taken && broker_url_) {
        std::string body = broker_body({{"deviceProof", taken->broker_device_proof}, {"refreshToken", taken->refresh_token}});
        wipe(taken->refresh_token);
        wipe(taken->broker_device_proof);
        auto endpoint = broker_endpoint(*broker_url_, "v1/token/revoke");
        if (endpoint.ok()) {
            net::HttpRequest request = broker_request(std::move(*endpoint), std::move(body));
            auto sent = co_await http_.send(std::move(request));
            revoked = sent.ok() && sent->status >= 200 && sent->status <= 299;
        } else {
            wipe(body);
        }
    }
    if (taken) {
        wipe(taken->refresh_token);
        wipe(taken->broker_device_proof);
    }
    if (!deleted.ok()) co_return Error::coded("youtube_oauth_token_delete_failed");
    co_return revoked;
}

std::optional<std::string> YoutubeOauthService::channel_id() {
    std::lock_guard lock(credentials_mutex_);
    return credentials_ ? credentials_->channel_id : std::nullopt;
}

void YoutubeOauthService::mark_reauth_required() {
    reauth_required_ = true;
    std::lock_guard lock(cache_mutex_);
    if (cached_) wipe(cached_->token);
    cached_.reset();
}

YoutubeOauthStatus YoutubeOauthService::status() {
    YoutubeOauthStatus s;
    s.available = client_id_.has_value() && broker_url_.has_value();
    s.reauth_required = reauth_required_;
    std::lock_guard credentials_lock(credentials_mutex_);
    std::lock_guard pending_lock(pending_mutex_);
    s.pending = pending_alive_locked() || completing_.load() > 0;
    if (credentials_) {
        s.channel_id = credentials_->channel_id;
        s.channel_title = credentials_->channel_title;
    }
    s.authenticated = credentials_.has_value() && !reauth_required_ && !logout_pending_;
    return s;
}

}  // namespace korvanel::youtube_oauth
