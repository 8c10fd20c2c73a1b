// Support reports through the real program: the local outbox and its pause,
// the support status with a crash marker, diagnostics without secrets, an
// invalid DSN, and delivery of an automatic OneComme bridge report to an
// envelope receiver on loopback reached through the test seam.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "harness/db_probe.h"
#include "harness/harness.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHost = "sentry.example.test";

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> outbox_names(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root / "data" / "support-reports", ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class SupportFromOutside : public ::testing::Test {
protected:
    void TearDown() override {
        if (app_ && app_->is_running()) {
            app_->send_signal(SIGINT);
            app_->wait_exit(20s);
        }
    }
    void start(std::map<std::string, std::string> env = {}) {
        app_ = RunningProgram::start({.args = {"--console"}, .env = std::move(env), .root = root_.path()});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }
    Result<net::HttpResponse> post(const std::string& path, const std::string& body) const {
        return http_post(app_->base_url() + path, body,
                         {{"Content-Type", "application/json"}, {"Origin", app_->base_url()}}, 30s);
    }
    Json status() const {
        auto r = http_get(app_->base_url() + "/api/system/support");
        EXPECT_TRUE(r.ok());
        if (!r.ok()) return Json::object();
        EXPECT_EQ(r->status, 200) << r->body;
        return parse_json(r->body).value_or(Json::object());
    }
    void bridge_error(const std::string& message, int sequence) {
        const Json packet = {{"schemaVersion", 1},
                             {"bridgeInstanceId", "page-1"},
                             {"sequence", sequence},
                             {"action", "error"},
                             {"args", Json::array({{{"message", message}}})},
                             {"sentAt", "2026-01-01T10:00:02Z"}};
        auto r = post("/api/integrations/onecomme/bridge", packet.dump());
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, 202) << r->body;
    }

    TempRoot root_{"korvanel-support"};
    std::unique_ptr<RunningProgram> app_;
};

// Every place under the root where `needle` stands in clear: each file but
// the database's own (read through its tables instead), and each row of
// every table but the raw-frame log, which keeps frames as they came.
std::vector<std::string> places_holding(const fs::path& root, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (name.starts_with("korvanel.sqlite")) continue;
        if (file_bytes(entry.path()).find(needle) != std::string::npos) found.push_back(entry.path().string());
    }
    DbProbe db(database_of(root));
    EXPECT_TRUE(db.ok());
    std::size_t tables = 0;
    for (const std::string& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        if (table == "connector_raw_logs") continue;
        ++tables;
        for (const std::string& row : db.rows("SELECT * FROM \"" + table + "\"")) {
            if (row.find(needle) != std::string::npos) found.push_back("table " + table + ": " + row);
        }
    }
    EXPECT_GT(tables, 10u);
    return found;
}

TEST_F(SupportFromOutside, LocalReportsPauseAndTheStatusShowsThemWithACrashMarker) {
    root_.write("data/pending-crash.json",
                R"({"occurredAt":"2026-01-01T10:00:00+00:00","version":"5.1.0","message":"ledger broke","location":"run_app.cpp:1:2"})");
    start();
    Json s = status();
    EXPECT_EQ(s["provider"], "local");
    EXPECT_EQ(s["remoteEnabled"], false);
    EXPECT_TRUE(s["lastReport"].is_null());
    EXPECT_EQ(s["pendingCrash"]["message"], "ledger broke");
    EXPECT_EQ(s["pendingCrash"]["location"], "run_app.cpp:1:2");

    auto first = post("/api/system/support/report", R"({"category":"bug","message":"Bộ đếm dừng lại giữa chừng","page":"/studio"})");
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->status, 200) << first->body;
    const Json delivery = Json::parse(first->body);
    EXPECT_EQ(delivery["deliveryState"], "local_only");
    EXPECT_EQ(delivery["retryAfterSeconds"], 60);
    EXPECT_EQ(delivery["provider"], "local");
    EXPECT_EQ(delivery["sent"], false);
    EXPECT_EQ(delivery["savedLocally"], true);
    EXPECT_EQ(outbox_names(root_.path()),
              std::vector<std::string>{delivery["reportId"].get<std::string>() + ".pending.json"});
    s = status();
    EXPECT_EQ(s["lastReport"]["reportId"], delivery["reportId"]);
    EXPECT_EQ(s["lastReport"]["provider"], "local");
    EXPECT_GT(s["retryAfterSeconds"].get<int>(), 50);

    auto again = post("/api/system/support/report", R"({"category":"feedback","message":"Một báo cáo nữa ngay sau"})");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->status, 429) << again->body;
    const Json refused = Json::parse(again->body);
    EXPECT_EQ(refused["error"], "support_cooldown");
    const int left = refused["retryAfterSeconds"].get<int>();
    EXPECT_GT(left, 50);
    EXPECT_EQ(refused["message"], "Vui lòng chờ " + std::to_string(left) + " giây trước khi gửi báo cáo tiếp theo.");
    EXPECT_EQ(again->header("retry-after").value_or(""), std::to_string(left));

    // One code for every refused report; which refusal it is goes as the
    // reason, which the page's words are found by.
    const struct {
        std::string body, text, reason;
    } invalid[] = {
        {R"({"category":"Bug","message":"Bộ đếm dừng lại giữa chừng"})",
         "Loại báo cáo không hợp lệ. Hãy đóng rồi mở lại cửa sổ báo cáo.", "support_category_invalid"},
        {R"({"category":"bug","message":"123456789"})", "Nội dung báo cáo cần từ 10 đến 4.000 ký tự.",
         "support_message_length_invalid"},
        {R"({"category":"bug","message":"Bộ đếm dừng lại giữa chừng","email":"nobody"})",
         "Email liên hệ không đúng định dạng.", "support_email_invalid"},
    };
    for (const auto& [body, text, reason] : invalid) {
        auto r = post("/api/system/support/report", body);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, 400) << body;
        const Json e = Json::parse(r->body);
        EXPECT_EQ(e["error"], "support_submit_failed");
        EXPECT_EQ(e["message"], text);
        EXPECT_EQ(e["reason"], reason);
    }
    EXPECT_EQ(outbox_names(root_.path()).size(), 1u);

    // A malformed marker is moved aside and the status shows none.
    root_.write("data/pending-crash.json", R"({"occurredAt":"2026-01-01T10:00:00+00:00","version":"5.1.0"})");
    s = status();
    EXPECT_TRUE(s["pendingCrash"].is_null());
    bool moved = false;
    for (const auto& e : fs::directory_iterator(root_.path() / "data")) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("pending-crash.invalid-") && name.size() == 22 + 32 + 5) moved = true;
    }
    EXPECT_TRUE(moved);
    EXPECT_FALSE(fs::exists(root_.path() / "data" / "pending-crash.json"));
}

TEST_F(SupportFromOutside, DiagnosticsCarryNoSecretOfTheSession) {
    start({{"YOUTUBE_PROVIDER", "onecomme"}, {"ONECOMME_LOCAL_URL", "http://127.0.0.1:9"}});
    bridge_error("login failed password=hunter2secret Authorization: Bearer abcDEF123tokenvalue at "
                 "https://widget.example.test/x?token=zzz for streamer@example.vn in /home/streamer/.config/korvanel",
                 1);
    auto r = post("/api/system/support/diagnostics", "{}");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
    const Json delivery = Json::parse(r->body);
    EXPECT_EQ(delivery["deliveryState"], "local_only");
    const fs::path file = root_.path() / "data" / "support-reports" / (delivery["reportId"].get<std::string>() + ".pending.json");
    const std::string text = file_bytes(file);
    const Json report = Json::parse(text);
    EXPECT_EQ(report["category"], "bug");
    EXPECT_EQ(report["message"], "Streamer chủ động gửi log chẩn đoán từ Korvanel.");
    EXPECT_TRUE(report["page"].is_null());
    const Json& d = report["diagnostics"];
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["os"], "linux");
    EXPECT_LE(write_sorted(d).size(), 393'216u);
    if (d.contains("recentWarnings")) {
        EXPECT_LE(d["recentWarnings"].size(), 80u);
    }
    EXPECT_TRUE(d["runtime"].contains("manualCapture")) << d.dump();
    EXPECT_EQ(d["runtime"]["privacy"]["connectorSecretsIncluded"], false);
    // The bridge's error frame and status are in the capture, redacted.
    EXPECT_NE(text.find("bridge-error"), std::string::npos);
    EXPECT_NE(text.find("login failed"), std::string::npos);
    for (const char* secret : {"hunter2secret", "abcDEF123tokenvalue", "widget.example.test", "streamer@example.vn",
                               "/home/streamer"}) {
        EXPECT_EQ(occurrences(text, secret), 0u) << secret;
    }
}

TEST_F(SupportFromOutside, ASavedTokenEchoedBackLeavesNowhereInClear) {
    // A Streamlabs widget token the streamer saved, then quoted back by a
    // bridge error (stored as a frame, a status, an automatic report) and by
    // the streamer's own report with diagnostics.
    const std::string token = "sLw1dgetT0kenQ7x";
    const std::string address = "https://streamlabs.com/alert-box/v3/" + token;
    TestCa ca(root_.path() / "ca");
    std::mutex mu;
    std::vector<std::string> sent;
    HttpsStandIn receiver(ca.issue({kHost}), [&](const StandInRequest& r) {
        std::lock_guard lock(mu);
        sent.push_back(r.body);
        return StandInResponse{200, {}, "{}"};
    });
    start({{"YOUTUBE_PROVIDER", "onecomme"},
           {"ONECOMME_LOCAL_URL", "http://127.0.0.1:9"},
           {"KORVANEL_SUPPORT_DSN", "https://key@" + kHost + "/42"},
           {"KORVANEL_TEST_RESOLVE", kHost + ":443:127.0.0.1:" + std::to_string(receiver.port())},
           {"KORVANEL_TEST_CA_FILE", ca.ca_file().string()}});
    net::HttpRequest save;
    save.method = "PUT";
    save.url = app_->base_url() + "/api/settings/connectors";
    save.headers = {{"Origin", app_->base_url()}, {"Content-Type", "application/json"}};
    save.body = Json{{"youtubeProvider", "onecomme"}, {"streamlabsAlertBoxUrl", address}}.dump();
    save.timeout = 10s;
    auto saved = net::HttpClient().perform(std::move(save));
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->status, 200) << saved->body;

    bridge_error("widget " + token + " refused (" + address + ")", 1);
    ASSERT_TRUE(eventually([&] {
        for (const auto& n : outbox_names(root_.path())) {
            if (n.starts_with("connector-auto-") && n.ends_with(".sent.json")) return true;
        }
        return false;
    }, 15s)) << ::testing::PrintToString(outbox_names(root_.path()));
    auto r = post("/api/system/support/report",
                  Json{{"category", "bug"},
                       {"message", "Streamlabs báo lỗi với mã " + token + " ở " + address},
                       {"page", "/connectors?token=" + token},
                       {"error", "widget " + token},
                       {"includeDiagnostics", true}}
                      .dump());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
    const Json delivery = Json::parse(r->body);
    const fs::path report = root_.path() / "data" / "support-reports" /
                            (delivery["reportId"].get<std::string>() + "." + delivery["deliveryState"].get<std::string>() + ".json");
    ASSERT_TRUE(fs::exists(report)) << report;
    // The capture took the bridge's frame: what it carried is there, redacted.
    EXPECT_NE(file_bytes(report).find("refused"), std::string::npos);
    EXPECT_NE(file_bytes(report).find("[redacted]"), std::string::npos);

    for (const std::string& needle : {token, address}) {
        EXPECT_EQ(places_holding(root_.path(), needle), std::vector<std::string>{}) << needle;
        std::lock_guard lock(mu);
        EXPECT_GE(sent.size(), 2u);
        for (const auto& body : sent) EXPECT_EQ(body.find(needle), std::string::npos) << needle;
    }
    // The frame itself is kept as it came, for replay.
    DbProbe db(database_of(root_.path()));
    EXPECT_NE(db.one("SELECT count(*) FROM connector_raw_logs WHERE payload LIKE ?", {"%" + token + "%"}), "0");
}

TEST_F(SupportFromOutside, AFatalSignalLeavesAMarkerTheNextStartOffers) {
    // No core files in the folder the tests run in.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
    for (const int signal : {SIGSEGV, SIGABRT}) {
        const std::string name = signal == SIGSEGV ? "SIGSEGV" : "SIGABRT";
        SCOPED_TRACE(name);
        start();
        app_->send_signal(signal);
        EXPECT_EQ(app_->wait_exit(20s), 128 + signal);
        const fs::path marker = root_.path() / "data" / "pending-crash.json";
        ASSERT_TRUE(fs::exists(marker));
        const Json written = Json::parse(file_bytes(marker));
        EXPECT_NE(written["message"].get<std::string>().find(name), std::string::npos) << written.dump();
        EXPECT_EQ(written["version"], "5.1.0");

        start();
        const Json offered = status()["pendingCrash"];
        EXPECT_EQ(offered["message"], written["message"]);
        EXPECT_EQ(offered["occurredAt"], written["occurredAt"]);
        auto dismissed = post("/api/system/support/crash/dismiss", "");
        ASSERT_TRUE(dismissed.ok());
        EXPECT_EQ(dismissed->status, 200);
        app_->send_signal(SIGINT);
        EXPECT_EQ(app_->wait_exit(20s), 0);
    }
}

TEST_F(SupportFromOutside, AnHttpDsnStopsTheStart) {
    auto run = run_program({.args = {"--console"},
                            .env = {{"KORVANEL_SUPPORT_DSN", "http://key@" + kHost + "/42"}},
                            .root = root_.path()});
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE((run.stderr_text + run.stdout_text).find("support_dsn_must_be_public_https"), std::string::npos)
        << run.stderr_text;
}

TEST_F(SupportFromOutside, ABridgeErrorIsReportedOnceAndDeliveredWithoutAttachment) {
    TestCa ca(root_.path() / "ca");
    std::mutex mu;
    std::vector<StandInRequest> seen;
    HttpsStandIn receiver(ca.issue({kHost}), [&](const StandInRequest& r) {
        std::lock_guard lock(mu);
        seen.push_back(r);
        return StandInResponse{200, {}, "{}"};
    });
    start({{"YOUTUBE_PROVIDER", "onecomme"},
           {"ONECOMME_LOCAL_URL", "http://127.0.0.1:9"},
           {"KORVANEL_SUPPORT_DSN", "https://key@" + kHost + "/42"},
           {"KORVANEL_TEST_RESOLVE", kHost + ":443:127.0.0.1:" + std::to_string(receiver.port())},
           {"KORVANEL_TEST_CA_FILE", ca.ca_file().string()}});
    EXPECT_EQ(status()["provider"], "sentry");
    bridge_error("bridge page failed", 1);
    auto filed = [&] {
        std::vector<std::string> automatic;
        for (const auto& n : outbox_names(root_.path())) {
            if (n.starts_with("connector-auto-")) automatic.push_back(n);
        }
        return automatic;
    };
    ASSERT_TRUE(eventually([&] {
        auto f = filed();
        return f.size() == 1 && f[0].ends_with(".sent.json");
    }, 15s)) << ::testing::PrintToString(filed());
    bridge_error("bridge page failed", 2);
    std::this_thread::sleep_for(6s);  // a tick of the report task
    EXPECT_EQ(filed().size(), 1u);

    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> lines;
    std::stringstream body(seen[0].body);
    for (std::string line; std::getline(body, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << seen[0].body;  // header, item header, event: no attachment
    const Json event = Json::parse(lines[2]);
    EXPECT_EQ(event["logger"], "korvanel.connector");
    EXPECT_EQ(event["extra"]["connector"]["reportReason"], "action_required");
    EXPECT_EQ(event["tags"]["connector.source"], "onecomme");
    EXPECT_EQ(event["tags"]["connector.http_status"], "none");
}

}  // namespace
}  // namespace korvanel::testing
