// Support reports as units: the outbox and its pause, delivery to an
// envelope receiver on loopback (reached through the test seam), the
// service's rate limits, and the automatic connector reports' policy with an
// injected clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/net/test_seam.h"
#include "harness/harness.h"
#include "system/atomic_write.h"
#include "system/connector_reports.h"
#include "system/support.h"

namespace korvanel::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsStandIn;
using testing::StandInRequest;
using testing::StandInResponse;
using testing::TempRoot;
using testing::TestCa;

const std::string kHost = "sentry.example.test";
const std::string kEnvelopeTarget = "/api/42/envelope/?sentry_key=key&sentry_version=7&sentry_client=korvanel%2F5.1.0";

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::shared_ptr<SupportState> local_state(const TempRoot& root, std::int64_t& clock) {
    AppConfig config;
    config.root = root.path();
    config.data_root = root.path() / "data";
    config.log_root = root.path() / "logs";
    auto state = support_transport::build_client(config);
    EXPECT_TRUE(state.ok());
    (*state)->unix_now = [&clock] { return clock; };
    return *state;
}

SupportReportInput report(std::string message = "Bộ đếm dừng lại giữa chừng", std::string category = "bug") {
    SupportReportInput in;
    in.category = std::move(category);
    in.message = std::move(message);
    return in;
}

TEST(SupportStore, ValidationTable) {
    TempRoot root;
    std::int64_t clock = 1'800'000'000;
    auto state = local_state(root, clock);
    struct Case {
        const char* name;
        SupportReportInput input;
        std::string error;  // empty: accepted
    };
    auto with_email = [](std::string email) {
        auto in = report();
        in.email = std::move(email);
        return in;
    };
    const Case cases[] = {
        {"trimmed category", report("Bộ đếm dừng lại giữa chừng", " bug "), ""},
        {"category case", report("Bộ đếm dừng lại giữa chừng", "Bug"), "support_category_invalid"},
        {"9 characters", report("123456789"), "support_message_length_invalid"},
        {"10 characters", report("1234567890"), ""},
        {"characters, not bytes", report("ĐườngĐường"), ""},
        {"4,000", report(std::string(4000, 'x')), ""},
        {"4,001", report(std::string(4001, 'x')), "support_message_length_invalid"},
        {"blank e-mail", with_email("   "), ""},
        {"letter and at", with_email("a@"), ""},
        {"no at", with_email("someone"), "support_email_invalid"},
        {"255 bytes", with_email(std::string(250, 'a') + "@b.vn"), "support_email_invalid"},
    };
    for (const auto& c : cases) {
        clock += 61;
        auto out = create_support_report(*state, c.input, nullptr);
        if (c.error.empty()) {
            ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().full_text();
            EXPECT_EQ(out->delivery_state, "local_only") << c.name;
            EXPECT_EQ(out->provider, "local");
            EXPECT_TRUE(out->saved_locally);
            EXPECT_FALSE(out->sent);
            EXPECT_EQ(out->retry_after_seconds, 60u);
            auto stored = parse_json(read_file(root.path() / "data" / "support-reports" / (out->report_id + ".pending.json")));
            ASSERT_TRUE(stored.ok());
            EXPECT_EQ((*stored)["category"], "bug") << c.name;
            if (c.input.email && c.input.email->find('@') == std::string::npos) {
                EXPECT_TRUE((*stored)["email"].is_null());
            }
            EXPECT_TRUE((*stored)["diagnostics"].is_null());
        } else {
            ASSERT_FALSE(out.ok()) << c.name;
            EXPECT_EQ(out.error().code(), c.error) << c.name;
        }
    }
}

TEST(SupportStore, PauseAndDeliveryStates) {
    TempRoot root;
    std::int64_t clock = 1'800'000'000;
    auto state = local_state(root, clock);
    auto first = create_support_report(*state, report(), nullptr);
    ASSERT_TRUE(first.ok());
    clock += 59;
    auto refused = create_support_report(*state, report(), nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), kSupportCooldown);
    EXPECT_EQ(cooldown_seconds_of(refused.error()), 1u);
    EXPECT_EQ(refused.error().message(), "Vui lòng chờ 1 giây trước khi gửi báo cáo tiếp theo.");
    clock += 1;
    EXPECT_EQ(manual_report_cooldown_seconds(*state), 0u);

    auto last = last_manual_report(*state);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->report_id, first->report_id);
    fs::remove(root.path() / "data" / "support-reports" / (first->report_id + ".pending.json"));
    last = last_manual_report(*state);
    EXPECT_EQ(last->delivery_state, "missing");
    EXPECT_FALSE(last->saved_locally);

    // A hyphenated id or an acceptance in the future imposes no pause.
    root.write("data/support-manual-state.json",
               R"({"report_id":"0123abcd-0123-4567-89ab-0123456789ab","accepted_at":)" + std::to_string(clock) + "}");
    EXPECT_EQ(manual_report_cooldown_seconds(*state), 0u);
    root.write("data/support-manual-state.json",
               R"({"report_id":"0123456789abcdef0123456789ABCDEF","accepted_at":)" + std::to_string(clock + 100) + "}");
    EXPECT_EQ(manual_report_cooldown_seconds(*state), 0u);
}

TEST(SupportDsn, Validation) {
    struct Case {
        const char* dsn;
        std::string expected;  // endpoint or error code
    };
    const Case cases[] = {
        {"https://key@sentry.example.test/42", "https://sentry.example.test" + kEnvelopeTarget},
        {"https://key@sentry.example.test:8443/prefix/path/42", "https://sentry.example.test:8443" + kEnvelopeTarget},
        {"http://key@sentry.example.test/42", "support_dsn_must_be_public_https"},
        {"https://sentry.example.test/42", "support_dsn_must_be_public_https"},
        {"https://key:secret@sentry.example.test/42", "support_dsn_must_be_public_https"},
        {"https://key@sentry.example.test/", "support_dsn_project_invalid"},
        {"https://key@sentry.example.test/4x", "support_dsn_project_invalid"},
        {"not a url", "support_dsn_invalid"},
    };
    for (const auto& c : cases) {
        auto out = support_transport::validate_dsn(c.dsn);
        EXPECT_EQ(out.ok() ? out->url : out.error().code(), c.expected) << c.dsn;
    }
}

TEST(SupportRateLimits, HeadersAndRetryAfter) {
    using support_transport::read_rate_limits;
    const std::int64_t now = 1'800'000'000;
    EXPECT_EQ(read_rate_limits(200, {{"x-sentry-rate-limits", "60:error;organization, 120:attachment"}}, now), 60u);
    EXPECT_EQ(read_rate_limits(200, {{"x-sentry-rate-limits", "30:"}}, now), 30u);
    EXPECT_EQ(read_rate_limits(200, {{"x-sentry-rate-limits", "30"}}, now), std::nullopt);
    EXPECT_EQ(read_rate_limits(429, {}, now), 60u);
    EXPECT_EQ(read_rate_limits(429, {{"retry-after", "2.5"}}, now), 3u);
    EXPECT_EQ(read_rate_limits(429, {{"retry-after", "-4"}}, now), 0u);
    EXPECT_EQ(read_rate_limits(429, {{"retry-after", "99999999"}}, now), 604'800u);
    EXPECT_EQ(read_rate_limits(429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, now), 0u);
    EXPECT_EQ(read_rate_limits(429, {{"retry-after", "Thu, 15 Jan 2027 08:00:40 GMT"}}, 1'800'000'000), 40u);
    EXPECT_EQ(read_rate_limits(429, {{"retry-after", "soon"}}, now), 60u);
    EXPECT_EQ(read_rate_limits(503, {{"retry-after", "5"}}, now), std::nullopt);
}

// ---- Delivery to an envelope receiver ---------------------------------------

class SupportDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        // The receiver is reached under its real name only through the seam.
        if (!net::test_seam::compiled_in()) GTEST_SKIP() << "built without the test seam";
        ca_ = std::make_unique<TestCa>(root_.path() / "ca");
        receiver_ = std::make_unique<HttpsStandIn>(ca_->issue({kHost}), [this](const StandInRequest& r) {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
            if (answers_.empty()) return StandInResponse{200, {}, "{}"};
            StandInResponse a = answers_.front();
            answers_.erase(answers_.begin());
            return a;
        });
        ::setenv("KORVANEL_TEST_RESOLVE", (kHost + ":443:127.0.0.1:" + std::to_string(receiver_->port())).c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca_->ca_file().c_str(), 1);
        AppConfig config;
        config.root = root_.path();
        config.data_root = root_.path() / "data";
        config.log_root = root_.path() / "logs";
        config.support_dsn = " https://key@" + kHost + "/42 ";
        auto built = support_transport::build_client(config);
        ASSERT_TRUE(built.ok()) << built.error().full_text();
        state_ = *built;
        state_->unix_now = [this] { return clock_; };
    }
    void TearDown() override {
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
    }
    void answer(std::vector<StandInResponse> a) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(a);
    }
    std::vector<StandInRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    fs::path outbox() const { return root_.path() / "data" / "support-reports"; }
    // A stored report written straight into the outbox, older ones first.
    std::string seed(const std::string& stem, const Json& diagnostics = nullptr) {
        const std::string id = stem.starts_with("connector-auto-") ? stem.substr(15) : stem;
        Json r = {{"category", "bug"}, {"createdAt", "2026-01-01T00:00:00Z"}, {"diagnostics", diagnostics},
                  {"email", nullptr}, {"error", nullptr}, {"message", "Bộ đếm dừng lại giữa chừng"},
                  {"page", nullptr}, {"reportId", id}, {"schemaVersion", 1}, {"version", "5.1.0"}};
        if (stem.starts_with("connector-auto-")) r["automatic"] = true;
        EXPECT_TRUE(write_file_atomically(outbox() / (stem + ".pending.json"), write_sorted(r)).ok());
        const auto t = fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(seeded_++);
        fs::last_write_time(outbox() / (stem + ".pending.json"), t);
        return stem;
    }
    static std::string id(char c) { return std::string(32, c); }

    TempRoot root_;
    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<HttpsStandIn> receiver_;
    std::mutex mutex_;
    std::vector<StandInRequest> requests_;
    std::vector<StandInResponse> answers_;
    std::shared_ptr<SupportState> state_;
    std::int64_t clock_ = 1'800'000'000;
    int seeded_ = 0;
};

TEST_F(SupportDelivery, AReportWithDiagnosticsTravelsAsAnEnvelopeAndIsMarkedSent) {
    root_.write("logs/korvanel-native.log.2026-01-01",
                "2026-01-01T10:00:00.000Z  WARN korvanel: wescan dropped error_code=\"wescan_socket_closed\" retry_attempt=3\n");
    auto in = report();
    in.include_diagnostics = true;
    in.email = "me@example.vn";
    const Json summary = {{"note", "runtime summary"}};
    auto out = create_support_report(*state_, in, &summary);
    ASSERT_TRUE(out.ok()) << out.error().full_text();
    EXPECT_EQ(out->delivery_state, "sent");
    EXPECT_EQ(out->provider, "sentry");
    EXPECT_EQ(files_in(outbox()), std::vector<std::string>{out->report_id + ".sent.json"});

    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, kEnvelopeTarget);
    std::string type;
    for (const auto& [k, v] : seen[0].headers) if (k == "content-type") type = v;
    EXPECT_EQ(type, "application/x-sentry-envelope");
    std::vector<std::string> lines;
    std::stringstream body(seen[0].body);
    for (std::string line; std::getline(body, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << seen[0].body;
    EXPECT_EQ(seen[0].body.back(), '\n');
    const Json header = Json::parse(lines[0]);
    EXPECT_EQ(header["event_id"], out->report_id);
    EXPECT_EQ(header["dsn"], "https://key@" + kHost + "/42");
    const Json item = Json::parse(lines[1]);
    EXPECT_EQ(item, (Json{{"content_type", "application/json"}, {"length", lines[2].size()}, {"type", "event"}}));
    const Json event = Json::parse(lines[2]);
    EXPECT_EQ(event["logger"], "korvanel.user_report");
    EXPECT_EQ(event["fingerprint"], (Json::array({"korvanel.manual.v1", out->report_id})));
    EXPECT_EQ(event["user"]["email"], "me@example.vn");
    EXPECT_EQ(event["extra"]["diagnostics"]["attachment"]["bytes"], lines[4].size());
    const Json attachment_item = Json::parse(lines[3]);
    EXPECT_EQ(attachment_item["length"], lines[4].size());
    EXPECT_EQ(attachment_item["filename"], "korvanel-diagnostics.json");
    const Json diagnostics = Json::parse(lines[4]);
    EXPECT_EQ(diagnostics["os"], "linux");
    ASSERT_EQ(diagnostics["recentWarningDetails"].size(), 1u);
    EXPECT_EQ(diagnostics["recentWarningDetails"][0]["retry_attempt"], 3);
    EXPECT_EQ(diagnostics["recentWarningDetails"][0]["failure"]["stage"], "socket");
    EXPECT_EQ(diagnostics["runtime"], summary);
}

TEST_F(SupportDelivery, OrderLimitAndRefusedFiles) {
    seed("connector-auto-" + id('1'));
    seed(id('a'));
    seed("broken");  // no valid reportId: refused without counting
    seed(id('b'));
    seed(id('c'));
    seed(id('d'));
    seed("connector-auto-" + id('2'));
    answer({StandInResponse{413}});
    auto sent = deliver_support_reports(*state_, 3);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 2u);
    EXPECT_EQ(files_in(outbox()),
              (std::vector<std::string>{id('a') + ".rejected.json", id('b') + ".sent.json", "broken.rejected.json",
                                        id('c') + ".sent.json", "connector-auto-" + id('1') + ".pending.json",
                                        "connector-auto-" + id('2') + ".pending.json", id('d') + ".pending.json"}));
    ASSERT_EQ(requests().size(), 3u);
}

TEST_F(SupportDelivery, AnAttachmentOverItsLimitIsRefusedWithoutARequest) {
    seed(id('a'), Json{{"blob", std::string(393'217 - 11, 'x')}});
    ASSERT_TRUE(deliver_support_reports(*state_, 3).ok());
    EXPECT_EQ(files_in(outbox()), std::vector<std::string>{id('a') + ".rejected.json"});
    EXPECT_TRUE(requests().empty());
}

TEST_F(SupportDelivery, BackoffTable) {
    struct Case {
        const char* name;
        StandInResponse answer;
        bool sent;
        std::chrono::milliseconds quiet;  // nothing sent this long after
    };
    const Case cases[] = {
        {"429 with retry-after 2.5 waits 3 s", StandInResponse{429, {{"retry-after", "2.5"}}, ""}, false, 2500ms},
        {"503 waits 60 s", StandInResponse{503}, false, 60s},
        {"rate limits on a 200", StandInResponse{200, {{"x-sentry-rate-limits", "60:error"}}, ""}, true, 60s},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(state_->backoff_mutex);
            state_->backoff_deadline.reset();
        }
        fs::remove_all(outbox());
        const std::string a = seed(id('a' + static_cast<char>(&c - cases)));
        const std::string b = seed(id('k' + static_cast<char>(&c - cases)));
        answer({c.answer});
        const auto before = requests().size();
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(deliver_support_reports(*state_, 1).ok());
        EXPECT_EQ(fs::exists(outbox() / (a + ".sent.json")), c.sent) << c.name;
        // A pass during the backoff offers nothing.
        ASSERT_TRUE(deliver_support_reports(*state_, 3).ok());
        EXPECT_EQ(requests().size(), before + 1) << c.name;
        std::lock_guard lock(state_->backoff_mutex);
        ASSERT_TRUE(state_->backoff_deadline) << c.name;
        EXPECT_GE(*state_->backoff_deadline - started, c.quiet) << c.name;
        EXPECT_LE(*state_->backoff_deadline - started, c.quiet + 1500ms) << c.name;
    }
}

TEST_F(SupportDelivery, RetryAfterEndsAndTheReportGoesOut) {
    const std::string a = seed(id('a'));
    answer({StandInResponse{429, {{"retry-after", "2.5"}}, ""}});
    ASSERT_TRUE(deliver_support_reports(*state_, 3).ok());
    ASSERT_TRUE(deliver_support_reports(*state_, 3).ok());
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_TRUE(fs::exists(outbox() / (a + ".pending.json")));
    std::this_thread::sleep_for(3100ms);
    ASSERT_TRUE(deliver_support_reports(*state_, 3).ok());
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_TRUE(fs::exists(outbox() / (a + ".sent.json")));
}

TEST_F(SupportDelivery, ADroppedConnectionLeavesTheReportPendingAndBacksOff) {
    const std::string a = seed(id('a'));
    StandInResponse dropped{200, {}, "partial"};
    dropped.announced_length = 1000;
    answer({dropped});
    ASSERT_TRUE(deliver_support_reports(*state_, 3).ok());
    EXPECT_TRUE(fs::exists(outbox() / (a + ".pending.json")));
    std::lock_guard lock(state_->backoff_mutex);
    EXPECT_TRUE(state_->backoff_deadline);
}

// ---- Automatic connector reports ---------------------------------------------

class ConnectorReportPolicy : public ::testing::Test {
protected:
    void start(std::string dsn = "https://key@sentry.example.test/42") {
        AppConfig config;
        config.root = root_.path();
        config.data_root = root_.path() / "data";
        config.log_root = root_.path() / "logs";
        config.support_dsn = std::move(dsn);
        auto built = support_transport::build_client(config);
        ASSERT_TRUE(built.ok());
        state_ = *built;
        state_->unix_now = [this] { return now_; };
        reports_ = connector_reports::load_rate_state(state_);
    }
    void update(std::string_view source, std::string_view status, std::optional<std::string> code = {},
                std::optional<std::uint16_t> http = {}) {
        connector_reports::classify_failure(*reports_, source, status, std::string("wescan-pusher"), std::move(code), 0,
                                            http, now_);
    }
    // The reports filed so far (their reason and level), oldest first.
    std::vector<std::string> filed() {
        connector_reports::drain_once_for_tests(*reports_, now_);
        std::vector<std::string> out;
        for (const auto& name : files_in(root_.path() / "data" / "support-reports")) {
            const Json r = Json::parse(read_file(root_.path() / "data" / "support-reports" / name));
            out.push_back(r["connector"]["reportReason"].get<std::string>() + "/" + r["level"].get<std::string>());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempRoot root_;
    std::shared_ptr<SupportState> state_;
    std::shared_ptr<connector_reports::ConnectorReports> reports_;
    std::int64_t now_ = 1'800'000'000;
};

TEST_F(ConnectorReportPolicy, ANeedForActionIsReportedAtOnceAndOncePerEpisode) {
    start();
    update("wescan", "error", "wescan_login_failed");
    update("wescan", "error", "wescan_login_failed");
    EXPECT_EQ(filed(), std::vector<std::string>{"action_required/error"});
    const auto names = files_in(root_.path() / "data" / "support-reports");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("connector-auto-") && names[0].ends_with(".pending.json"));
    const std::string text = read_file(root_.path() / "data" / "support-reports" / names[0]);
    EXPECT_LT(text.find("\"automatic\""), text.find("\"version\""));
    const Json report = Json::parse(text);
    EXPECT_EQ(report["connector"]["stage"], "connector");
    EXPECT_EQ(report["message"], "Connector wescan: wescan_login_failed");
    const Json claims = Json::parse(read_file(root_.path() / "data" / "connector-report-rate.json"));
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0]["key"], "wescan:wescan_login_failed:wescan-pusher:0");
}

TEST_F(ConnectorReportPolicy, ATransientFailureIsReportedWhenItLasts) {
    start();
    update("wescan", "error", "wescan_socket_closed");
    now_ += 59;
    EXPECT_TRUE(filed().empty());
    now_ += 1;
    EXPECT_EQ(filed(), std::vector<std::string>{"persistent_disconnect/warning"});
    now_ += 240;
    EXPECT_EQ(filed(), (std::vector<std::string>{"persistent_disconnect/warning", "sustained_outage/error"}));
}

TEST_F(ConnectorReportPolicy, FiveDropsInTenMinutes) {
    start();
    for (int i = 0; i < 5; ++i) {
        update("gank", "live");
        update("gank", "error", "gank_socket_closed");
        if (i < 4) {
            EXPECT_TRUE(filed().empty()) << i;
        }
        now_ += 30;
    }
    EXPECT_EQ(filed(), std::vector<std::string>{"repeated_disconnects/warning"});
}

TEST_F(ConnectorReportPolicy, ClaimsSurviveARestartAndLimitTheHour) {
    // Twelve claims of the last hour; the thirteenth report waits until the
    // oldest is an hour old.
    Json claims = Json::array();
    for (int i = 0; i < 12; ++i) claims.push_back({{"key", "k" + std::to_string(i)}, {"at", now_ - 3000 + i}});
    root_.write("data/connector-report-rate.json", claims.dump());
    start();
    update("wescan", "error", "wescan_login_failed");
    EXPECT_TRUE(filed().empty());
    now_ += 600;
    EXPECT_EQ(filed(), std::vector<std::string>{"action_required/error"});

    // The same key filed 10 minutes before a restart waits 30 minutes.
    root_.write("data/connector-report-rate.json",
                Json::array({{{"key", "wescan:wescan_login_failed:wescan-pusher:0"}, {"at", now_ - 600}}}).dump());
    fs::remove_all(root_.path() / "data" / "support-reports");
    start();
    update("wescan", "error", "wescan_login_failed");
    EXPECT_TRUE(filed().empty());
    now_ += 1200;
    EXPECT_EQ(filed(), std::vector<std::string>{"action_required/error"});
}

TEST_F(ConnectorReportPolicy, NoDsnNoStateNoFile) {
    start("");
    for (int i = 0; i < 100; ++i) update("wescan", "error", "wescan_login_failed");
    EXPECT_TRUE(reports_->state.failures.empty());
    EXPECT_TRUE(filed().empty());
    EXPECT_FALSE(fs::exists(root_.path() / "data" / "connector-report-rate.json"));
}

TEST(ConnectorReportNaming, StagesAndHttpFamilies) {
    const std::pair<const char*, const char*> stages[] = {
        {"invalid_gank_overlay_url", "configuration"},
        {"streamlabs_socket_closed_before_handshake", "socket_handshake"},
        {"streamlabs_socket_heartbeat_timeout", "socket_heartbeat"},
        {"wescan_socket_heartbeat_timeout", "socket"},
        {"youtube_oauth_refresh_failed", "oauth"},
        {"youtube_video_not_found", "discovery"},
        {"youtube_stream_failed", "stream"},
        {"response_read_failed", "connector"},
    };
    for (const auto& [code, stage] : stages) EXPECT_EQ(connector_report_policy::failure_stage(code), stage) << code;
    EXPECT_EQ(connector_reports::classify_error_code("zypage_stream_http_503"),
              (Json{{"code", "zypage_stream_http"}, {"stage", "stream"}, {"httpStatus", 503}}));
    for (const char* code : {"zypage_stream_http_50", "zypage_stream_http_5030", "zypage_stream_http_700"}) {
        EXPECT_EQ(connector_reports::classify_error_code(code)["code"], "unclassified_connector_error") << code;
    }
    EXPECT_TRUE(connector_reports::classify_error_code(std::string()).is_null());
    EXPECT_TRUE(connector_reports::report_source_name("streamlabs_tipping"));
    EXPECT_FALSE(connector_reports::report_source_name("twitch"));
}

}  // namespace
}  // namespace korvanel::system
