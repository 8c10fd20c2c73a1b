// The sign-in against stand-ins of the token broker and the Data API, both
// reached under their real-looking host names through the test seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/async/io_runtime.h"
#include "core/crypto.h"
#include "core/ids.h"
#include "harness/https_stand_in.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::youtube_oauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::HttpsStandIn;
using testing::StandInRequest;
using testing::StandInResponse;

constexpr std::string_view kClientId = "1234567890-korvanel.apps.googleusercontent.com";
// The channel lookup answers with this id, every item from live_item carries it as channelId, and
// the discovery tests pass it in as the channel to search, so the three must stay the same value.
constexpr std::string_view kChannel = "UC0123456789abcdefghij_-";

// Plays both remote services at once and records what they were asked. The server calls answer
// while a test thread changes or reads the same fields, which is why the mutex exists. Tests steer
// the replies by setting fields such as expires_in or refresh_code before the call that should see
// them.
struct Peers {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> broker_calls;  // path, body
    // Data API targets in arrival order. Signing in puts the channel lookup at index 0, and the
    // broadcast replies count on that slot being filled.
    std::vector<std::string> api_targets;
    std::string expected_challenge;
    bool challenge_matched = false;
    // Goes into every token reply, for the exchange as well as for refreshes, so a test that wants
    // a short first token must set it before signing in.
    std::int64_t expires_in = 3600;
    std::string refresh_code;  // non-empty: refresh refused with this broker code
    int revoke_status = 200;
    std::atomic<int> refreshes{0};

    std::vector<StandInResponse> broadcast_pages;  // answered in turn

    StandInResponse answer(const StandInRequest& r) {
        std::lock_guard lock(mutex);
        if (r.target.starts_with("/youtube/v3/liveBroadcasts")) {
            api_targets.push_back(r.target);
            // The request was just appended, so n is its index and page n - 1 answers it. With
            // index 0 taken and two pages set, requests at 1 and 2 get pages 0 and 1, and a third
            // at index 3 gets a 500, so one fetch too many shows up as a failure.
            const std::size_t n = api_targets.size() - 1;
            return n < broadcast_pages.size() + 1 && n > 0 ? broadcast_pages[n - 1] : StandInResponse{500, {}, "{}"};
        }
        if (r.target.starts_with("/youtube/v3/channels")) {
            api_targets.push_back(r.target);
            return {200, {{"content-type", "application/json"}},
                    R"({"items":[{"id":")" + std::string(kChannel) + R"(","snippet":{"title":"Kênh Marathon"}}]})"};
        }
        // Exceptions are switched off, so a body that is not JSON is recorded as a discarded value
        // instead of throwing here.
        Json body = Json::parse(r.body, nullptr, false);
        // Recorded before the path is examined, so refused and unknown calls are kept too, and the
        // count that token reads already includes the current call.
        broker_calls.emplace_back(r.target, body);
        if (r.target == "/v1/token/exchange") {
            const std::string verifier = body.value("codeVerifier", "");
            // Repeats the PKCE S256 step: the challenge is the unpadded base64url form of the
            // verifier's SHA-256 hash. Trailing '=' signs are stripped below because the address
            // carries the challenge without them.
            std::string challenge = base64url_encode(crypto::sha256(verifier));
            while (!challenge.empty() && challenge.back() == '=') challenge.pop_back();
            // True only if the verifier sent now belongs to the challenge seen in the latest
            // authorization address and is 86 characters long, within the 43 to 128 that PKCE
            // allows.
            challenge_matched = challenge == expected_challenge && verifier.size() == 86;
            return token("refresh-1", "proof-1");
        }
        if (r.target == "/v1/token/refresh") {
            // Counted before the refusal check, so a refused refresh counts as well.
            ++refreshes;
            if (!refresh_code.empty()) return {401, {}, R"({"code":")" + refresh_code + "\"}"};
            // An empty refresh token leaves refreshToken out of the reply, so the client has to go
            // on using the one from the exchange.
            return token("", "");
        }
        if (r.target == "/v1/token/revoke") return {revoke_status, {}, "{}"};
        return {404, {}, "{}"};
    }
    // Runs with the mutex already held by answer and must not lock it again, since std::mutex is
    // not recursive. The access token is numbered by broker calls: a first exchange yields
    // access-1 and a refresh right after it access-2, which lets tests tell a new token from a
    // cached one.
    StandInResponse token(std::string_view refresh, std::string_view proof) const {
        Json t = {{"accessToken", "access-" + std::to_string(broker_calls.size())},
                  {"expiresIn", expires_in},
                  {"tokenType", "Bearer"},
                  {"scope", std::string(kReadonlyScope)},
                  {"deviceProof", proof.empty() ? "proof-1" : std::string(proof)}};
        if (!refresh.empty()) t["refreshToken"] = std::string(refresh);
        return {200, {{"content-type", "application/json"}}, t.dump()};
    }
};

// Returns pairs in a vector, not a map, so the order of the parameters and any duplicates survive
// for the order check. The argument must be an absolute address that parses, as the parse result
// is used directly.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    auto u = boost::urls::parse_uri(url);
    for (auto p : u->params()) out.emplace_back(p.key, p.value);
    return out;
}

// A free coroutine that takes the service by value, so its frame keeps the service alive while
// suspended. The slot behind out must outlive the call; it stays empty if the call never finishes.
asio::awaitable<void> ask_token(std::shared_ptr<YoutubeOauthService> s, std::optional<Result<std::string>>* out) {
    *out = co_await s->access_token();
}

// Each test gets its own directory, certificate authority, server and runtime. Services made
// within one test share the token file and the clock offset, which is how restarts and the passing
// of time are played out.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca.ca_file().c_str(), 1);
        const std::string port = std::to_string(server.port());
        // Both host names lead to the same port, so one server plays both services and answer can
        // tell them apart by path alone. The members are built before SetUp runs, so the port is
        // already known.
        const std::string resolve = "broker.korvanel.test:443:127.0.0.1:" + port + ",www.googleapis.com:443:127.0.0.1:" + port;
        ::setenv("KORVANEL_TEST_RESOLVE", resolve.c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so values left behind would reach later
        // tests.
        for (auto v : {"XDG_DATA_HOME", "KORVANEL_TEST_CA_FILE", "KORVANEL_TEST_RESOLVE"}) ::unsetenv(v);
    }
    std::filesystem::path token_path() const { return root.path() / "data" / "youtube-oauth-token.dpapi"; }
    // Every call builds a new service over the same token path, so a second call within a test
    // acts as a restart that knows only what is on disk.
    std::shared_ptr<YoutubeOauthService> service() {
        auto s = YoutubeOauthService::initialize(io, kClientId, "https://broker.korvanel.test", token_path()).value();
        // The clock is real time plus offset, read afresh on each call, so a test can move a
        // running service forward. The lambda captures the fixture, so the service must not be
        // used after the fixture is gone.
        s->set_clock_for_tests([this] { return time::now_utc_precise() + std::chrono::seconds(offset.load()); });
        return s;
    }
    template <class T>
    T run(asio::awaitable<T> aw) {
        return io.block_on(std::move(aw));
    }
    // Starts a sign-in and returns its state, recording the challenge the broker must see.
    std::string start(YoutubeOauthService& s) {
        auto url = run(s.start_login("http://127.0.0.1:3000"));
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // function that returns a string.
        EXPECT_TRUE(url.ok());
        std::string state;
        for (auto& [k, v] : query_of(*url)) {
            if (k == "state") state = v;
            if (k == "code_challenge") {
                std::lock_guard lock(peers.mutex);
                // Each start overwrites the previous challenge, so only the verifier of the newest
                // sign-in can match at the broker.
                peers.expected_challenge = v;
            }
        }
        return state;
    }
    // Leaves one broker call, the exchange, and one API target, the channel lookup, on record;
    // later indexes and token numbers build on that.
    std::shared_ptr<YoutubeOauthService> signed_in() {
        auto s = service();
        const std::string state = start(*s);
        EXPECT_TRUE(run(s->complete_login("code-1", state)).ok());
        return s;
    }

    testing::TempRoot root;
    testing::TestCa ca{root.path()};
    Peers peers;
    // Declared after peers because its handler uses them: members are destroyed in reverse order,
    // so the server goes before the state it answers from.
    HttpsStandIn server{ca.issue({"broker.korvanel.test", "www.googleapis.com"}),
                        [this](const StandInRequest& r) { return peers.answer(r); }};
    async::IoRuntime io{async::IoRuntimeOptions{2, 2}};
    std::atomic<long long> offset{0};
};

TEST_F(SignIn, AuthorizationAddressCarriesTheParametersInOrder) {
    auto s = service();
    auto url = run(s->start_login("http://127.0.0.1:3000/sources"));
    ASSERT_TRUE(url.ok());
    EXPECT_TRUE(url->starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id="));
    EXPECT_TRUE(check_authorization_url(*url).ok());
    // Searched in the raw address, since query_of returns decoded values and would hide how the
    // space is encoded.
    EXPECT_NE(url->find("&prompt=select_account+consent&"), std::string::npos);
    std::vector<std::string> keys;
    for (auto& [k, v] : query_of(*url)) keys.push_back(k);
    const std::vector<std::string> expected = {"client_id", "redirect_uri", "response_type", "scope", "access_type",
                                               "prompt", "include_granted_scopes", "state", "code_challenge",
                                               "code_challenge_method"};
    EXPECT_EQ(keys, expected);
    // The path /sources given above is dropped: the redirect address is the origin with a bare
    // slash. Index 1 is redirect_uri and index 9 code_challenge_method in the order just checked.
    EXPECT_EQ(query_of(*url)[1].second, "http://127.0.0.1:3000/");
    EXPECT_EQ(query_of(*url)[9].second, "S256");
    EXPECT_TRUE(s->status().pending);
}

TEST_F(SignIn, CallbackCompletesOnceAndTheSealedFileSurvivesARestart) {
    auto s = service();
    const std::string first = start(*s);
    const std::string second = start(*s);
    // The second start replaced the first one's state. The mismatch must not use up the pending
    // sign-in, because the next call completes it.
    EXPECT_EQ(run(s->complete_login("code-1", first)).error().code(), "youtube_oauth_state_mismatch");
    auto done = run(s->complete_login("code-1", second));
    ASSERT_TRUE(done.ok()) << done.error().code();
    EXPECT_TRUE(done->authenticated);
    EXPECT_EQ(done->channel_title, "Kênh Marathon");
    EXPECT_TRUE(peers.challenge_matched);
    // The verifier is copied from the recorded body because the test cannot know it in advance;
    // challenge_matched has checked it above. The comparison thus proves that the body has these
    // three fields and no others.
    EXPECT_EQ(peers.broker_calls[0].second,
              (Json{{"code", "code-1"}, {"codeVerifier", peers.broker_calls[0].second["codeVerifier"]},
                    {"redirectUri", "http://127.0.0.1:3000/"}}));
    EXPECT_EQ(peers.api_targets.at(0),
              "/youtube/v3/channels?part=id%2Csnippet&mine=true&fields=items%28id%2Csnippet%28title%29%29&maxResults=1");
    // The same code and state again: success has consumed the pending sign-in.
    EXPECT_EQ(run(s->complete_login("code-1", second)).error().code(), "youtube_oauth_login_not_pending");

    std::ifstream in(token_path(), std::ios::binary);
    const std::string sealed((std::istreambuf_iterator<char>(in)), {});
    // The refresh token must not be readable in the file as plain text.
    EXPECT_EQ(sealed.find("refresh-1"), std::string::npos);
    auto restarted = service();
    EXPECT_TRUE(restarted->status().authenticated);
    EXPECT_EQ(restarted->status().channel_id, std::string(kChannel));
    EXPECT_EQ(status_json(restarted->status())["storageSecurity"], "linux-user-key-current-user");
}

TEST_F(SignIn, ASignInOlderThanTenMinutesExpires) {
    auto s = service();
    const std::string state = start(*s);
    // 601 seconds is one past the ten minutes. The expired attempt is also dropped, so the second
    // try finds nothing pending.
    offset = 601;
    EXPECT_EQ(run(s->complete_login("code", state)).error().code(), "youtube_oauth_login_expired");
    EXPECT_EQ(run(s->complete_login("code", state)).error().code(), "youtube_oauth_login_not_pending");
    const std::string again = start(*s);
    EXPECT_EQ(run(s->complete_login("", again)).error().code(), "youtube_oauth_callback_invalid");
    EXPECT_EQ(run(s->complete_login(std::string(4097, 'c'), again)).error().code(), "youtube_oauth_callback_invalid");
    // An overlong state is reported as invalid, not as a mismatch, so its size is checked before
    // it is compared. None of the three rejected callbacks may end the sign-in, which the last
    // line confirms.
    EXPECT_EQ(run(s->complete_login("c", std::string(257, 's'))).error().code(), "youtube_oauth_callback_invalid");
    EXPECT_TRUE(s->status().pending);
}

TEST_F(SignIn, TwentyConcurrentCallersAfterExpiryMakeOneRefresh) {
    auto s = signed_in();
    auto cached = run(s->access_token());
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(peers.refreshes.load(), 0);
    // The clock moves to 3540 of 3600 seconds, leaving at most 60.
    offset = 3600 - 60;  // within the last minute: refresh
    // Sized once up front, because the coroutines hold pointers to the elements and growth would
    // move them.
    std::vector<std::optional<Result<std::string>>> results(20);
    std::vector<std::future<void>> calls;
    for (auto& r : results) calls.push_back(asio::co_spawn(io.executor(), ask_token(s, &r), asio::use_future));
    std::set<std::string> tokens;
    // Waits for every call before any result is read, and rethrows an exception from a coroutine.
    for (auto& c : calls) c.get();
    for (auto& t : results) {
        ASSERT_TRUE(t && t->ok()) << (t ? t->error().code() : "none");
        tokens.insert(**t);
    }
    EXPECT_EQ(peers.refreshes.load(), 1);
    // The set folds equal strings together, so size 1 means all twenty callers got the same token,
    // and the next check shows it is not the cached one.
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_NE(*tokens.begin(), *cached);
    const Json refresh_body = peers.broker_calls.back().second;
    EXPECT_EQ(refresh_body, (Json{{"deviceProof", "proof-1"}, {"refreshToken", "refresh-1"}}));
}

TEST_F(SignIn, ShortLifetimesRefreshEveryTime) {
    // With 30 seconds the token is inside the last minute from the moment it is issued, so three
    // calls make three refreshes. The exchange is not counted.
    peers.expires_in = 30;
    auto s = signed_in();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(s->access_token()).ok());
    EXPECT_EQ(peers.refreshes.load(), 3);
}

TEST_F(SignIn, RefusedDeviceProofAsksForANewSignInWithoutFurtherCalls) {
    peers.expires_in = 30;
    auto s = signed_in();
    peers.refresh_code = "device_proof_mismatch";
    EXPECT_EQ(run(s->access_token()).error().code(), "youtube_oauth_reauth_required");
    // The second call gives the same error while the counter stays at 1, so the refusal is
    // remembered and the broker is not asked again.
    EXPECT_EQ(run(s->access_token()).error().code(), "youtube_oauth_reauth_required");
    EXPECT_EQ(peers.refreshes.load(), 1);
    EXPECT_TRUE(s->status().reauth_required);
    EXPECT_FALSE(s->status().authenticated);
}

TEST_F(SignIn, LogoutRevokesAndDeletesAndStandsWhenTheBrokerFails) {
    auto s = signed_in();
    auto revoked = run(s->logout());
    ASSERT_TRUE(revoked.ok());
    // The value tells whether the broker accepted the revocation. With a 503 further down, logout
    // still succeeds and deletes the file, but the value is false.
    EXPECT_TRUE(*revoked);
    EXPECT_EQ(peers.broker_calls.back().first, "/v1/token/revoke");
    EXPECT_EQ(peers.broker_calls.back().second, (Json{{"deviceProof", "proof-1"}, {"refreshToken", "refresh-1"}}));
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    EXPECT_FALSE(s->status().authenticated);
    EXPECT_EQ(run(s->access_token()).error().code(), "youtube_oauth_login_required");

    auto again = signed_in();
    peers.revoke_status = 503;
    revoked = run(again->logout());
    ASSERT_TRUE(revoked.ok());
    EXPECT_FALSE(*revoked);
    EXPECT_FALSE(std::filesystem::exists(token_path()));
}

TEST_F(SignIn, AFailedLocalDeleteStillRevokesAndBlocksSignIn) {
    auto s = signed_in();
    // A directory placed at the marker path makes the local part of logout fail, while the
    // revocation must still be sent.
    std::filesystem::create_directories(logout_marker_path(token_path()));
    auto revoked = run(s->logout());
    EXPECT_EQ(revoked.error().code(), "youtube_oauth_token_delete_failed");
    EXPECT_EQ(peers.broker_calls.back().first, "/v1/token/revoke");
    EXPECT_TRUE(s->status().reauth_required);
    EXPECT_EQ(run(s->start_login("http://127.0.0.1:3000")).error().code(), "youtube_oauth_token_delete_failed");
    // A new service has no memory of the failed logout, so it must find the need for a new sign-in
    // on disk.
    auto restarted = service();
    EXPECT_FALSE(restarted->status().authenticated);
    EXPECT_TRUE(restarted->status().reauth_required);
}

// The defaults describe a broadcast that is live and has started. Arguments are pasted in
// unescaped, so they must not contain quotes or backslashes.
std::string live_item(std::string_view id, std::string_view start = "2026-01-01T00:00:00Z",
                      std::string_view status = "live") {
    return R"({"id":")" + std::string(id) + R"(","snippet":{"channelId":")" + std::string(kChannel) +
           R"(","actualStartTime":")" + std::string(start) + R"("},"status":{"lifeCycleStatus":")" +
           std::string(status) + "\"}}";
}
// An empty next leaves nextPageToken out, which marks the last page. For example, no items and
// "p2" give {"items":[],"nextPageToken":"p2"}.
StandInResponse page(std::vector<std::string> items, std::string_view next = "") {
    std::string body = "{\"items\":[";
    for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
    body += "]";
    if (!next.empty()) body += ",\"nextPageToken\":\"" + std::string(next) + "\"";
    return {200, {{"content-type", "application/json"}}, body + "}"};
}

TEST(YoutubeDiscoveryRules, RetryAfterIsWholeSecondsCappedAtADay) {
    EXPECT_EQ(read_retry_after("+30"), 30s);
    EXPECT_EQ(read_retry_after("999999"), 86400s);
    EXPECT_EQ(read_retry_after("30s"), std::nullopt);
    EXPECT_EQ(read_retry_after("+"), std::nullopt);
    EXPECT_EQ(read_retry_after("-5"), std::nullopt);
    // A number too large to hold is refused, whereas 999999 is readable and is cut to 86400, the
    // seconds in a day.
    EXPECT_EQ(read_retry_after("99999999999999999999999"), std::nullopt);
}

TEST_F(SignIn, DiscoveryFindsTheOneLiveBroadcastWithinThreePages) {
    const std::string a = "abcdefghijk", b = "bbcdefghijk";
    struct Case {
        std::vector<StandInResponse> pages;
        std::string expected;  // a video id, "none", "several" or an error code
    };
    // In order: two ids are ambiguous; one id repeated across pages counts once; a completed
    // broadcast is ignored; a third page that still names a next one ends the search undecided; a
    // repeated page token is an error, as is a start time in the future; a 401 asks for a new
    // sign-in.
    const Case cases[] = {
        {{page({live_item(a), live_item(b)})}, "several"},
        {{page({live_item(a)}, "p2"), page({live_item(a)})}, a},
        {{page({live_item(a, "2026-01-01T00:00:00Z", "complete")})}, "none"},
        {{page({}, "p2"), page({}, "p3"), page({}, "p4")}, "youtube_web_discovery_selection_required"},
        {{page({}, "p2"), page({}, "p2")}, "youtube_web_discovery_unavailable"},
        {{page({live_item(a, "2099-01-01T00:00:00Z")})}, "youtube_web_discovery_unavailable"},
        {{StandInResponse{401, {}, "{}"}}, "youtube_oauth_reauth_required"},
    };
    auto s = signed_in();
    for (const auto& c : cases) {
        {
            std::lock_guard lock(peers.mutex);
            // Fills index 0, where the channel lookup would be, so each case's first request is
            // answered by its first page.
            peers.api_targets = {"channel lookup"};
            peers.broadcast_pages = c.pages;
        }
        auto found = run(discover_live_video(*s, s->policy(), std::string(kApisOrigin) + std::string(kLiveBroadcastsPath),
                                             "access", std::string(kChannel)));
        std::string got = !found.ok() ? found.error().code()
                          : found->kind == LiveDiscovery::Kind::live ? found->video_id
                          : found->kind == LiveDiscovery::Kind::none ? "none"
                                                                     : "several";
        EXPECT_EQ(got, c.expected);
    }
    // One service ran all the cases, so this shows that none of them, not even the failures,
    // started a retry pause.
    EXPECT_FALSE(s->policy().retry_pause_remaining(time::now_utc_precise()));
}

TEST_F(SignIn, ARateRefusalPausesDiscoveryAcrossARestart) {
    auto s = signed_in();
    {
        std::lock_guard lock(peers.mutex);
        peers.api_targets = {"channel lookup"};
        peers.broadcast_pages = {StandInResponse{
            403, {{"retry-after", "90"}}, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})"}};
    }
    const std::string endpoint = std::string(kApisOrigin) + std::string(kLiveBroadcastsPath);
    auto found = run(discover_live_video(*s, s->policy(), endpoint, "access", std::string(kChannel)));
    EXPECT_EQ(found.error().code(), "youtube_web_discovery_unavailable");
    auto pause = s->policy().retry_pause_remaining(time::now_utc_precise());
    ASSERT_TRUE(pause);
    // The reply asks for 90 seconds; the margin of five allows for real time passing before the
    // check.
    EXPECT_GT(pause->remaining, 85s);
    EXPECT_EQ(pause->kind, youtube_api_policy::YoutubeStreamFailure::RateLimit);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "data" / "youtube-api-cooldown.json"));
    // The new service can learn of the pause only from the cooldown file, which lies beside the
    // token file.
    auto restarted = service();
    EXPECT_TRUE(restarted->policy().retry_pause_remaining(time::now_utc_precise()));
}

}  // namespace
}  // namespace korvanel::youtube_oauth
