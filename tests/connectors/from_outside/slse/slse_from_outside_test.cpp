// StreamElements and Streamlabs through the real program, as a streamer meets
// them: the sources are set on the dashboard's connector settings route, the
// platforms are loopback TLS stand-ins reached through the test seam under
// their real host names, and what happened is read from the database, the
// dashboard state and the files the program leaves behind.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "harness/db_probe.h"
#include "harness/harness.h"
#include "standins_se_sl/se_sl_standin.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
using connectors::standins::SeSlStandIn;
using Socket = SeSlStandIn::Socket;

constexpr const char* kSeToken = "setoken1";  // the StreamElements widget token the stand-in accepts
const std::string kWidgetUrl = std::string("https://streamelements.com/host/room1/w2/") + kSeToken;
const std::string kAlertBoxUrl = std::string("https://streamlabs.com/alert-box/v3/") + SeSlStandIn::kWidgetToken;

using korvanel::testing::eventually;

std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class FromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        standin_ = std::make_unique<SeSlStandIn>(ca_);
        standin_->advertise_port = false;  // the program takes socket addresses on 443 only
    }

    void start(const std::string& rates = R"({"USD":"25000"})") {
        std::string resolve;
        for (const auto& host : SeSlStandIn::hosts())
            resolve += (resolve.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(standin_->port());
        app_ = RunningProgram::start({.args = {"--console"},
                                      .env = {{"KORVANEL_TEST_RESOLVE", resolve},
                                              {"KORVANEL_TEST_CA_FILE", ca_.ca_file().string()},
                                              {"FX_RATES_JSON", rates}},
                                      .root = program_root_.path()});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }

    // StreamElements as the chat provider and the Streamlabs tipping alert
    // box, both live.
    void start_with_both_sockets() {
        start();
        save_settings({{"youtubeProvider", "streamelements"},
                       {"streamElementsWidgetUrl", kWidgetUrl},
                       {"streamlabsTippingEnabled", true},
                       {"streamlabsTippingAlertBoxUrl", kAlertBoxUrl}});
        ASSERT_TRUE(shows("streamelements", "live", "")) << connection("streamelements").dump();
        ASSERT_TRUE(shows("streamlabs_tipping", "live", "")) << connection("streamlabs_tipping").dump();
    }

    void stop() {
        app_->send_signal(SIGINT);
        ASSERT_EQ(app_->wait_exit(30s), 0) << app_->stderr_text();
    }

    // A request as the dashboard sends it; the answer's status and body.
    static std::pair<long, std::string> send(const RunningProgram& app, const std::string& method,
                                             const std::string& path, std::string body) {
        net::HttpRequest request;
        request.method = method;
        request.url = app.base_url() + path;
        request.headers = {{"Origin", app.base_url()}, {"Content-Type", "application/json"}};
        request.body = std::move(body);
        request.timeout = 20s;
        auto answer = net::HttpClient().perform(std::move(request));
        if (!answer.ok()) return {0, answer.error().message()};
        return {answer->status, answer->body};
    }
    // A save as the dashboard sends it.
    void put(const std::string& path, const Json& body) {
        const auto [status, answer] = send(*app_, "PUT", path, body.dump());
        ASSERT_EQ(status, 200) << answer;
    }
    void save_settings(const Json& body) { put("/api/settings/connectors", body); }
    Json get_json(const std::string& path) {
        auto answer = http_get(app_->base_url() + path);
        if (!answer.ok() || answer->status != 200) return nullptr;
        return Json::parse(answer->body, nullptr, false);
    }

    // The source's row of the dashboard state's connections.
    Json connection(const std::string& source) {
        auto state = http_get(app_->base_url() + "/api/state");
        if (!state.ok() || state->status != 200) return nullptr;
        const Json document = Json::parse(state->body, nullptr, false);
        if (!document.is_object() || !document.contains("connections")) return nullptr;
        for (const auto& row : document["connections"]) {
            if (row.value("source", "") == source) return row;
        }
        return nullptr;
    }
    // `last_error` empty: none shown.
    bool shows(const std::string& source, const std::string& status, const std::string& last_error) {
        return eventually([&] {
            const Json row = connection(source);
            if (!row.is_object() || row.value("status", "") != status) return false;
            const Json& shown = row["lastError"];
            return shown.is_string() ? shown.get<std::string>() == last_error : last_error.empty();
        });
    }

    std::string db(const std::string& sql, const std::vector<std::string>& bind = {}) const {
        DbProbe probe(database_of(program_root_.path()));
        return probe.ok() ? probe.one(sql, bind) : "<no database>";
    }
    bool db_reaches(const std::string& sql, const std::vector<std::string>& bind, const std::string& value,
                    std::chrono::milliseconds limit = 15s) const {
        return eventually([&] { return db(sql, bind) == value; }, limit);
    }
    long remaining_seconds() const { return std::stol(db("SELECT remaining_seconds FROM timer_state")); }

    // No credential of the streamer is written anywhere under the program's
    // root: database (and its journal), logs, backups, captured output.
    void expect_no_credentials_written() const {
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(program_root_.path())) {
            if (!entry.is_regular_file()) continue;
            ++files;
            const std::string bytes = read_all(entry.path());
            for (const char* secret :
                 {kSeToken, SeSlStandIn::kWidgetToken, SeSlStandIn::kSocketToken, SeSlStandIn::kAccessToken})
                EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << entry.path();
        }
        EXPECT_GT(files, 2u);
    }

    TempRoot standin_root_{"korvanel-slse-standin"};
    TempRoot program_root_{"korvanel-slse"};
    TestCa ca_{standin_root_.path()};
    std::unique_ptr<SeSlStandIn> standin_;
    std::unique_ptr<RunningProgram> app_;
};

std::string activity(const std::string& data) {
    return R"({"type":"message","topic":"channel.activities","id":"m-)" + std::to_string(std::hash<std::string>{}(data)) +
           R"(","data":)" + data + "}";
}
std::string super_chat_activity(const std::string& group) {
    return activity(R"({"type":"superchat","provider":"youtube","activityGroup":")" + group +
                    R"(","data":{"amount":"5","currency":"USD","displayName":"Viewer"}})");
}

struct Tip {
    const char* name;
    Socket socket;
    int engine_io;  // the alert-box socket's Engine.IO version; 0 for StreamElements
    std::string frame;
    const char* source;
    const char* external_id;
    const char* amount_vnd = nullptr;  // checked when given
};

TEST_F(FromOutside, TipsOfEverySocketCountOnceAndMoveTheTimer) {
    ASSERT_NO_FATAL_FAILURE(start_with_both_sockets());

    const Tip tips[] = {
        {"streamlabs eio4", Socket::alert_box, 4,
         R"(42["event",{"type":"donation","for":"streamlabs","message":[{"_id":"sl-tip-4","amount":"10.50","currency":"USD","name":"An"}]}])",
         "streamlabs", "sl-tip-4"},
        {"streamlabs eio3", Socket::alert_box, 3,
         R"(42["event",{"type":"donation","for":"streamlabs","message":[{"_id":"sl-tip-3","amount":"4","currency":"USD","name":"Binh"}]}])",
         "streamlabs", "sl-tip-3"},
        {"streamelements", Socket::astro, 0,
         activity(R"({"type":"tip","_id":"se-tip-1","amount":5,"currency":"usd","data":{"username":"Chi"}})"),
         "streamelements", "se-tip-1"},
        // A platform's amount in scientific notation reads like any other.
        {"streamelements scientific", Socket::astro, 0,
         activity(R"({"type":"tip","_id":"se-tip-2","amount":"1e5","currency":"VND","data":{"username":"Dung"}})"),
         "streamelements", "se-tip-2", "100000|exact"},
    };
    for (const Tip& tip : tips) {
        SCOPED_TRACE(tip.name);
        if (tip.engine_io != 0 && tip.engine_io != standin_->engine_io) {
            // The next attempt asks the widget info again and opens the other version.
            standin_->engine_io = tip.engine_io;
            standin_->close_socket(Socket::alert_box);
        }
        if (tip.engine_io != 0) {
            const std::string transport = "alertbox-socketio-eio" + std::to_string(tip.engine_io);
            ASSERT_TRUE(eventually([&] {
                const Json row = connection("streamlabs_tipping");
                return row.is_object() && row.value("status", "") == "live" && row.value("transport", "") == transport;
            })) << connection("streamlabs_tipping").dump();
        } else {
            ASSERT_TRUE(shows("streamelements", "live", "")) << connection("streamelements").dump();
        }
        const long before = remaining_seconds();
        standin_->push(tip.frame, tip.socket);
        ASSERT_TRUE(db_reaches("SELECT COUNT(*) FROM donations WHERE source=? AND external_id LIKE ? AND "
                               "status='accepted' AND added_seconds>0",
                               {tip.source, std::string(tip.external_id) + "%"}, "1"))
            << db("SELECT group_concat(source||' '||external_id||' '||status||' '||ifnull(review_reason,''), '; ') "
                  "FROM donations");
        EXPECT_GT(remaining_seconds(), before);
        if (tip.amount_vnd != nullptr) {
            EXPECT_EQ(db("SELECT amount_vnd||'|'||valuation_method FROM donations WHERE external_id LIKE ?",
                         {std::string(tip.external_id) + "%"}),
                      tip.amount_vnd);
        }
    }

    // A YouTube super chat relayed twice (its activity, then its live-chat
    // item, then the activity again) is one donation; both copies are kept
    // as raw frames.
    standin_->push(super_chat_activity("sc-1"), Socket::astro);
    standin_->push(
        R"({"type":"message","topic":"channel.chat.message","data":{"id":"yt-sc-1","snippet":{"type":"superChatEvent"},"authorDetails":{"displayName":"viewer"}}})",
        Socket::astro);
    standin_->push(super_chat_activity("sc-1"), Socket::astro);
    ASSERT_TRUE(db_reaches("SELECT COUNT(*) FROM donations WHERE external_id IN ('sc-1','yt-sc-1')", {}, "1"));
    // The activity copy was held for its live-chat copy, so by now all three
    // frames were taken up; nothing else is waiting to be counted.
    EXPECT_EQ(db("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM connector_raw_logs WHERE "
                 "source='streamelements' AND external_id IN ('sc-1','yt-sc-1') ORDER BY event_type)"),
              "superChatEvent,superchat,superchat");
    EXPECT_EQ(db("SELECT COUNT(*) FROM donations WHERE external_id IN ('sc-1','yt-sc-1')"), "1");

    // A super chat relayed only as a live-chat item counts once, at the Data
    // API amount it carries.
    standin_->push(
        R"({"type":"message","topic":"channel.chat.message","data":{"id":"yt-only-1","snippet":{"type":"superChatEvent","superChatDetails":{"amountMicros":"2000000","currency":"USD"}},"authorDetails":{"displayName":"viewer"}}})",
        Socket::astro);
    const std::string relayed_only =
        "SELECT source||'|'||original_amount||'|'||original_currency||'|'||amount_vnd||'|'||status FROM donations "
        "WHERE external_id='yt-only-1'";
    ASSERT_TRUE(db_reaches(relayed_only, {}, "youtube|2|USD|50000|accepted")) << db(relayed_only);

    // A super chat still held for its live-chat copy when the program stops
    // is counted, not lost.
    standin_->push(super_chat_activity("sc-held"), Socket::astro);
    ASSERT_TRUE(db_reaches("SELECT COUNT(*) FROM connector_raw_logs WHERE external_id='sc-held'", {}, "1"));
    stop();
    EXPECT_EQ(db("SELECT COUNT(*) FROM donations WHERE external_id='sc-held' AND status='accepted'"), "1")
        << app_->stdout_text();

    EXPECT_GE(standin_->subscribes, 2);
    expect_no_credentials_written();
}

// A YouTube price in cents that StreamElements converted comes back to its
// thousand dong from the exact product of amount and rate: at a rate of 28
// places, 50,458.79 USD is 26,500.000…0002 VND, which snaps to 27,000, where
// a product rounded to the decimal type's digits would tie and go to 26,000.
TEST_F(FromOutside, SuperChatSnapsToItsThousandFromTheExactProduct) {
    start(R"({"USD":"0.5251810437784972647976695438"})");
    save_settings({{"youtubeProvider", "streamelements"}, {"streamElementsWidgetUrl", kWidgetUrl}});
    ASSERT_TRUE(shows("streamelements", "live", "")) << connection("streamelements").dump();
    standin_->push(activity(R"({"type":"superchat","provider":"youtube","activityGroup":"sc-snap",)"
                            R"("data":{"amount":"50458.79","currency":"USD","displayName":"Viewer"}})"),
                   Socket::astro);
    ASSERT_TRUE(db_reaches("SELECT COUNT(*) FROM connector_raw_logs WHERE external_id='sc-snap'", {}, "1"));
    // Held for its live-chat copy until the program stops, then counted.
    stop();
    EXPECT_EQ(db("SELECT amount_vnd||'|'||fx_provider||'|'||status FROM donations WHERE external_id='sc-snap'"),
              "27000|configured+vnd-snap:1000:streamelements-youtube-roundtrip|accepted");
}

// A tip is acknowledged to StreamElements once it arrives, so one no timer
// can take (more seconds than the timer counts, more digits than an amount
// holds) is kept for review with its reason and logged, never lost.
TEST_F(FromOutside, TipsNoTimerCanTakeWaitForReview) {
    start();
    save_settings({{"youtubeProvider", "streamelements"}, {"streamElementsWidgetUrl", kWidgetUrl}});
    ASSERT_TRUE(shows("streamelements", "live", "")) << connection("streamelements").dump();
    const auto tip = [](const std::string& id, const std::string& amount) {
        return activity(R"({"type":"tip","_id":")" + id + R"(","amount":")" + amount +
                        R"(","currency":"VND","data":{"username":"Chi"}})");
    };
    standin_->push(tip("se-huge-1", std::string(28, '1')), Socket::astro);
    standin_->push(tip("se-huge-2", std::string(30, '9')), Socket::astro);
    const std::string kept = "SELECT group_concat(external_id||'|'||status||'|'||review_reason, ',') FROM "
                             "(SELECT * FROM donations WHERE source='streamelements' ORDER BY external_id)";
    ASSERT_TRUE(db_reaches(kept, {}, "se-huge-1|needs_review|amount_too_large,se-huge-2|needs_review|amount_too_many_digits"))
        << db(kept);
    EXPECT_EQ(remaining_seconds(), 0);
    EXPECT_TRUE(app_->wait_for_stdout("event kept for review", 10s)) << app_->stdout_text();
    stop();
}

// A StreamElements tip is a YouTube "donation", a kind the default YouTube
// profile does not carry: its alert is suppressed until the streamer adds the
// kind, with the variant the dashboard offers for it, and then it shows.
TEST_F(FromOutside, StreamElementsTipShowsAnAlertOnceItsKindIsAdded) {
    start();
    save_settings({{"youtubeProvider", "streamelements"}, {"streamElementsWidgetUrl", kWidgetUrl}});
    ASSERT_TRUE(shows("streamelements", "live", "")) << connection("streamelements").dump();
    Json settings = get_json("/api/settings/alerts");
    ASSERT_TRUE(settings.is_object());
    settings["enabled"] = true;
    put("/api/settings/alerts", settings);

    const auto tip = [](const std::string& id, const std::string& name) {
        return activity(R"({"type":"tip","_id":")" + id + R"(","amount":5,"currency":"usd","data":{"username":")" +
                        name + R"("}})");
    };
    const auto suppressed = [&] {
        const Json state = get_json("/api/state");
        if (!state.is_object()) return false;
        for (const auto& d : state["alertRuntime"]["recentDelivery"]) {
            if (d.value("platform", "") == "youtube" && d.value("kind", "") == "donation" &&
                d.value("reason", Json()) == "missing_variant") {
                return true;
            }
        }
        return false;
    };
    standin_->push(tip("se-kind-1", "Chi"), Socket::astro);
    ASSERT_TRUE(eventually(suppressed, 20s)) << get_json("/api/state")["alertRuntime"]["recentDelivery"].dump();

    const Json kinds = get_json("/api/alerts/kinds");
    Json offered;
    for (const auto& platform : kinds["platforms"]) {
        if (platform["platform"] != "youtube") continue;
        for (const auto& k : platform["kinds"]) {
            if (k["kind"] == "donation") offered = k["variant"];
        }
    }
    ASSERT_TRUE(offered.is_object()) << kinds.dump();
    settings["youtube"]["variants"]["donation"] = offered;
    put("/api/settings/alerts", settings);

    standin_->push(tip("se-kind-2", "Dung"), Socket::astro);
    const auto shown = [&] {
        const Json pending = get_json("/api/alerts/pending");
        if (!pending.is_object()) return false;
        for (const auto& item : pending["events"]) {
            if (item.value("kind", "") == "donation" && item.value("platform", "") == "youtube" &&
                item.value("donorName", "") == "Dung" && !item.value("preview", true)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(eventually(shown, 60s)) << get_json("/api/alerts/pending").dump();
    stop();
}

// Texts longer than a donation's record holds, as a platform may send them:
// every such event is recorded (none refused or lost), the frame is kept
// whole, and the history exported from this root imports on a fresh one and
// comes back the same.
TEST_F(FromOutside, LongTextsAreRecordedAndTheirExportImportsOnAFreshRoot) {
    start();
    save_settings({{"youtubeProvider", "streamelements"}, {"streamElementsWidgetUrl", kWidgetUrl}});
    ASSERT_TRUE(shows("streamelements", "live", "")) << connection("streamelements").dump();

    std::string name;  // two- and three-byte letters, so that a cut may fall inside one
    while (name.size() < 600) name += "Nguyễn Thị Ánh ";
    const std::string message(12'000, 'm');
    const std::string long_id = "se-long-" + std::string(600, 'i');
    const std::string level(1'200, 'L');
    const auto tip = [](const std::string& id, const std::string& username, const std::string& text) {
        Json activity = {{"type", "tip"}, {"_id", id}, {"amount", "50000"}, {"currency", "VND"},
                         {"data", {{"username", username}, {"message", text}}}};
        return R"({"type":"message","topic":"channel.activities","id":"m-)" + id.substr(0, 24) +
               R"(","data":)" + activity.dump() + "}";
    };
    standin_->push(tip("se-long-name", name, "hi"), Socket::astro);
    standin_->push(tip("se-long-message", "Chi", message), Socket::astro);
    standin_->push(tip(long_id, "Dung", "hi"), Socket::astro);
    standin_->push(activity(R"({"type":"sponsor","provider":"youtube","activityGroup":"se-long-level",)"
                            R"("data":{"displayName":"Em","membershipLevelName":")" + level + R"("}})"),
                   Socket::astro);
    // A membership waits for its live-chat copy before it is counted.
    ASSERT_TRUE(db_reaches("SELECT COUNT(*) FROM donations", {}, "4", 60s))
        << db("SELECT group_concat(external_id||' '||status, '; ') FROM donations");
    EXPECT_EQ(db("SELECT COUNT(*) FROM donations WHERE source='streamelements' AND status='accepted'"), "3");
    EXPECT_EQ(db("SELECT status FROM donations WHERE source='youtube'"), "needs_review");
    // The frames stay whole in the auditable record.
    EXPECT_EQ(db("SELECT length(CAST(json_extract(payload,'$.data.data.message') AS BLOB)) FROM raw_events WHERE "
                 "external_id='se-long-message'"),
              "12000");
    EXPECT_EQ(db("SELECT length(json_extract(payload,'$.data._id')) FROM raw_events WHERE source='streamelements' "
                 "AND external_id LIKE 'se-long-iii%'"),
              std::to_string(long_id.size()));
    // What the dashboard shows is the kept text, cut between two letters.
    const std::string kept_name = db("SELECT donor_name FROM donations WHERE external_id='se-long-name'");
    EXPECT_LE(kept_name.size(), 500u);
    EXPECT_EQ(kept_name.substr(kept_name.size() - 3), "…");
    EXPECT_EQ(name.rfind(kept_name.substr(0, kept_name.size() - 3), 0), 0u) << kept_name;

    const auto [exported_status, exported] = send(*app_, "GET", "/api/events/history/export", "");
    ASSERT_EQ(exported_status, 200) << exported;
    const Json bundle = Json::parse(exported);
    ASSERT_EQ(bundle["donations"].size(), 4u);
    stop();

    auto fresh = RunningProgram::start({.args = {"--console"}});
    ASSERT_TRUE(fresh->wait_for_health(30s)) << fresh->stderr_text();
    const auto [imported_status, imported] = send(*fresh, "POST", "/api/events/history/import", exported);
    ASSERT_EQ(imported_status, 200) << imported;
    EXPECT_EQ(Json::parse(imported)["donations"], 4);
    const auto [again_status, again] = send(*fresh, "GET", "/api/events/history/export", "");
    ASSERT_EQ(again_status, 200) << again;
    EXPECT_EQ(Json::parse(again)["donations"], bundle["donations"]);
    fresh->send_signal(SIGINT);
    EXPECT_EQ(fresh->wait_exit(30s), 0) << fresh->stderr_text();
}

// The stamps a platform may put on an event, in every form the connectors
// read, at the ends of the years a stored timestamp holds and at the ends of
// the nanosecond instant (1677, 2262): each is stored with its own date, or
// as the time it arrived when it lies outside 0000..9999.
struct Stamp {
    const char* name;
    const char* json;    // the member's JSON value
    const char* stored;  // the stored occurred_at; nullptr: the time of arrival
};
constexpr Stamp kStamps[] = {
    {"seconds 2286", "9999999999", "2286-11-20T17:46:39.000Z"},
    {"negative seconds", "-9999999999", "1653-02-10T06:13:21.000Z"},
    {"seconds text", R"("-5")", "1969-12-31T23:59:55.000Z"},
    {"millis 0000", "-62167219200000", "0000-01-01T00:00:00.000Z"},
    {"millis 0001", "-62135596800000", "0001-01-01T00:00:00.000Z"},
    {"millis 1677", "-9223372036855", "1677-09-21T00:12:43.145Z"},
    {"millis 2262", "9223372036855", "2262-04-11T23:47:16.855Z"},
    {"millis 2263", "9246182400000", "2263-01-01T00:00:00.000Z"},
    {"millis 9999", "253402300799999", "9999-12-31T23:59:59.999Z"},
    {"millis 10000", "253402300800000", nullptr},
    {"millis before 0000", "-62167219200001", nullptr},
    {"text 0000", R"("0000-01-01T00:00:00Z")", "0000-01-01T00:00:00.000Z"},
    {"text 0001", R"("0001-01-01T00:00:00Z")", "0001-01-01T00:00:00.000Z"},
    {"text 1677", R"("1677-01-01T00:00:00Z")", "1677-01-01T00:00:00.000Z"},
    {"text 2262", R"("2262-12-31T23:59:59.5Z")", "2262-12-31T23:59:59.500Z"},
    {"text 2263", R"("2263-01-01T00:00:00Z")", "2263-01-01T00:00:00.000Z"},
    {"text 2286", R"("2286-11-20T17:46:39Z")", "2286-11-20T17:46:39.000Z"},
    {"text 9999", R"("9999-12-31T23:59:59.999999Z")", "9999-12-31T23:59:59.999Z"},
    {"text 10000 by its offset", R"("9999-12-31T23:59:59-01:00")", nullptr},
    {"text 10000", R"("10000-01-01T00:00:00Z")", nullptr},
};

// One reading per connector: the StreamElements activity's createdAt, the
// Streamlabs tip's createdAt and the relayed YouTube chat item's publishedAt.
struct Reading {
    const char* prefix;
    Socket socket;
    std::string (*frame)(const std::string& id, const std::string& stamp);
};
const Reading kReadings[] = {
    {"se-", Socket::astro,
     [](const std::string& id, const std::string& stamp) {
         return activity(R"({"type":"tip","_id":")" + id + R"(","createdAt":)" + stamp +
                         R"(,"amount":5,"currency":"usd","data":{"username":"Chi"}})");
     }},
    {"sl-", Socket::alert_box,
     [](const std::string& id, const std::string& stamp) {
         return R"(42["event",{"type":"donation","for":"streamlabs","message":[{"_id":")" + id +
                R"(","amount":"4","currency":"USD","name":"An","createdAt":)" + stamp + "}]}]";
     }},
    // Each item from its own viewer, so that none is taken for another's copy.
    {"yt-", Socket::astro,
     [](const std::string& id, const std::string& stamp) {
         return R"({"type":"message","topic":"channel.chat.message","data":{"id":")" + id +
                R"(","snippet":{"type":"superChatEvent","publishedAt":)" + stamp +
                R"(,"superChatDetails":{"amountMicros":"2000000","currency":"USD"}},"authorDetails":{"channelId":")" +
                id + R"(","displayName":"viewer )" + id + R"("}}})";
     }},
};

TEST_F(FromOutside, EventTimesKeepTheirDateInEveryConnectorsReading) {
    ASSERT_NO_FATAL_FAILURE(start_with_both_sockets());

    for (const Reading& reading : kReadings) {
        for (std::size_t i = 0; i < std::size(kStamps); ++i)
            standin_->push(reading.frame(reading.prefix + std::to_string(i), kStamps[i].json), reading.socket);
    }
    const std::string every = std::to_string(std::size(kStamps) * std::size(kReadings));
    ASSERT_TRUE(db_reaches("SELECT COUNT(*) FROM donations", {}, every, 30s))
        << db("SELECT group_concat(external_id||' '||status, '; ') FROM donations");
    // The raw event and the ledger keep the same instant; an arrival time is
    // within a minute of the row's creation.
    const std::string stored =
        "SELECT CASE WHEN abs(julianday(d.occurred_at)-julianday(d.created_at))<0.0007 THEN 'arrival' ELSE "
        "d.occurred_at END||'|'||(r.occurred_at=d.occurred_at) FROM donations d JOIN raw_events r ON "
        "r.id=d.raw_event_id WHERE d.external_id=?";
    for (const Reading& reading : kReadings) {
        for (std::size_t i = 0; i < std::size(kStamps); ++i) {
            const Stamp& stamp = kStamps[i];
            EXPECT_EQ(db(stored, {reading.prefix + std::to_string(i)}),
                      std::string(stamp.stored != nullptr ? stamp.stored : "arrival") + "|1")
                << reading.prefix << stamp.name;
        }
    }
    stop();
}

// A lone surrogate escape is valid JSON, but no UTF-8 text can hold it: it
// costs only its character, and every event that carries one is recorded
// with its name and message made valid.
TEST_F(FromOutside, TextsNoUtf8CanHoldAreRecordedWithTheirCharacterReplaced) {
    ASSERT_NO_FATAL_FAILURE(start_with_both_sockets());

    standin_->push(activity(R"({"type":"tip","_id":"se-odd-1","amount":5,"currency":"usd",)"
                            R"("data":{"username":"bad \ud800 name","message":"hi \udfff"}})"),
                   Socket::astro);
    standin_->push(R"(42["event",{"type":"donation","for":"streamlabs","message":[{"_id":"sl-odd-1","amount":"4",)"
                   R"("currency":"USD","name":"bad \uDBFF name","message":"\ud83d\ude00 ok"}]}])",
                   Socket::alert_box);
    standin_->push(R"({"type":"message","topic":"channel.chat.message","data":{"id":"yt-odd-1","snippet":{"type":)"
                   R"("superChatEvent","superChatDetails":{"amountMicros":"2000000","currency":"USD"}},)"
                   R"("authorDetails":{"channelId":"UCodd","displayName":"bad \udc00 name"}}})",
                   Socket::astro);
    const std::string names =
        "SELECT group_concat(external_id||'|'||donor_name||'|'||ifnull(message,''), ';') FROM "
        "(SELECT * FROM donations WHERE status='accepted' ORDER BY external_id)";
    ASSERT_TRUE(db_reaches(names, {},
                           "se-odd-1|bad \xEF\xBF\xBD name|hi \xEF\xBF\xBD;"
                           "sl-odd-1|bad \xEF\xBF\xBD name|\xF0\x9F\x98\x80 ok;"
                           "yt-odd-1|bad \xEF\xBF\xBD name|",
                           30s))
        << db(names);
    EXPECT_EQ(db("SELECT COUNT(*) FROM raw_events WHERE json_valid(payload) AND json_valid(normalized)"), "3");
    stop();
}

// A frame over the 2 MiB cap ends the alert-box socket without a raw frame:
// one warning names the connector and the frame's size, never its content,
// and the source comes back.
TEST_F(FromOutside, AlertBoxFrameOverTheCapIsNamedInTheLogOnce) {
    ASSERT_NO_FATAL_FAILURE(start_with_both_sockets());
    const std::string marker = "Bulky-Frame-Text";
    std::string name;
    while (name.size() < 2 * 1024 * 1024) name += marker;
    const std::string frame =
        R"(42["event",{"type":"donation","for":"streamlabs","message":[{"_id":"sl-big","amount":"4",)"
        R"("currency":"USD","name":")" +
        name + R"("}]}])";
    const int infos = standin_->widget_infos.load();
    standin_->push(frame, Socket::alert_box);
    const std::string line =
        "frame over the size cap dropped source=\"streamlabs\" bytes=" + std::to_string(frame.size()) +
        " limit=2097152";
    ASSERT_TRUE(app_->wait_for_stdout(line, 20s)) << app_->stdout_text().substr(0, 4000);
    // The next attempt asks the widget info again.
    ASSERT_TRUE(eventually([&] { return standin_->widget_infos.load() > infos; }, 20s)) << "no new attempt";
    ASSERT_TRUE(shows("streamlabs_tipping", "live", "")) << connection("streamlabs_tipping").dump();
    const std::string out = app_->stdout_text();
    EXPECT_EQ(out.find(line), out.rfind(line)) << "logged more than once";
    EXPECT_EQ(db("SELECT COUNT(*) FROM donations WHERE external_id='sl-big'"), "0");
    stop();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(program_root_.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(read_all(entry.path()).find(marker), std::string::npos) << entry.path();
    }
}

// An event the store cannot take (here: another writer holds the database
// past the store's wait) is named in the log by its connector and its id.
TEST_F(FromOutside, AnEventTheStoreRefusesIsNamedInTheLog) {
    start();
    save_settings({{"youtubeProvider", "streamelements"}, {"streamElementsWidgetUrl", kWidgetUrl}});
    ASSERT_TRUE(shows("streamelements", "live", "")) << connection("streamelements").dump();
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(database_of(program_root_.path()).c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
    standin_->push(
        activity(R"({"type":"tip","_id":"se-refused-1","amount":5,"currency":"usd","data":{"username":"Chi"}})"),
        Socket::astro);
    const bool named =
        app_->wait_for_stdout("connector event refused source=\"streamelements\" externalId=\"se-refused-1\"", 30s);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    EXPECT_TRUE(named) << app_->stdout_text().substr(0, 4000);
    stop();
}

// Streamlabs as the chat provider: the alert box relays YouTube events and
// the chat poller reads the YouTube chat with the account's access token.
TEST_F(FromOutside, StreamlabsShowsItsCodesAndStartUpRepairsMembershipLevels) {
    standin_->widget_info_status = 404;
    start();
    save_settings({{"youtubeProvider", "streamlabs"}, {"streamlabsAlertBoxUrl", kAlertBoxUrl}});
    ASSERT_TRUE(shows("streamlabs", "error", "streamlabs_widget_info_http_404")) << connection("streamlabs").dump();

    standin_->widget_info_status = 200;
    ASSERT_TRUE(shows("streamlabs", "live", "")) << connection("streamlabs").dump();
    // A membership whose level has no price yet waits in review under the
    // level's name.
    standin_->push(
        R"(42["event",{"type":"membership","for":"youtube","message":[{"_id":"sl-member-1","name":"Viewer","channelId":"UCviewer","months":1,"membershipLevelName":"Gold","tier":1}]}])",
        Socket::alert_box);
    const std::string draft = "SELECT membership_level||'|'||status FROM donations WHERE source='youtube'";
    ASSERT_TRUE(db_reaches(draft, {}, "Gold|needs_review")) << db(draft);

    standin_->push(R"(42["promote"])", Socket::alert_box);
    ASSERT_TRUE(shows("streamlabs", "waiting", "streamlabs_widget_producer_required"))
        << connection("streamlabs").dump();
    ASSERT_TRUE(eventually([&] { return standin_->broadcast_reads > 0; })) << "the poller never used the access token";
    stop();

    // A draft an older mapping stored with the bare tier number gets its
    // level's name back at the next start.
    {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(database_of(program_root_.path()).c_str(), &handle), SQLITE_OK);
        const char* downgrade =
            "UPDATE donations SET membership_level='1',review_reason='membership_level_unconfigured:1' "
            "WHERE source='youtube';"
            "UPDATE raw_events SET normalized=json_set(normalized,'$.membershipLevel','1'),"
            "error='membership_level_unconfigured:1' WHERE source='youtube';";
        EXPECT_EQ(sqlite3_exec(handle, downgrade, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
        sqlite3_close(handle);
    }
    ASSERT_EQ(db(draft), "1|needs_review");
    start();
    EXPECT_EQ(db("SELECT membership_level||'|'||review_reason FROM donations WHERE source='youtube'"),
              "Gold|membership_level_unconfigured:Gold");
    stop();
    expect_no_credentials_written();
}

}  // namespace
}  // namespace korvanel::testing
