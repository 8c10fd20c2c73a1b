// Review, rules, memberships and the history driven from outside through the
// running program. The exchange-rate services are mapped to a closed
// loopback port, so a foreign currency has no rate until the test stores one.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <string>

#include "core/json.h"
#include "core/time.h"
#include "harness/db_probe.h"
#include "harness/running_program.h"

namespace korvanel::testing {
namespace {

// The value is a comma-separated list of host:port:address entries handed to the child process in
// its environment. Without it a EUR donation could be valued at a live rate, and the tests that
// expect it to wait for approval would depend on the network.
const std::map<std::string, std::string> kNoRateServices{
    {"KORVANEL_TEST_RESOLVE",
     "open.er-api.com:443:127.0.0.1,latest.currency-api.pages.dev:443:127.0.0.1,cdn.jsdelivr.net:443:127.0.0.1"}};

// Keeps no state between tests: each one starts its own program and talks to it over HTTP, apart
// from store_rate, which writes into the database file behind the program's back.
class ReviewProgramTest : public ::testing::Test {
protected:
    // No root is passed, and the history test relies on two such starts not sharing one. EXPECT is
    // used because ASSERT returns void and can't stand in a function that returns a value; a
    // failed start is therefore recorded but does not end the test here.
    std::unique_ptr<RunningProgram> start() {
        auto app = RunningProgram::start({.args = {"--console"}, .env = kNoRateServices});
        // Requests may be sent only once the health check answers, hence the wait before the
        // program is handed out.
        EXPECT_TRUE(app->wait_for_health(std::chrono::seconds(30))) << app->stderr_text();
        return app;
    }

    // Sends one request, checks its status and returns the parsed body. A transport failure is
    // recorded as a test failure and gives a null Json, so callers can index the result without
    // checking for it first.
    static Json call(const RunningProgram& app, const std::string& method, const std::string& path,
                     std::optional<std::string> body, long expected_status) {
        net::HttpRequest req;
        req.method = method;
        req.url = app.base_url() + path;
        // The origin is the program's own address, as a browser would send it from a page the
        // program served.
        req.headers = {{"Origin", app.base_url()}};
        // GET, DELETE and replay calls pass no body and then carry no content type either.
        if (body) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = *body;
        }
        req.timeout = std::chrono::seconds(20);
        auto response = net::HttpClient().perform(std::move(req));
        EXPECT_TRUE(response.ok()) << path;
        if (!response.ok()) return Json();
        EXPECT_EQ(response->status, expected_status) << method << " " << path << " " << response->body;
        // The last argument turns parse exceptions off; a body that is not JSON gives a discarded
        // value instead of ending the test with an exception.
        return Json::parse(response->body, nullptr, false);
    }

    // A rate the program finds in its store on the next refresh.
    static void store_rate(const RunningProgram& app, const std::string& currency, const std::string& rate) {
        // This is a second connection to a database the program has open. An ASSERT failing in
        // here leaves only this function, not the calling test.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((app.root() / "data" / "korvanel.sqlite").c_str(), &db), SQLITE_OK);
        // The program may hold the write lock at this moment, so the insert waits up to five
        // seconds instead of failing at once as busy.
        sqlite3_busy_timeout(db, 5000);
        const std::string now = time::format_rfc3339_millis(time::now_utc());
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO fx_rates(id,base_currency,quote_currency,rate,provider,"
                                         "fetched_at,created_at) VALUES('test-rate',?,'VND',?,'test',?,?)",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        // Parameters count from 1 and follow the question marks: currency, rate, fetched_at and
        // created_at, with VND fixed in the statement. SQLITE_TRANSIENT makes SQLite take its own
        // copy of each text.
        sqlite3_bind_text(st, 1, currency.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, rate.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, now.c_str(), -1, SQLITE_TRANSIENT);
        // EXPECT and not ASSERT, so that the statement and the connection are still closed after a
        // failed insert and hold no lock against the program.
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
};

// Takes two identical donations down different roads: the first is approved at a price given by
// hand, the second is ignored, then replayed once a rate exists.
TEST_F(ReviewProgramTest, ForeignDonationIsReviewedApprovedIgnoredAndReplayed) {
    auto app = start();
    // A donation that can't be valued is still created and answered with 201; only its outcome
    // says that it waits.
    Json waiting = call(*app, "POST", "/api/events/manual", R"({"amount":"10","currency":"EUR"})", 201);
    ASSERT_EQ(waiting["outcome"], "needs_review") << waiting.dump();
    const std::string first = waiting["donationId"];

    // The untouched timer rule gives 60 seconds per 10,000 VND, so 200,000 VND make 20 units, or
    // 1200 seconds.
    Json approved = call(*app, "POST", "/api/events/" + first + "/approve", R"({"amountVnd":"200000"})", 200);
    EXPECT_EQ(approved["addedSeconds"], 1200);
    EXPECT_EQ(approved["timer"]["remainingSeconds"], 1200);

    const std::string second = call(*app, "POST", "/api/events/manual", R"({"amount":"10","currency":"EUR"})", 201)["donationId"];
    call(*app, "POST", "/api/events/" + second + "/ignore", R"({"reason":"later"})", 200);
    // The same request that just succeeded is now refused with 400, since the donation has left
    // the waiting state.
    EXPECT_EQ(call(*app, "POST", "/api/events/" + second + "/ignore", R"({"reason":"later"})", 400)["message"],
              "donation is not awaiting review");
    call(*app, "POST", "/api/events/nope/replay", std::nullopt, 404);

    // The rate has to be stored before the replay, which looks it up again: 10 EUR at 27,000 are
    // 270,000 VND, 27 units of 60 seconds, or 1620.
    store_rate(*app, "EUR", "27000");
    Json replayed = call(*app, "POST", "/api/events/" + second + "/replay", std::nullopt, 200);
    EXPECT_EQ(replayed["outcome"], "processed");
    EXPECT_EQ(replayed["addedSeconds"], 1620);
    // Once processed, the donation can't be replayed again, which keeps its seconds from being
    // added twice.
    EXPECT_EQ(call(*app, "POST", "/api/events/" + second + "/replay", std::nullopt, 400)["message"],
              "only reviewed or ignored donations can be replayed");

    Json bundle = call(*app, "GET", "/api/events/history/export", std::nullopt, 200);
    ASSERT_EQ(bundle["donations"].size(), 2u);
    // The export lists the older donation first, here the one priced by hand, and such a price is
    // recorded as "estimated".
    EXPECT_EQ(bundle["donations"][0]["valuationMethod"], "estimated");
}

TEST_F(ReviewProgramTest, RulesAndAGiftMembershipWaitingForItsPrice) {
    auto app = start();
    // A complete rule with an impossible value gets 400 and the rule's own message, while the next
    // request lacks a required member and gets 422.
    EXPECT_EQ(call(*app, "PUT", "/api/rules", R"({"vndPerUnit":"0","secondsPerUnit":60})", 400)["message"],
              "Rule timer không hợp lệ.");
    call(*app, "PUT", "/api/rules", R"({"vndPerUnit":"5000"})", 422);

    // No price exists for Gold yet, so the gift is stored as waiting with its quantity of 3.
    Json gift = call(*app, "POST", "/api/memberships/gift", R"({"levelName":"Gold","quantity":3})", 201);
    ASSERT_EQ(gift["outcome"], "needs_review") << gift.dump();
    // " gold " finds the level "Gold", so blanks at the ends and letter case don't count. Three
    // memberships at 20,000 VND are 60,000 VND, or 360 seconds. Timer version 1 shows that the
    // timer moved once.
    Json priced = call(*app, "PUT", "/api/membership-valuations", R"({"levelName":" gold ","amountVnd":"20000"})", 200);
    EXPECT_EQ(priced["approved"]["eventCount"], 1);
    EXPECT_EQ(priced["approved"]["totalAddedSeconds"], 360);
    EXPECT_EQ(priced["approved"]["timer"]["version"], 1);
    // Nothing is left waiting for this level, so the same price approves no event, and the answer
    // has a null timer in place of an unchanged one.
    Json again = call(*app, "POST", "/api/membership-drafts/approve", R"({"levelName":"gold","amountVnd":"20000"})", 200);
    EXPECT_EQ(again["eventCount"], 0);
    EXPECT_TRUE(again["timer"].is_null());
}

TEST_F(ReviewProgramTest, ExportedHistoryMovesToAFreshRootAndRemovalRevertsItsEffect) {
    auto from = start();
    // 50,000 VND add 300 seconds and the 20,000 VND below add 120, so the timer stands at 420
    // before the removal.
    const std::string kept =
        call(*from, "POST", "/api/events/manual", R"({"amount":"50000","currency":"VND"})", 201)["donationId"];
    const std::string removed =
        call(*from, "POST", "/api/events/manual", R"({"amount":"20000","currency":"VND"})", 201)["donationId"];
    // Taken before the removal on purpose: the file holds both donations, whatever happens to the
    // source afterwards.
    Json bundle = call(*from, "GET", "/api/events/history/export", std::nullopt, 200);
    const std::string text = bundle.dump();
    // A program that already has events refuses a history file, even its own export.
    EXPECT_EQ(call(*from, "POST", "/api/events/history/import", text, 400)["message"],
              "Chỉ có thể import event history vào database mới chưa có event");

    // Removing the second donation takes back exactly its 120 seconds and leaves 300. The repeat
    // below gets 400, so they can't be taken back twice.
    Json result = call(*from, "DELETE", "/api/events/history/donation/" + removed, std::nullopt, 200);
    EXPECT_EQ(result["timerDeltaSeconds"], -120);
    EXPECT_EQ(result["timer"]["remainingSeconds"], 300);
    call(*from, "DELETE", "/api/events/history/donation/" + removed, std::nullopt, 400);

    auto to = start();
    Json imported = call(*to, "POST", "/api/events/history/import", text, 200);
    EXPECT_EQ(imported["donations"], 2);
    // The imported donations bring their recorded seconds along as history only; the new program's
    // timer does not move.
    EXPECT_EQ(imported["timerChanged"], false);
    Json copy = call(*to, "GET", "/api/events/history/export", std::nullopt, 200);
    // Only the donations are compared, because exportedAt and the timer snapshot belong to the
    // moment and the installation of each export.
    EXPECT_EQ(copy["donations"], bundle["donations"]);
    EXPECT_EQ(copy["donations"][0]["id"], kept);
}

TEST_F(ReviewProgramTest, AnImportedScientificAmountSurvivesARestartAndARemovedAdjustGivesBackWhatItTook) {
    // Declared before the programs, so that it is destroyed after them; both starts below share
    // this folder.
    TempRoot root("korvanel-review-restart");
    auto start_on_root = [&] {
        auto app = RunningProgram::start({.args = {"--console"}, .env = kNoRateServices, .root = root.path()});
        EXPECT_TRUE(app->wait_for_health(std::chrono::seconds(30))) << app->stderr_text();
        return app;
    };
    auto app = start_on_root();
    // Members that are null or empty, such as donorName and message, are simply absent here, and
    // the import still accepts the file.
    const std::string bundle =
        R"({"schemaVersion":1,"exportedAt":"2026-01-01T00:00:00.000Z","timer":{"remainingSeconds":0,"mode":"stopped"},)"
        R"("donations":[{"id":"d1","rawEventId":"r1","ledgerId":"l1","source":"wescan","externalId":"donation:t1",)"
        R"("eventType":"donation","quantity":1,"amountVnd":"1e5","valuationMethod":"exact","status":"accepted",)"
        R"("addedSeconds":600,"occurredAt":"2026-01-01T00:00:00.000Z","createdAt":"2026-01-01T00:00:00.000Z"}],)"
        R"("timerEvents":[]})";
    call(*app, "POST", "/api/events/history/import", bundle, 200);
    // The import has already turned "1e5" into plain digits, so the total reads "100000" before
    // any restart.
    EXPECT_EQ(call(*app, "GET", "/api/state", std::nullopt, 200)["totals"]["bySource"]["wescan"], "100000");

    // A paused timer with 90 seconds cannot lose 120: the adjust took 90.
    call(*app, "POST", "/api/timer/reset", R"({"seconds":90})", 200);
    EXPECT_EQ(call(*app, "POST", "/api/timer/adjust", R"({"seconds":-120})", 200)["remainingSeconds"], 0);
    const Json ledger = call(*app, "GET", "/api/state", std::nullopt, 200)["ledger"];
    // Only the reset and the adjust are listed, newest first; the imported donation adds no row to
    // this list although it carries a ledger id.
    ASSERT_EQ(ledger.size(), 2u);
    ASSERT_EQ(ledger[0]["operation"], "adjust");
    Json removed = call(*app, "DELETE", "/api/events/history/timer/" + ledger[0]["id"].get<std::string>(),
                        std::nullopt, 200);
    // The removal gives back the 90 seconds really taken, not the 120 asked for, which would leave
    // the timer above its value before the adjust.
    EXPECT_EQ(removed["timerDeltaSeconds"], 90);
    EXPECT_EQ(removed["timer"]["remainingSeconds"], 90);

    app->send_signal(SIGINT);
    // The first program must have ended before the second opens the same root, and exit code 0
    // shows that SIGINT led to an orderly stop.
    ASSERT_EQ(app->wait_exit(std::chrono::seconds(20)), 0) << app->stderr_text();
    auto again = start_on_root();
    const Json state = call(*again, "GET", "/api/state", std::nullopt, 200);
    EXPECT_EQ(state["totals"]["bySource"]["wescan"], "100000");
    EXPECT_EQ(state["totals"]["totalVnd"], "100000");
    EXPECT_EQ(state["timer"]["remainingSeconds"], 90);
    EXPECT_EQ(state["recentEvents"][0]["amountVnd"], "100000");
}

// A history file may date its donations in any year a stored timestamp can
// lie in. The dates stay as the file wrote them: in the stored event that
// approval, replay and a membership's price read and write back, on the
// dashboard, and in the next export.
TEST_F(ReviewProgramTest, ImportedDatesOfAnyYearStayAsTheFileWroteThem) {
    auto app = start();
    // The digit in the id becomes the seconds of createdAt, so "r2" is created at 00:00:02 and the
    // rows have a definite order. Ids must therefore be one letter and one digit.
    const auto donation = [](const std::string& id, const std::string& when, const std::string& status) {
        Json d = {{"id", id}, {"rawEventId", "r-" + id}, {"source", "streamlabs"}, {"externalId", "ext-" + id},
                  {"eventType", "donation"}, {"quantity", 1}, {"originalAmount", "10"}, {"originalCurrency", "EUR"},
                  {"status", status}, {"addedSeconds", 0}, {"occurredAt", when},
                  {"createdAt", "2026-01-01T00:00:0" + id.substr(1, 1) + ".000Z"}};
        // An accepted donation needs a ledger id, a VND amount and a method. The other states
        // carry a reason instead and must not have a ledger id.
        if (status == "accepted") {
            d.update({{"ledgerId", "l-" + id}, {"originalCurrency", "VND"}, {"amountVnd", "50000"},
                      {"valuationMethod", "exact"}});
        } else {
            d["reviewReason"] = "fx_unavailable:rate_missing:EUR";
        }
        return d;
    };
    // The membership has its EUR amount set to null, since its value is to come from the price of
    // its level.
    Json member = donation("m4", "9999-12-31T23:59:59.999Z", "needs_review");
    member.update({{"source", "youtube"}, {"eventType", "membership"}, {"membershipLevel", "Gold"},
                   {"originalAmount", nullptr}, {"originalCurrency", nullptr},
                   {"reviewReason", "membership_level_unconfigured:Gold"}});
    // The elements are objects, so this braced list becomes a JSON array; the bundle below, made
    // of key and value pairs, becomes an object.
    const Json donations = {donation("a1", "0001-01-01T00:00:00.000Z", "accepted"),
                            donation("r2", "1600-02-29T12:00:00.500Z", "needs_review"),
                            donation("i3", "2300-06-15T08:30:00.000Z", "ignored"), member};
    const Json bundle = {{"schemaVersion", 1},
                         {"exportedAt", "2026-01-01T00:00:00.000Z"},
                         {"timer", {{"remainingSeconds", 0}, {"mode", "stopped"}}},
                         {"donations", donations},
                         {"timerEvents", Json::array()}};
    call(*app, "POST", "/api/events/history/import", bundle.dump(), 200);
    // Reads the date out of the stored event by SQL, because the donation row and the export could
    // be right while the event is not.
    const auto stored_dates = [&] {
        std::map<std::string, std::string> out;
        DbProbe probe(database_of(app->root()));
        for (const auto& d : donations) {
            const std::string raw = d["rawEventId"];
            out[d["id"]] = probe.one("SELECT json_extract(normalized,'$.occurredAt') FROM raw_events WHERE id=?", {raw});
        }
        return out;
    };
    std::map<std::string, std::string> written;
    for (const auto& d : donations) written[d["id"]] = d["occurredAt"];
    EXPECT_EQ(stored_dates(), written);

    // Each of the three waiting donations is settled by a different function: r2 by approval, i3
    // by replay after a rate is stored, and the membership by its level's price.
    call(*app, "POST", "/api/events/r2/approve", R"({"amountVnd":"200000"})", 200);
    store_rate(*app, "EUR", "27000");
    EXPECT_EQ(call(*app, "POST", "/api/events/i3/replay", std::nullopt, 200)["outcome"], "processed");
    EXPECT_EQ(call(*app, "PUT", "/api/membership-valuations", R"({"levelName":"Gold","amountVnd":"20000"})", 200)
                  ["approved"]["eventCount"],
              1);
    EXPECT_EQ(stored_dates(), written) << "after the review";

    std::map<std::string, std::string> shown;
    const Json state = call(*app, "GET", "/api/state", std::nullopt, 200);
    for (const auto& e : state["recentEvents"]) {
        shown[e["id"]] = e["occurredAt"];
        EXPECT_EQ(e["status"], "accepted") << e.dump();
    }
    // Comparing whole maps also proves that all four donations are listed, which the loop alone
    // would not.
    EXPECT_EQ(shown, written);
    std::map<std::string, std::string> exported;
    const Json bundle_again = call(*app, "GET", "/api/events/history/export", std::nullopt, 200);
    for (const auto& d : bundle_again["donations"]) {
        exported[d["id"]] = d["occurredAt"];
    }
    EXPECT_EQ(exported, written);
}

}  // namespace
}  // namespace korvanel::testing
