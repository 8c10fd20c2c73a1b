// The timer and a manual donation driven from outside through the running
// program, and the timer left paused by Ctrl+C.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/db_probe.h"
#include "harness/running_program.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::testing {
namespace {

// A POST without any Content-Type header (the HTTP client always sends one),
// as the dashboard sends its body-less timer orders. Gives status and body.
std::pair<long, std::string> post_without_body(std::uint16_t port, const std::string& path, const std::string& origin) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return {0, ""};
    }
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nOrigin: " + origin + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto space = answer.find(' ');
    const auto body = answer.find("\r\n\r\n");
    if (space == std::string::npos || body == std::string::npos) return {0, answer};
    return {std::stol(answer.substr(space + 1, 3)), answer.substr(body + 4)};
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = RunningProgram::start({.args = {"--console"}});
        ASSERT_TRUE(app_->wait_for_health(std::chrono::seconds(30))) << app_->stderr_text();
    }

    // A write from the dashboard: its own origin.
    Json post(const std::string& path, std::optional<std::string> body, long expected_status) {
        if (!body) {
            auto [status, text] = post_without_body(app_->port(), path, app_->base_url());
            EXPECT_EQ(status, expected_status) << path << " " << text;
            return Json::parse(text, nullptr, false);
        }
        net::HeaderList headers = {{"Origin", app_->base_url()}, {"Content-Type", "application/json"}};
        auto response = http_post(app_->base_url() + path, *body, headers);
        EXPECT_TRUE(response.ok()) << path;
        if (!response.ok()) return Json();
        EXPECT_EQ(response->status, expected_status) << path << " " << response->body;
        return Json::parse(response->body, nullptr, false);
    }
    Json state() {
        auto response = http_get(app_->base_url() + "/api/state");
        EXPECT_TRUE(response.ok());
        if (!response.ok()) return Json();
        EXPECT_EQ(response->status, 200) << response->body << app_->stdout_text().substr(app_->stdout_text().size() > 3000 ? app_->stdout_text().size() - 3000 : 0);
        return Json::parse(response->body, nullptr, false);
    }

    // A dashboard request of any method with a JSON body.
    static Json send(const RunningProgram& app, const std::string& method, const std::string& path,
                     const std::string& body, long expected_status) {
        net::HttpRequest request;
        request.method = method;
        request.url = app.base_url() + path;
        request.headers = {{"Origin", app.base_url()}};
        if (!body.empty()) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = body;
        }
        request.timeout = std::chrono::seconds(30);
        auto response = net::HttpClient().perform(std::move(request));
        EXPECT_TRUE(response.ok()) << method << " " << path;
        if (!response.ok()) return Json();
        EXPECT_EQ(response->status, expected_status) << method << " " << path << " " << response->body;
        return Json::parse(response->body, nullptr, false);
    }

    std::unique_ptr<RunningProgram> app_;
};

TEST_F(ProgramTest, TimerOrdersAndAManualDonationThenCtrlCLeavesItPaused) {
    Json started = post("/api/timer/start", std::nullopt, 200);
    EXPECT_EQ(started["mode"], "running");

    // 50,000 VND under the default rule (10,000 VND for 60 seconds).
    Json outcome = post("/api/events/manual", R"({"amount":"50.000","currency":" vnd "})", 201);
    EXPECT_EQ(outcome["outcome"], "processed");
    EXPECT_EQ(outcome["addedSeconds"], 300);
    Json shown = state();
    const std::int64_t left = shown["timer"]["computedRemainingSeconds"].get<std::int64_t>();
    EXPECT_GT(left, 290);
    EXPECT_LE(left, 300);
    ASSERT_TRUE(shown["recentEvents"].is_array() && !shown["recentEvents"].empty()) << shown.dump();
    EXPECT_EQ(shown["recentEvents"][0]["amountVnd"], "50000");
    EXPECT_EQ(shown["recentEvents"][0]["source"], "manual");
    EXPECT_EQ(shown["totals"]["totalVnd"], "50000");
    EXPECT_EQ(shown["alertRuntime"]["origin"], app_->base_url());

    Json paused = post("/api/timer/pause", std::nullopt, 200);
    EXPECT_EQ(paused["mode"], "paused");
    EXPECT_EQ(post("/api/timer/resume", std::nullopt, 200)["mode"], "running");
    Json reset = post("/api/timer/reset", R"({"seconds":120,"reason":"new round"})", 200);
    EXPECT_EQ(reset["mode"], "paused");
    EXPECT_EQ(reset["remainingSeconds"], 120);
    Json adjusted = post("/api/timer/adjust", R"({"seconds":-30})", 200);
    EXPECT_EQ(adjusted["remainingSeconds"], 90);
    EXPECT_EQ(state()["ledger"].size(), 2u) << "reset and adjust leave manual timer events; the others none";

    const Json required = post("/api/timer/adjust", R"({})", 400);
    EXPECT_EQ(required["message"], "seconds required");
    EXPECT_EQ(required["reason"], "seconds_required");
    // The routes' own refusals: each a 400 "invalid_request" with its sentence
    // and, for the page to find its words by, its reason.
    const std::string long_reason = R"({"seconds":10,"reason":")" + std::string(501, 'x') + R"("})";
    const struct {
        std::string path;
        std::string body;
        std::string message;
        std::string reason;
    } refusals[] = {
        {"/api/timer/Start", "{}", "Timer action không hợp lệ.", "timer_action_invalid"},
        {"/api/timer/adjust", long_reason, "Lý do quá dài.", "reason_too_long"},
        {"/api/events/manual", R"({"amount":"5","currency":"VN"})", "Số tiền hoặc loại tiền không hợp lệ.",
         "manual_amount_invalid"},
        {"/api/events/manual", R"({"amount":"5 USD","currency":"USD"})", "Số tiền không hợp lệ.", "amount_invalid"},
        {"/api/events/manual", R"({"amount":"0,00","currency":"USD"})", "Số tiền phải lớn hơn 0.", "amount_not_positive"},
        // Amounts no timer can take: 29 and 28 digits make more seconds than
        // the timer counts, 29 nines more than an amount holds.
        {"/api/events/manual", R"({"amount":"11111111111111111111111111111","currency":"VND"})",
         "Số tiền quá lớn, timer không tính được.", "amount_too_large"},
        {"/api/events/manual", R"({"amount":"1111111111111111111111111111","currency":"VND"})",
         "Số tiền quá lớn, timer không tính được.", "amount_too_large"},
        {"/api/events/manual", R"({"amount":"99999999999999999999999999999","currency":"VND"})",
         "Số tiền có quá nhiều chữ số.", "amount_too_many_digits"},
        {"/api/timer/reset", R"({"seconds":-1})", "seconds invalid", "seconds_invalid"},
    };
    for (const auto& refusal : refusals) {
        Json refused = send(*app_, "POST", refusal.path, refusal.body, 400);
        EXPECT_EQ(refused["error"], "invalid_request") << refusal.path << " " << refusal.body;
        EXPECT_EQ(refused["message"], refusal.message) << refusal.path << " " << refusal.body;
        EXPECT_EQ(refused["reason"], refusal.reason) << refusal.path << " " << refusal.body;
    }
    post("/api/timer/start", std::nullopt, 200);

    app_->send_signal(SIGINT);
    ASSERT_EQ(app_->wait_exit(std::chrono::seconds(20)), 0) << app_->stderr_text();

    const auto db_path = app_->root() / "data" / "korvanel.sqlite";
    const auto wal = std::filesystem::path(db_path.string() + "-wal");
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0) << "the log was checkpointed";
    auto db = store::open(db_path);
    ASSERT_TRUE(db.ok()) << db.error().full_text();
    auto read = (*db)->connection([](store::Db& c) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        const char* queries[] = {
            "SELECT mode || ':' || remaining_seconds || ':' || (deadline IS NULL) FROM timer_state",
            "SELECT group_concat(m.operation || '/' || l.actor || '/' || l.delta_seconds, ',') FROM "
            "timer_manual_events m JOIN timer_ledger l ON l.id=m.ledger_id",
            "SELECT COUNT(*) || ':' || MAX(amount_vnd) || ':' || MAX(source) FROM donations"};
        for (const char* sql : queries) {
            KV_TRY(auto st, c.prepare(sql));
            KV_TRY(bool row, st.step());
            out.push_back(row ? st.column_text(0) : "");
        }
        return out;
    });
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    const std::string timer = (*read)[0];
    EXPECT_TRUE(timer == "paused:90:1" || timer == "paused:89:1") << timer;
    EXPECT_NE((*read)[1].find("reset/admin/"), std::string::npos) << (*read)[1];
    EXPECT_NE((*read)[1].find("adjust/admin/-30"), std::string::npos) << (*read)[1];
    EXPECT_EQ((*read)[2], "1:50000:manual");
}

TEST_F(ProgramTest, TheTimerOverlayStartsFromTheSavedLook) {
    net::HttpRequest put;
    put.method = "PUT";
    put.url = app_->base_url() + "/api/settings/timer-appearance";
    put.headers = {{"Origin", app_->base_url()}, {"Content-Type", "application/json"}};
    put.body = R"({"fontFamily":"Inter","color":"#FF8800","fontSizePx":96,"bold":true,"italic":false,)"
               R"("underline":false,"showStatusIndicator":false,"showDays":false,"overlayTitle":"MARATHON",)"
               R"("showOverlayTitle":true,"overlayTitleColor":"#00AAFF","overlayTitleFontSizePx":30,)"
               R"("showDonationPopup":true})";
    auto saved = net::HttpClient().perform(std::move(put));
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->status, 200) << saved->body;
    post("/api/events/manual", R"({"amount":"20000","currency":"VND"})", 201);

    auto view = [&](const std::string& page, long expected) {
        auto response = http_get(app_->base_url() + "/api/overlay-state?view=" + page);
        EXPECT_TRUE(response.ok()) << page;
        if (!response.ok()) return Json();
        EXPECT_EQ(response->status, expected) << page << " " << response->body;
        return Json::parse(response->body, nullptr, false);
    };
    const Json timer = view("/overlay/timer", 200);
    EXPECT_EQ(timer["timerAppearance"]["color"], "#ff8800");
    EXPECT_EQ(timer["timerAppearance"]["overlayTitle"], "MARATHON");
    EXPECT_EQ(timer["timerAppearance"]["overlayTitleFontFamily"], "DM Mono");
    ASSERT_EQ(timer["recentEvents"].size(), 1u);
    EXPECT_EQ(timer["recentEvents"][0]["amountVnd"], "20000");
    EXPECT_EQ(timer["timer"]["mode"], "stopped");
    const Json recent = view("/overlay/recent-events", 200);
    EXPECT_TRUE(recent.contains("recentEventsSettings") && recent.contains("recentEvents")) << recent.dump();
    EXPECT_EQ(view("/overlay/obs", 200)["timerAppearance"], timer["timerAppearance"]);
    // A manual donation has no donor name, so it ranks nobody.
    const Json board = view("/overlay/leaderboard", 200);
    EXPECT_EQ(board["leaderboard"]["entries"], Json::array()) << board.dump();
    EXPECT_EQ(view("/overlay/goals/progress", 200)["goals"]["currentTotalVnd"], "20000");
}

// A marathon timer of ten billion seconds (about 317 years) is still a
// timer: its deadline lies in 2342, and every order keeps its seconds. A
// deadline before 1677 is written as it is, and one past the year 9999 is
// refused with nothing changed.
TEST_F(ProgramTest, ATimerOfTenBillionSecondsKeepsItsSecondsThroughEveryOrder) {
    constexpr std::int64_t kSeconds = 10'000'000'000;
    // A few seconds pass between the orders on a loaded machine.
    auto about = [](const Json& timer, std::int64_t seconds) {
        const std::int64_t shown = timer["computedRemainingSeconds"].get<std::int64_t>();
        return shown <= seconds && shown >= seconds - 10;
    };
    EXPECT_EQ(post("/api/timer/reset", R"({"seconds":10000000000})", 200)["remainingSeconds"], kSeconds);
    const Json started = post("/api/timer/start", std::nullopt, 200);
    EXPECT_EQ(started["mode"], "running");
    EXPECT_EQ(started["deadline"].get<std::string>().substr(0, 3), "234") << started.dump();
    EXPECT_TRUE(about(started, kSeconds)) << started.dump();
    EXPECT_TRUE(about(state()["timer"], kSeconds));
    const Json paused = post("/api/timer/pause", std::nullopt, 200);
    EXPECT_TRUE(about(paused, kSeconds)) << paused.dump();
    const std::int64_t kept = paused["remainingSeconds"].get<std::int64_t>();
    const Json resumed = post("/api/timer/resume", std::nullopt, 200);
    EXPECT_TRUE(about(resumed, kept)) << resumed.dump();
    EXPECT_TRUE(about(post("/api/timer/pause", std::nullopt, 200), kept));

    post("/api/timer/start", std::nullopt, 200);
    const Json passed = post("/api/timer/adjust", R"({"seconds":-22000000000})", 200);
    EXPECT_EQ(passed["mode"], "running");
    EXPECT_EQ(passed["deadline"].get<std::string>().substr(0, 3), "164") << passed.dump();
    EXPECT_EQ(passed["computedRemainingSeconds"], 0);

    const std::int64_t version = passed["version"].get<std::int64_t>();
    EXPECT_EQ(post("/api/timer/adjust", R"({"seconds":300000000000})", 400)["message"], "timer deadline out of range");
    post("/api/timer/reset", R"({"seconds":300000000000})", 200);
    EXPECT_EQ(post("/api/timer/start", std::nullopt, 400)["message"], "timer deadline out of range");
    const Json after = state()["timer"];
    EXPECT_EQ(after["mode"], "paused");
    EXPECT_EQ(after["remainingSeconds"], 300'000'000'000);
    EXPECT_EQ(after["version"], version + 1) << "only the reset was written";
}

// The ledger alone explains the timer: after any mix of donations, the
// streamer's adjustments, removals of history items of either kind (also
// where the paused timer stops at 0 before the whole item comes off), resets
// and history clears, the ledger's rows sum to the timer's seconds. A
// removal's row is no item of the history itself: no list shows it and none
// can remove it, also after a restart.
TEST_F(ProgramTest, TheLedgerSumsToTheTimerAfterAnyMixOfOrders) {
    constexpr std::uint32_t kSeed = 20250702;
    constexpr int kSteps = 150;
    std::mt19937 rng(kSeed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const auto db = [&](const std::string& sql) { return DbProbe(database_of(app_->root())).rows(sql); };
    const auto one = [&](const std::string& sql) { return DbProbe(database_of(app_->root())).one(sql); };
    const std::string kSum = "SELECT ifnull(sum(delta_seconds),0) FROM timer_ledger";
    const std::string kTimer = "SELECT remaining_seconds FROM timer_state";
    int removals = 0, clamped = 0;
    for (int step = 0; step < kSteps; ++step) {
        const std::int64_t left = std::stoll(one(kTimer));
        const int roll = pick(100);
        std::string done;
        if (roll < 35) {
            const std::string amount = std::to_string(5000 * (1 + pick(40)) + pick(3) * 1234);
            post("/api/events/manual", R"({"amount":")" + amount + R"(","currency":"VND"})", 201);
            done = "donation " + amount;
        } else if (roll < 55) {
            // The ledger keeps what an adjustment asked, also where a paused
            // timer stops at 0, so these take off at most what is left.
            const std::int64_t seconds = -left + pick(static_cast<int>(left) + 601);
            post("/api/timer/adjust", R"({"seconds":)" + std::to_string(seconds) + "}", 200);
            done = "adjust " + std::to_string(seconds);
        } else if (roll < 88) {
            std::vector<std::string> items;
            for (const auto& id : db("SELECT id FROM donations WHERE archived_at IS NULL")) items.push_back("donation/" + id);
            for (const auto& id : db("SELECT ledger_id FROM timer_manual_events WHERE archived_at IS NULL")) {
                items.push_back("timer/" + id);
            }
            if (items.empty()) continue;
            const std::string item = items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
            const Json removed = send(*app_, "DELETE", "/api/events/history/" + item, "", 200);
            const std::int64_t asked = removed.value("timerDeltaSeconds", std::int64_t{0});
            if (asked < 0 && -asked > left) ++clamped;
            ++removals;
            done = "removal " + item + " of " + std::to_string(asked);
        } else if (roll < 97) {
            const int seconds = pick(3000);
            post("/api/timer/reset", R"({"seconds":)" + std::to_string(seconds) + "}", 200);
            done = "reset " + std::to_string(seconds);
        } else {
            send(*app_, "DELETE", "/api/events/history", "", 200);
            done = "history clear";
        }
        ASSERT_EQ(one(kSum), one(kTimer)) << "seed " << kSeed << " step " << step << ": " << done;
    }
    EXPECT_GT(removals, kSteps / 5);
    EXPECT_GT(clamped, 0) << "some removal found less left than it takes off";
    EXPECT_NE(one("SELECT COUNT(*) FROM timer_ledger WHERE reason LIKE 'history-removal:%' AND actor='admin'"), "0");

    const auto shows_no_reversal = [](const Json& state) {
        if (!state["ledger"].is_array()) return false;
        for (const auto& row : state["ledger"]) {
            if (row.value("reason", "").starts_with("history-removal:")) return false;
        }
        return true;
    };
    EXPECT_TRUE(shows_no_reversal(state())) << state()["ledger"].dump();
    app_->send_signal(SIGINT);
    ASSERT_EQ(app_->wait_exit(std::chrono::seconds(20)), 0) << app_->stderr_text();
    auto again = RunningProgram::start({.args = {"--console"}, .root = app_->root()});
    ASSERT_TRUE(again->wait_for_health(std::chrono::seconds(30))) << again->stderr_text();
    const Json after_restart = send(*again, "GET", "/api/state", "", 200);
    EXPECT_TRUE(shows_no_reversal(after_restart)) << after_restart["ledger"].dump();
    const Json exported = send(*again, "GET", "/api/events/history/export", "", 200);
    for (const auto& e : exported["timerEvents"]) {
        EXPECT_FALSE(e.value("reason", "").starts_with("history-removal:")) << e.dump();
    }
    EXPECT_EQ(one(kSum), one(kTimer));
}

// 10,000 and 1, each as "0." with a thousand zeros or so, a 1 and an
// exponent that brings it back.
const std::string kTenThousandLong = "0." + std::string(999, '0') + "1e1004";
const std::string kOneLong = "0." + std::string(1000, '0') + "1e1001";

class ExactNumbersTest : public ProgramTest {
protected:
    void SetUp() override {
        // XYZ's configured rate of 0 sends its donations to review; CHF's is
        // 10,000 and GBP's 1, written with a thousand zeros behind the point;
        // SEK's is beyond any decimal.
        const Json rates = {{"EUR", "2.8e4"},           {"XYZ", "0"},
                            {"CHF", kTenThousandLong}, {"GBP", kOneLong},
                            {"SEK", "1e1000000"}};
        app_ = RunningProgram::start({.args = {"--console"}, .env = {{"FX_RATES_JSON", rates.dump()}}});
        ASSERT_TRUE(app_->wait_for_health(std::chrono::seconds(30))) << app_->stderr_text();
    }
    std::string db(const std::string& sql) const { return DbProbe(database_of(app_->root())).one(sql); }
};

// Decimal texts in scientific notation read like any others: a configured
// exchange rate of 2.8e4, and a rule of 1e-9 VND a unit, which makes more
// units than 64 bits count; at 0 seconds a unit they are 0 seconds, and the
// bonus still counts.
TEST_F(ExactNumbersTest, ScientificRatesAndRulesAndCountlessUnitsAreValuedAsDue) {
    Json euro = post("/api/events/manual", R"({"amount":"1","currency":"EUR"})", 201);
    EXPECT_EQ(euro["outcome"], "processed") << euro.dump();
    EXPECT_EQ(euro["addedSeconds"], 120);  // 28,000 VND at 10,000 VND a minute
    EXPECT_EQ(db("SELECT amount_vnd||'|'||valuation_method||'|'||fx_rate||'|'||fx_provider FROM donations"),
              "28000|fx|28000|configured");

    send(*app_, "PUT", "/api/rules",
         R"({"vndPerUnit":"1e-9","secondsPerUnit":0,"bonuses":[{"thresholdVnd":"0","bonusSeconds":5}]})", 200);
    Json countless = post("/api/events/manual", R"({"amount":"10000000000000","currency":"VND"})", 201);
    EXPECT_EQ(countless["outcome"], "processed") << countless.dump();
    EXPECT_EQ(countless["addedSeconds"], 5);
    EXPECT_EQ(db("SELECT COUNT(*) FROM donations WHERE status='accepted'"), "2");

    // A converted amount past the decimal range, and a source total that
    // would pass it, are refused in the same words; nothing is written.
    send(*app_, "PUT", "/api/rules", R"({"vndPerUnit":"10000","secondsPerUnit":0})", 200);
    const Json converted = send(*app_, "POST", "/api/events/manual", R"({"amount":"11111111111111111111111111111","currency":"EUR"})", 400);
    EXPECT_EQ(converted["reason"], "amount_too_large") << converted.dump();
    post("/api/events/manual", R"({"amount":"40000000000000000000000000000","currency":"VND"})", 201);
    const Json total = send(*app_, "POST", "/api/events/manual", R"({"amount":"40000000000000000000000000000","currency":"VND"})", 400);
    EXPECT_EQ(total["reason"], "amount_too_large") << total.dump();
    EXPECT_EQ(total["message"], "Số tiền quá lớn, timer không tính được.");
    EXPECT_EQ(db("SELECT COUNT(*) FROM donations"), "3");
}

// A long decimal text is worth what it says, in a rate and in a rule, or it
// is refused as out of range; never another number.
TEST_F(ExactNumbersTest, LongScientificTextsAreValuedAsWrittenOrRefused) {
    Json franc = post("/api/events/manual", R"({"amount":"1","currency":"CHF"})", 201);
    EXPECT_EQ(franc["outcome"], "processed") << franc.dump();
    EXPECT_EQ(franc["addedSeconds"], 60);  // 10,000 VND at 10,000 VND a minute
    Json pound = post("/api/events/manual", R"({"amount":"20000","currency":"GBP"})", 201);
    EXPECT_EQ(pound["addedSeconds"], 120);
    EXPECT_EQ(post("/api/events/manual", R"({"amount":"1","currency":"SEK"})", 201)["reason"], "fx_rate_invalid");
    EXPECT_EQ(db("SELECT group_concat(amount_vnd||'|'||original_currency, ',') FROM "
                 "(SELECT * FROM donations WHERE status='accepted' ORDER BY created_at)"),
              "10000|CHF,20000|GBP");

    send(*app_, "PUT", "/api/rules", R"({"vndPerUnit":")" + kTenThousandLong + R"(","secondsPerUnit":7})", 200);
    EXPECT_EQ(post("/api/events/manual", R"({"amount":"30000","currency":"VND"})", 201)["addedSeconds"], 21);
    send(*app_, "PUT", "/api/rules", R"({"vndPerUnit":")" + kOneLong + R"(","secondsPerUnit":1})", 200);
    EXPECT_EQ(post("/api/events/manual", R"({"amount":"3","currency":"VND"})", 201)["addedSeconds"], 3);

    // Beyond the decimal range: refused, and the rule in force is kept.
    const Json refused = send(*app_, "PUT", "/api/rules", R"({"vndPerUnit":")" + kOneLong + R"(1000","secondsPerUnit":1})", 400);
    EXPECT_EQ(refused["message"], "decimal value out of range") << refused.dump();
    EXPECT_EQ(post("/api/events/manual", R"({"amount":"4","currency":"VND"})", 201)["addedSeconds"], 4);
}

// What the program writes, it reads back: a history with an empty reason and
// seconds far beyond a billion billion (the timer holds any 64-bit count)
// goes into a fresh root with its donations, timer events and their ledger
// rows unchanged.
TEST_F(ExactNumbersTest, TheHistoryExportOfLargeTimersImportsIntoAFreshRoot) {
    post("/api/timer/reset", R"({"seconds":2000000000000000,"reason":""})", 200);
    post("/api/timer/adjust", R"({"seconds":3000000000000000,"reason":""})", 200);
    send(*app_, "PUT", "/api/rules", R"({"vndPerUnit":"1","secondsPerUnit":2000000000000000})", 200);
    EXPECT_EQ(post("/api/events/manual", R"({"amount":"3","currency":"VND"})", 201)["addedSeconds"],
              6'000'000'000'000'000);
    EXPECT_EQ(post("/api/events/manual", R"({"amount":"1","currency":"XYZ"})", 201)["reason"], "fx_rate_invalid");
    const Json exported = send(*app_, "GET", "/api/events/history/export", "", 200);
    ASSERT_EQ(exported["timer"]["remainingSeconds"], 11'000'000'000'000'000) << exported.dump();
    ASSERT_EQ(exported["donations"].size(), 2u);
    ASSERT_EQ(exported["timerEvents"].size(), 2u);

    auto fresh = RunningProgram::start({.args = {"--console"}});
    ASSERT_TRUE(fresh->wait_for_health(std::chrono::seconds(30))) << fresh->stderr_text();
    const Json imported = send(*fresh, "POST", "/api/events/history/import", exported.dump(), 200);
    EXPECT_EQ(imported["donations"], 2);
    EXPECT_EQ(imported["timerEvents"], 2);
    const Json again = send(*fresh, "GET", "/api/events/history/export", "", 200);
    EXPECT_EQ(again["donations"], exported["donations"]);
    EXPECT_EQ(again["timerEvents"], exported["timerEvents"]);
}

}  // namespace
}  // namespace korvanel::testing
