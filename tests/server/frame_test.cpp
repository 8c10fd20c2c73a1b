// The request frame without sockets: the route table, routing, guards,
// security headers, error form, overlay topics and the embedded fixture pages.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_records/history_bundle.h"
#include "engine_records/history_texts_table.h"
#include "engine_records/timer_rules.h"
#include "server/blocking.h"
#include "server/embedded_assets.h"
#include "server/fonts.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime_channel.h"
#include "server/overlay_realtime.h"
#include "server/router.h"

namespace korvanel::server {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kOrigin = "http://127.0.0.1:3000";

struct Frame {
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
    Router router;
    async::ShutdownSignal signal = async::ShutdownSignal::create();

    explicit Frame(std::optional<std::string> admin = std::nullopt) {
        state->admin_token = std::move(admin);
        state->control_token = std::string(64, 'a');
        state->shutdown = signal.sender();
        state->dashboard_origin = [] { return std::optional<std::string>(kOrigin); };
        router = make_router(state);
    }

    Response call(Request request) {
        asio::io_context io;
        Reply reply;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { reply = co_await router.impl()->handle(std::move(request)); },
            asio::detached);
        io.run();
        return std::get<Response>(std::move(reply));
    }
};

Request make(std::string method, std::string target, Headers extra = {}, std::string peer = "127.0.0.1") {
    Request r;
    r.method = std::move(method);
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = {{"Host", "127.0.0.1:3000"}};
    for (auto& h : extra) {
        if (h.name == "Host") r.headers.clear();
    }
    for (auto& h : extra) r.headers.push_back(std::move(h));
    r.peer = PeerAddress::parse(peer);
    return r;
}

std::string error_code(const Response& r) {
    const auto body = json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : std::string();
}

TEST(RouteTable, HasEveryRouteOnceWithItsLimitAndGuards) {
    const auto routes = route_table();
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    std::set<std::string_view> paths;
    for (const auto& r : routes) {
        EXPECT_TRUE(pairs.emplace(r.path, r.method).second) << r.method << " " << r.path;
        paths.insert(r.path);
    }
    EXPECT_EQ(routes.size(), 129u);
    EXPECT_EQ(paths.size(), 111u);

    struct Row {
        std::string_view path, method;
        std::size_t limit;
        std::vector<Guard> guards;
    };
    const Row rows[] = {
        {"/api/throwing-sticker/assets", "POST", 5'242'880, {Guard::loopback, Guard::admin_token}},
        {"/api/configuration/preview", "POST", 268'500'992, {Guard::loopback, Guard::origin, Guard::admin_token}},
        {"/api/emote-wall", "PUT", kDefaultBodyLimit, {Guard::loopback, Guard::origin, Guard::admin_token}},
        {"/api/integrations/youtube/oauth/start", "POST", kDefaultBodyLimit,
         {Guard::loopback, Guard::admin_token, Guard::origin}},
        {"/api/events/history/import", "POST", runtime::history_texts::kLongestFileBytes, {Guard::admin_token}},
        {"/api/configuration/export/left-out/{id}", "GET", kDefaultBodyLimit, {Guard::loopback, Guard::admin_token}},
        {"/api/migrations/v3.8.2", "POST", 20'971'520, {Guard::admin_token}},
        {"/webhooks/gank", "POST", 524'288, {}},
        {"/ws", "GET", kDefaultBodyLimit, {Guard::loopback, Guard::origin}},
        {"/api/system/shutdown", "POST", kDefaultBodyLimit, {Guard::loopback}},
    };
    for (const auto& row : rows) {
        const auto it = std::find_if(routes.begin(), routes.end(),
                                     [&](const RouteSpec& r) { return r.path == row.path && r.method == row.method; });
        ASSERT_NE(it, routes.end()) << row.path;
        EXPECT_EQ(it->body_limit, row.limit) << row.path;
        EXPECT_EQ(std::vector<Guard>(it->guards.begin(), it->guards.begin() + it->guard_count), row.guards) << row.path;
    }
}

// What the export writes, the import takes: a file of the most events the
// import allows, each a donation with every text at its bound and the rule
// snapshot of a rule with a dozen bonuses, is within the import's limit.
TEST(RouteTable, HistoryImportTakesTheLargestFileTheExportWrites) {
    runtime::HistoryDonation longest;
    for (const auto& text : runtime::history_texts::kDonationTexts) {
        const std::string value(static_cast<std::size_t>(text.max), 'x');
        if (const auto* member = std::get_if<std::string runtime::HistoryDonation::*>(&text.member)) {
            longest.**member = value;
        } else if (const auto* optional = std::get_if<std::optional<std::string> runtime::HistoryDonation::*>(&text.member)) {
            longest.**optional = value;
        }
    }
    longest.quantity = 1'000'000;
    longest.original_amount = "123456789012345678901234567890.123456789";
    longest.original_currency = "VND";
    longest.amount_vnd = "123456789012345678901234567890";
    longest.valuation_method = "membership_price_exact";
    longest.status = "needs_review";
    longest.added_seconds = -1'000'000'000'000'000;
    runtime::EventRuleSnapshot rule{runtime::default_timer_rule(), runtime::default_reduction_rule()};
    for (int i = 0; i < 12; ++i) {
        rule.timer_rule.bonuses.push_back({"1000000000" + std::to_string(i), 86'400 + i});
        rule.timer_rule.multipliers["source_" + std::to_string(i)] = "1.25";
    }
    longest.rule_snapshot = runtime::to_json(rule);
    longest.occurred_at = "2026-12-31T23:59:59.999+07:00";
    longest.created_at = "2026-12-31T23:59:59.999Z";

    runtime::HistoryBundle empty;
    empty.exported_at = "2026-12-31T23:59:59.999Z";
    empty.timer = {1'000'000'000'000'000, "running"};
    runtime::HistoryBundle one = empty;
    one.donations.push_back(longest);
    const std::size_t envelope = runtime::to_text(empty).size();
    const std::size_t record = runtime::to_text(one).size() - envelope;
    const std::size_t largest = envelope + runtime::history_texts::kMostEvents * (record + 1);
    const auto import = match_route(route_table(), "/api/events/history/import", "POST");
    ASSERT_EQ(import.kind, RouteMatch::Kind::routed);
    EXPECT_LE(largest, import.route->body_limit) << "a record of " << record << " bytes";
}

TEST(RouteTable, StaticSegmentsWinOverParameters) {
    const auto m = match_route(route_table(), "/api/alerts/media/refresh", "POST");
    ASSERT_EQ(m.kind, RouteMatch::Kind::routed);
    EXPECT_EQ(m.route->path, "/api/alerts/media/refresh");
    const auto p = match_route(route_table(), "/api/alerts/media/abc%20d", "GET");
    ASSERT_EQ(p.kind, RouteMatch::Kind::routed);
    EXPECT_EQ(p.params.at(0).second, "abc d");
    const auto rest = match_route(route_table(), "/fonts/Inter/Inter.woff2", "GET");
    ASSERT_EQ(rest.kind, RouteMatch::Kind::routed);
    EXPECT_EQ(rest.params.at(0).second, "Inter/Inter.woff2");
}

TEST(RouteTable, DecodedNulInAnyParameterIsRefused) {
    for (const char* path : {"/alert-sounds/a.wav%00.txt", "/fonts/Inter%00/x.woff2", "/api/alerts/media/%00"}) {
        EXPECT_EQ(match_route(route_table(), path, "GET").kind, RouteMatch::Kind::bad_path) << path;
    }
}

struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    unsigned status;
    std::string code_or_body;  // ApiError code, or the plain body when it starts with '='
    bool security_headers = true;
    std::string peer = "127.0.0.1";
};

class Pipeline : public ::testing::TestWithParam<Case> {};

TEST_P(Pipeline, AnswersAsTheRouteTableSays) {
    const Case& c = GetParam();
    Frame frame(std::string("0123456789abcdef-admin"));
    const Response r = frame.call(make(c.method, c.target, c.headers, c.peer));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code_or_body.starts_with('=')) {
        EXPECT_EQ(r.body, c.code_or_body.substr(1));
    } else if (!c.code_or_body.empty()) {
        EXPECT_EQ(error_code(r), c.code_or_body) << r.body;
    }
    EXPECT_EQ(r.header("x-frame-options") != nullptr, c.security_headers);
}

const Headers kAdmin = {{"Authorization", "Bearer 0123456789abcdef-admin"}};

INSTANTIATE_TEST_SUITE_P(
    Routes, Pipeline,
    ::testing::Values(
        Case{"Health", "GET", "/health", {}, 200, ""},
        Case{"WrongMethod", "DELETE", "/api/rules", {}, 405, "=Method Not Allowed"},
        Case{"UnknownApiPathGet", "GET", "/api/not-a-route", {}, 404, "not_found"},
        Case{"UnknownApiPathPost", "POST", "/api/not-a-route", {}, 404, "not_found"},
        Case{"MissingBundle", "GET", "/assets/missing-123.js", {}, 404, "=Asset không tồn tại."},
        Case{"UntrustedHost", "GET", "/", {{"Host", "evil.example"}}, 403, "untrusted_host", false},
        Case{"SecondHostForeign", "GET", "/", {{"Host", "localhost:3000"}, {"Host", "evil.example"}}, 403,
             "untrusted_host", false},
        Case{"ForeignOriginWrite", "POST", "/api/timer/start", {{"Origin", "http://evil.example"}}, 403,
             "cross_origin_forbidden", false},
        Case{"UnreadableOriginWrite", "POST", "/api/timer/start", {{"Origin", "http://127.0.0.1:3000\x80"}}, 403,
             "cross_origin_forbidden", false},
        Case{"CrossSiteWrite", "POST", "/api/timer/start", {{"Sec-Fetch-Site", "Cross-Site"}}, 403,
             "cross_origin_forbidden", false},
        Case{"WriteWithoutToken", "POST", "/api/timer/start", {}, 401, "unauthorized"},
        Case{"LowerCaseBearer", "POST", "/api/timer/start",
             {{"Authorization", "bearer 0123456789abcdef-admin"}}, 401, "unauthorized"},
        Case{"TwoSpacesBearer", "POST", "/api/timer/start",
             {{"Authorization", "Bearer  0123456789abcdef-admin"}}, 401, "unauthorized"},
        Case{"FeatureNotInBuild", "POST", "/api/timer/start", kAdmin, 501, "feature_not_available"},
        Case{"LoopbackOnlyFromLan", "GET", "/api/integrations/onecomme/config", {}, 403, "loopback_only", true,
             "192.168.1.2"},
        Case{"RetiredRoute", "POST", "/api/throwing-sticker/obs-connection", {}, 410, "="},
        Case{"ShutdownWithoutToken", "POST", "/api/system/shutdown", {{"Origin", "http://evil.example"}}, 401,
             "unauthorized"},
        Case{"ShutdownFromLan", "POST", "/api/system/shutdown", {}, 403, "loopback_only", true, "::ffff:192.168.1.2"},
        Case{"FontIdTooShort", "GET", "/api/fonts/file/0123456789abcdef0123456", {}, 400, "invalid_request"},
        Case{"FontIdUnknown", "GET", "/api/fonts/file/0123456789ABCDEF01234567", {}, 404, "font_not_found"},
        Case{"FontEscape", "GET", "/fonts/..%2F..%2Fetc%2Fpasswd.ttf", {}, 404, "font_not_found"},
        Case{"OverlayStateWithoutView", "GET", "/api/overlay-state", {}, 400, "invalid_request"},
        Case{"SocketWithoutUpgrade", "GET", "/ws", {}, 400, ""},
        Case{"LanguageMalformedBeforeToken", "PUT", "/api/settings/language",
             {{"Content-Type", "application/json"}}, 400,
             "=Failed to parse the request body as JSON: syntax error while parsing value - unexpected end of input; "
             "expected '[', '{', or a literal at line 1 column 0"},
        Case{"LanguageWrongTypeBeforeToken", "PUT", "/api/settings/language", {{"Content-Type", "text/plain"}}, 415,
             "=Expected request with `Content-Type: application/json`"}),
    [](const auto& info) { return info.param.name; });

// A runtime built without a member (the engine alone, as some tests build
// it): a route that reads the member answers 501 once its guards pass, with
// the text the dashboard shows, instead of its handler running without it.
struct MissingNeedCase {
    std::string name;
    bool with_runtime;  // a runtime without its optional members; else none at all
    std::string method;
    std::string target;
    Headers headers;
};

class MissingNeed : public ::testing::TestWithParam<MissingNeedCase> {};

TEST_P(MissingNeed, AnswersFeatureNotAvailable) {
    const MissingNeedCase& c = GetParam();
    Frame frame(std::string("0123456789abcdef-admin"));
    if (c.with_runtime) frame.state->runtime = std::make_shared<runtime::AppRuntime>(runtime::make_realtime_channel());
    const Response r = frame.call(make(c.method, c.target, c.headers));
    EXPECT_EQ(r.status, 501u) << r.body;
    const auto body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), "feature_not_available") << r.body;
    EXPECT_EQ(body.value("message", ""), "Tính năng này chưa có trong bản Korvanel này.");
}

const Headers kAdminWrite = {{"Authorization", "Bearer 0123456789abcdef-admin"}, {"Origin", std::string(kOrigin)}};

INSTANTIATE_TEST_SUITE_P(
    Routes, MissingNeed,
    ::testing::Values(MissingNeedCase{"StateWithoutRuntime", false, "GET", "/api/state", {}},
                      MissingNeedCase{"AppearanceWithoutStore", true, "DELETE", "/api/settings/timer-appearance",
                                      kAdmin},
                      MissingNeedCase{"EmoteWallWithoutItsState", true, "GET", "/api/emote-wall", {}},
                      MissingNeedCase{"ThrowingStickerWithoutItsState", true, "GET", "/api/throwing-sticker", {}},
                      MissingNeedCase{"MusicEngineWithoutIt", true, "POST", "/api/music/engine", kAdmin},
                      MissingNeedCase{"MusicHotkeyWithoutTheMusic", true, "GET", "/api/music/hotkey", {}},
                      MissingNeedCase{"WebSessionWithoutIt", true, "POST",
                                      "/api/integrations/youtube/web/session/start", kAdminWrite},
                      MissingNeedCase{"ConnectorsWithoutSupervision", true, "GET", "/api/settings/connectors",
                                      kAdmin},
                      MissingNeedCase{"UpdateWithoutUpdater", true, "POST", "/api/system/update/check",
                                      kAdminWrite}),
    [](const auto& info) { return info.param.name; });

TEST(Pipeline, LanguageShapeIsCheckedBeforeTheToken) {
    Frame frame(std::string("0123456789abcdef-admin"));
    for (const std::string body : {R"({"language":"EN"})", R"({"language":"fr"})", R"({"language":1})", "{}",
                                   R"({"language":"en","x":1})", R"({"language":"en","language":"vi"})"}) {
        auto request = make("PUT", "/api/settings/language", {{"Content-Type", "application/json"}});
        request.body = body;
        EXPECT_EQ(frame.call(std::move(request)).status, 422u) << body;
    }
}

// A client that waits for leave to send its body is answered from the head
// when the head alone decides: the host guard, the route's own guards, a
// path no route handles. Otherwise it gets the leave (none here).
TEST(Pipeline, WhatTheHeadAloneDecidesIsAnsweredBeforeTheBody) {
    Frame frame(std::string("0123456789abcdef-admin"));
    const struct {
        const char* name;
        Request request;
        unsigned status;  // 0: nothing decided yet
        std::string code;
    } cases[] = {
        {"token route without the token", make("POST", "/api/events/manual"), 401, "unauthorized"},
        {"foreign origin", make("POST", "/api/events/manual", {{"Origin", "http://evil.example"}}), 403,
         "cross_origin_forbidden"},
        {"foreign host", make("POST", "/api/events/manual", {{"Host", "evil.example"}}), 403, "untrusted_host"},
        {"loopback route from the LAN", make("POST", "/api/configuration/export", {}, "192.168.1.2"), 403,
         "loopback_only"},
        {"unknown API path", make("POST", "/api/not-a-route", kAdmin), 404, "not_found"},
        {"unrouted method", make("POST", "/api/rules", kAdmin), 405, ""},
        {"every guard passed", make("POST", "/api/configuration/cancel", {kAdmin[0], {"Origin", std::string(kOrigin)}}), 0,
         ""},
    };
    for (const auto& c : cases) {
        const auto answer = frame.router.impl()->answer_before_body(c.request);
        if (c.status == 0) {
            EXPECT_FALSE(answer.has_value()) << c.name << ": " << answer->body;
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
        if (!c.code.empty()) {
            EXPECT_EQ(error_code(*answer), c.code) << c.name;
        }
    }
}

// The body and query readers answer in plain text; which refusal it is goes
// in a header, so the page never reads their words.
TEST(Pipeline, TheReadersPlainRefusalsNameTheirReason) {
    Frame frame(std::string("0123456789abcdef-admin"));
    const auto reason = [](const Response& r) {
        const auto* value = r.header("x-korvanel-reason");
        return value == nullptr ? std::string("<none>") : *value;
    };
    const struct {
        std::string content_type;
        std::string body;
        unsigned status;
        std::string reason;
    } cases[] = {
        {"text/plain", "{}", 415, "body_not_json_type"},
        {"application/json", "{", 400, "body_not_json"},
        {"application/json", R"({"language":1})", 422, "body_shape_invalid"},
    };
    for (const auto& c : cases) {
        auto request = make("PUT", "/api/settings/language", {{"Content-Type", c.content_type}});
        request.body = c.body;
        const Response r = frame.call(std::move(request));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(reason(r), c.reason) << c.body;
    }
    EXPECT_EQ(reason(query_refusal("missing field `view`")), "query_shape_invalid");
    EXPECT_EQ(query_refusal("x").body, "Failed to deserialize query string: x");
    // A wrong admin token says so as its reason, beside its code.
    const Response refused = frame.call(make("POST", "/api/timer/start"));
    EXPECT_EQ(refused.status, 401u);
    const auto body = json::parse(refused.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), "unauthorized");
    EXPECT_EQ(body.value("reason", ""), "admin_token_invalid");
}

TEST(Pipeline, AKeyRepeatedInsideTheMigrationsHistoryIsRefusedBeforeTheToken) {
    Frame frame(std::string("0123456789abcdef-admin"));
    const std::string history =
        R"({"schemaVersion":1,"schemaVersion":1,"exportedAt":"2026-01-01T00:00:00.000Z",)"
        R"("timer":{"remainingSeconds":0,"mode":"stopped"},"donations":[],"timerEvents":[]})";
    auto request = make("POST", "/api/migrations/v3.8.2", {{"Content-Type", "application/json"}});
    request.body = R"({"history":)" + history + "}";
    const Response r = frame.call(std::move(request));
    EXPECT_EQ(r.status, 422u);
    EXPECT_NE(r.body.find("history: duplicate field `schemaVersion`"), std::string::npos) << r.body;
}

TEST(Pipeline, HeadAnswersLikeGetWithoutBody) {
    Frame frame;
    const Response r = frame.call(make("HEAD", "/health"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.omit_body);
    EXPECT_FALSE(r.body.empty());
    const Response not_allowed = frame.call(make("DELETE", "/api/rules"));
    ASSERT_NE(not_allowed.header("allow"), nullptr);
    EXPECT_EQ(*not_allowed.header("allow"), "PUT");
}

TEST(Pipeline, ShutdownWithTheInstanceTokenRaisesTheSignal) {
    Frame frame;
    auto wrong = std::string(64, 'a');
    wrong.back() = 'b';
    for (const auto& token : {wrong, std::string(63, 'a'), std::string(63, 'a') + "\xC3"}) {
        EXPECT_EQ(frame.call(make("POST", "/api/system/shutdown", {{"x-korvanel-instance-token", token}})).status,
                  401u);
    }
    EXPECT_FALSE(frame.signal.is_raised());
    const Response r = frame.call(make("POST", "/api/system/shutdown", {{"x-korvanel-instance-token", std::string(64, 'a')}}));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
    EXPECT_TRUE(frame.signal.is_raised());
}

struct PageCase {
    std::string target;
    unsigned status;
    std::string type;
    std::string cache;
};

TEST(WebUi, ServesTheEmbeddedPages) {
    const PageCase cases[] = {
        {"/", 200, "text/html", "no-cache"},
        {"///index.html", 200, "text/html", "no-cache"},
        {"/overlay/timer", 200, "text/html", "no-cache"},
        {"/a.b/c", 200, "text/html", "no-cache"},
        {"/assets/entry-a1b2c3.js?v=2", 200, "text/javascript", "public, max-age=31536000, immutable"},
        {"/korvanel-favicon.svg", 200, "image/svg+xml", "public, max-age=31536000, immutable"},
        {"/starter-art/NOTICE.txt", 200, "text/plain", "public, max-age=31536000, immutable"},
        {"/Korvanel-Favicon.svg", 404, "text/plain; charset=utf-8", ""},
    };
    Frame frame;
    for (const auto& c : cases) {
        const Response r = frame.call(make("GET", c.target));
        EXPECT_EQ(r.status, c.status) << c.target;
        ASSERT_NE(r.header("content-type"), nullptr) << c.target;
        EXPECT_EQ(*r.header("content-type"), c.type) << c.target;
        if (!c.cache.empty()) {
            ASSERT_NE(r.header("cache-control"), nullptr) << c.target;
            EXPECT_EQ(*r.header("cache-control"), c.cache) << c.target;
        }
    }
    EXPECT_EQ(lookup_embedded_asset("assets\\entry-a1b2c3.js"), std::optional<std::string>("console.log(\"entry\");\n"));
}

TEST(Guards, LocalHostsAndLoopbackPeers) {
    struct HostCase {
        std::string_view host;
        bool local;
    };
    for (const auto& c : {HostCase{"LOCALHOST:3000", true}, HostCase{"127.8.9.10:3000", true},
                          HostCase{"[::1]:3000", true}, HostCase{"localhost.:3000", false},
                          HostCase{"192.168.1.5:3000", false}, HostCase{"user@localhost", true},
                          HostCase{"not a host", false}}) {
        EXPECT_EQ(is_local_host(c.host, "127.0.0.1"), c.local) << c.host;
    }
    EXPECT_TRUE(is_local_host("127.0.0.2:80", "127.0.0.2"));
    EXPECT_FALSE(is_local_host("0.0.0.0:80", "0.0.0.0"));

    struct PeerCase {
        std::string_view peer;
        bool passes;
    };
    for (const auto& c : {PeerCase{"127.0.0.2", true}, PeerCase{"::ffff:127.0.0.1", true}, PeerCase{"::1", true},
                          PeerCase{"::ffff:192.168.1.2", false}, PeerCase{"10.0.0.1", false}}) {
        EXPECT_EQ(!require_loopback_peer(PeerAddress::parse(c.peer)).has_value(), c.passes) << c.peer;
    }
    EXPECT_EQ(require_loopback_peer(std::nullopt)->status, 500);
}

TEST(Guards, StrictOriginLetsCapitalisedCrossSiteThroughToTheComparison) {
    const std::optional<std::string> origin(kOrigin);
    EXPECT_FALSE(require_dashboard_origin({{"Sec-Fetch-Site", "Cross-Site"}, {"Origin", std::string(kOrigin)}}, origin));
    EXPECT_EQ(require_dashboard_origin({{"Sec-Fetch-Site", "cross-site"}, {"Origin", std::string(kOrigin)}}, origin)->message,
              "Yêu cầu phải xuất phát từ dashboard local.");
    EXPECT_EQ(require_dashboard_origin({}, origin)->code, "origin_required");
    EXPECT_EQ(require_dashboard_origin({{"Origin", std::string(kOrigin)}}, std::nullopt)->code, "cross_origin_forbidden");
    EXPECT_FALSE(require_admin_token(std::nullopt, {}));
}

TEST(Responses, ErrorFormAndSecurityHeaders) {
    const Response none = api_error_response(api_error(409, "settings_changed", "x"));
    EXPECT_EQ(none.body, R"({"error":"settings_changed","message":"x","retryAfterSeconds":null})");
    EXPECT_EQ(none.header("retry-after"), nullptr);
    ApiError later = api_error(429, "busy", "y");
    later.retry_after_seconds = 0;
    const Response zero = api_error_response(later);
    EXPECT_EQ(zero.body, R"({"error":"busy","message":"y","retryAfterSeconds":0})");
    EXPECT_EQ(*zero.header("retry-after"), "0");
    // A refusal's reason and what it names come after the three members; an
    // error whose code is only "invalid_request" has no reason to add.
    const Error placed = Error("history_content_invalid", "z").with_detail("position", std::int64_t{3}).with_detail(
        "field", std::string("donorName"));
    EXPECT_EQ(api_error_response(bad_request_from_error(placed)).body,
              R"({"error":"invalid_request","message":"z","retryAfterSeconds":null,"reason":"history_content_invalid",)"
              R"("position":3,"field":"donorName"})");
    EXPECT_EQ(api_error_response(bad_request_from_error(Error("invalid_request", "w"))).body,
              R"({"error":"invalid_request","message":"w","retryAfterSeconds":null})");
    // A report refused for any cause but its fields is the one storage sentence.
    for (const auto& [code, reason] : {std::pair{"support_email_invalid", "support_email_invalid"},
                                       std::pair{"support_report_payload_too_large", "support_report_not_saved"}}) {
        const ApiError refused = system_routes::support_validation_message(Error::coded(code));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.code, "support_submit_failed");
        EXPECT_EQ(refused.reason, reason);
    }

    Response api;
    api.set_header("cache-control", "public, max-age=31536000, immutable");
    apply_security_headers(api, "/api/fonts/file/0123");
    EXPECT_EQ(*api.header("cache-control"), "no-store");
    Response font = api;
    font.set_header("cache-control", "public, max-age=31536000, immutable");
    font.set_header("content-security-policy", "default-src 'none'");
    apply_security_headers(font, "/fonts/a.ttf");
    EXPECT_EQ(*font.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(*font.header("content-security-policy"), "default-src 'none'");
    EXPECT_EQ(*font.header("cross-origin-opener-policy"), "same-origin-allow-popups");
}

TEST(Responses, DateIsTheFixedLengthEnglishForm) {
    using std::chrono::sys_days;
    using namespace std::chrono;
    const struct {
        system_clock::time_point at;
        const char* text;
    } cases[] = {
        {sys_days{1994y / November / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {sys_days{1970y / January / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_date(c.at), c.text);
}

TEST(Responses, InternalErrorsAreLoggedRedactedAndAnsweredWithTheFixedSentence) {
    ::testing::internal::CaptureStderr();
    // A profile path runs to the end of the text (Windows paths hold blanks), so it comes last.
    const ApiError e = internal_error(Error("http", "fetch https://x.example/?token=Zx9QwErTyUiOp1234567890 failed")
                                          .with_cause(Error("io", "cannot open /home/streamer/korvanel/data/x.db")));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(e.message, "Korvanel gặp lỗi nội bộ. Chi tiết an toàn đã được lưu trong log.");
    EXPECT_NE(logged.find("request failed"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[local-path]"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[url]"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("/home/streamer"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Zx9QwErTyUiOp"), std::string::npos) << logged;
}

TEST(OverlayTopics, KindsAndTheirEvents) {
    using overlay_realtime::OverlayKind;
    using M = OverlayKind::Member;
    struct KindCase {
        std::string_view path;
        std::optional<OverlayKind> kind;
    };
    for (const auto& c : {KindCase{"/overlay/leaderboard-ticker", OverlayKind{M::leaderboard, {}}},
                          KindCase{"/overlay/timer-extra", OverlayKind{M::timer, {}}},
                          KindCase{"/overlay/obs", OverlayKind{M::obs, {}}}, KindCase{"/overlay/obs/", std::nullopt},
                          KindCase{"/overlay/goal", std::nullopt},
                          KindCase{"/overlay/alerts/youtube", OverlayKind{M::alerts, "youtube"}},
                          KindCase{"/overlay/alerts/YouTube", std::nullopt},
                          KindCase{"/overlay/alerts/youtube/", std::nullopt}}) {
        EXPECT_EQ(overlay_realtime::overlay_kind_for_path(c.path), c.kind) << c.path;
    }

    const OverlayKind timer{M::timer, {}}, recent{M::recent_events, {}}, obs{M::obs, {}}, goals{M::goals, {}};
    const OverlayKind gank{M::alerts, "gank"}, youtube{M::alerts, "youtube"};
    const json gank_alert = {{"type", "alerts.triggered"}, {"payload", {{"platform", "gank"}}}};
    const json audio = {{"type", "alerts.audio_ready"}, {"payload", {{"event", {{"platform", "youtube"}}}, {"platform", "gank"}}}};
    const json reset = {{"type", "events.history_reset"}, {"payload", json::object()}};
    const json connector = {{"type", "connector.updated"}, {"payload", json::object()}};
    struct MatchCase {
        const OverlayKind& kind;
        const json& envelope;
        bool matches;
    };
    for (const auto& c : {MatchCase{gank, gank_alert, true}, MatchCase{obs, gank_alert, true},
                          MatchCase{youtube, gank_alert, false}, MatchCase{youtube, audio, true},
                          MatchCase{gank, audio, false}, MatchCase{timer, reset, true}, MatchCase{recent, reset, true},
                          MatchCase{obs, reset, true}, MatchCase{goals, reset, false}, MatchCase{timer, connector, false},
                          MatchCase{obs, connector, false}}) {
        EXPECT_EQ(overlay_realtime::event_matches_overlay(c.kind, c.envelope), c.matches) << c.envelope.dump();
        // A published envelope is matched from the type it was made with.
        const auto published = runtime::make_envelope(c.envelope["type"].get<std::string>(), c.envelope["payload"],
                                                      time::now_utc_precise());
        EXPECT_EQ(overlay_realtime::event_matches_overlay(c.kind, published), c.matches) << c.envelope.dump();
    }
}

// A session's interest only spares it wake-ups: it must take every type the
// exact filter would pass, for any payload, and leave out what the page never
// shows (the alert queue's snapshots on every overlay page).
TEST(OverlayTopics, InterestTakesEveryTypeTheFilterPassesAndLeavesTheRestOut) {
    using overlay_realtime::OverlayKind;
    using M = OverlayKind::Member;
    std::vector<OverlayKind> kinds = {{M::obs, {}},   {M::leaderboard, {}}, {M::goals, {}},
                                      {M::spinwheel, {}}, {M::timer, {}},   {M::recent_events, {}}};
    for (const char* platform : {"youtube", "gank", "zypage", "streamlabs", "wescan"}) kinds.push_back({M::alerts, platform});
    std::vector<std::string> types(runtime::realtime_topic_types().begin(), runtime::realtime_topic_types().end());
    types.push_back("events.history_later");  // a type without a topic of its own
    types.push_back("something.new");
    for (const auto& kind : kinds) {
        const std::uint64_t interest = overlay_realtime::realtime_interest(kind);
        for (const auto& type : types) {
            const json payload = {{"platform", kind.platform}, {"event", {{"platform", kind.platform}}}};
            const auto envelope = runtime::make_envelope(type, payload, time::now_utc_precise());
            if (!overlay_realtime::event_matches_overlay(kind, envelope)) continue;
            EXPECT_NE(interest & async::broadcast_topic_bit(envelope.broadcast_topic()), 0u)
                << type << " for member " << static_cast<int>(kind.member) << " " << kind.platform;
        }
    }
    EXPECT_EQ(overlay_realtime::realtime_interest(std::nullopt), async::all_broadcast_topics);
    const struct {
        OverlayKind kind;
        std::string_view type;
        bool taken;
    } cases[] = {
        {{M::timer, {}}, "alerts.queue_updated", false},     {{M::obs, {}}, "alerts.queue_updated", false},
        {{M::alerts, "youtube"}, "alerts.queue_updated", false}, {{M::timer, {}}, "alerts.triggered", false},
        {{M::timer, {}}, "leaderboard.updated", false},      {{M::alerts, "gank"}, "event.processed", false},
        {{M::timer, {}}, "timer.updated", true},             {{M::obs, {}}, "alerts.triggered", true},
        {{M::alerts, "gank"}, "alerts.triggered", true},     {{M::goals, {}}, "ui.language", true},
    };
    for (const auto& c : cases) {
        const std::uint64_t bit = async::broadcast_topic_bit(runtime::realtime_topic_of(c.type));
        EXPECT_EQ((overlay_realtime::realtime_interest(c.kind) & bit) != 0, c.taken) << c.type;
    }
}

TEST(Fonts, FilesAreOpenedWithoutFollowingLinksOutOfTheirFolder) {
    const auto root = std::filesystem::temp_directory_path() / ("korvanel-fonts-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "fonts" / "Inter");
    std::ofstream(root / "fonts" / "Inter" / "Inter.TTF") << "ttf-bytes";
    std::ofstream(root / "secret.ttf") << "secret";
    std::filesystem::create_symlink(root / "secret.ttf", root / "fonts" / "Inter" / "link.ttf");
    std::filesystem::create_directory_symlink(root, root / "fonts" / "up");

    Frame frame;
    frame.state->app_font_dir = root / "fonts";
    const Response ok = frame.call(make("GET", "/fonts/Inter/Inter.TTF"));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, "ttf-bytes");
    EXPECT_EQ(*ok.header("content-type"), "font/ttf");
    EXPECT_EQ(*ok.header("cache-control"), "public, max-age=31536000, immutable");
    for (const auto* target : {"/fonts/Inter/link.ttf", "/fonts/up/secret.ttf", "/fonts/Inter%5C..%5C..%5Csecret.ttf",
                               "/fonts/C:%5Csecret.ttf", "/fonts/Inter/readme.txt"}) {
        EXPECT_EQ(frame.call(make("GET", target)).status, 404u) << target;
    }
    std::filesystem::remove_all(root);
}

// A handler's job still running when its io_context goes: the pool is that
// io_context's own, so the io_context waits for the job and drops its answer,
// where a pool of the whole process once posted the answer into freed memory.
Awaitable<void> await_slow_job(std::atomic<bool>& started, std::atomic<bool>& finished) {
    auto job = [&started, &finished] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
        return 1;
    };
    (void)co_await run_blocking(std::move(job));
}

TEST(HandlerPool, AJobStillRunningWhenItsIoContextGoesEndsBeforeIt) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    {
        asio::io_context io;
        asio::co_spawn(io, await_slow_job(started, finished), asio::detached);
        while (!started) io.run_for(std::chrono::milliseconds(5));
        io.stop();
    }
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace korvanel::server
