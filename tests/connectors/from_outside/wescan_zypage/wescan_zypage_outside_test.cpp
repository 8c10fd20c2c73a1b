// WeScan and ZyPage through the real program: the streamer pastes the banner
// URL or the page URL into the dashboard's connector settings, the program
// reaches the platforms' loopback stand-ins through the test seam (their
// real host names on 443, sent to the stand-ins' free ports), and what it
// did is read from outside: the state route and the database file opened
// read-only.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/db_probe.h"
#include "harness/harness.h"
#include "standins/wescan_standin.h"
#include "standins/zypage_standin.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
using connectors::standins::WescanStandIn;
using connectors::standins::ZypageStandIn;

const std::string kBannerId = "bnr7Qx2mLp9Zt4Kw";
const std::string kBannerUrl = "https://stream.wescan.vn/donation/banner/" + kBannerId;
const std::string kPageId = "zpg7f3k9q2w";
const std::string kPageUrl = "https://zypage.com/donate-music/" + kPageId;

using korvanel::testing::eventually;

// Every host of a stand-in, on the real port 443, sent to the stand-in's port.
std::string seam_entries(const std::vector<std::string>& hosts, std::uint16_t port) {
    std::string out;
    for (const auto& h : hosts) out += (out.empty() ? "" : ",") + h + ":443:127.0.0.1:" + std::to_string(port);
    return out;
}

Json wescan_donation(const std::string& id, const std::string& amount, const std::string& name) {
    return Json{{"type", "donation"},
                {"data", {{"amount", amount}, {"name", name}, {"message", "cố lên"}, {"transaction_id", id}}}};
}

Json zypage_donation(const std::string& id, const std::string& amount, const std::string& name) {
    return Json{{"type", "donation"}, {"amount", amount}, {"name", name}, {"id", id}};
}

class FromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        wescan_ = std::make_unique<WescanStandIn>(ca_);
        zypage_ = std::make_unique<ZypageStandIn>(ca_);
        const std::string resolve = seam_entries(WescanStandIn::hosts(), wescan_->port()) + "," +
                                    seam_entries(ZypageStandIn::hosts(), zypage_->port());
        app_ = RunningProgram::start({.args = {"--console"},
                                      .env = {{"KORVANEL_TEST_RESOLVE", resolve},
                                              {"KORVANEL_TEST_CA_FILE", ca_.ca_file().string()}},
                                      .root = root_.path()});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
        db_ = std::make_unique<DbProbe>(database_of(root_.path()));
        ASSERT_TRUE(db_->ok());
    }
    void TearDown() override {
        if (app_ && app_->is_running()) {
            app_->send_signal(SIGINT);
            EXPECT_EQ(app_->wait_exit(20s), 0) << app_->stderr_text();
        }
    }

    // The dashboard's save of the connector settings.
    Result<net::HttpResponse> save_settings(const Json& settings) const {
        net::HttpRequest req;
        req.method = "PUT";
        req.url = app_->base_url() + "/api/settings/connectors";
        req.headers = {{"Origin", app_->base_url()}, {"Content-Type", "application/json"}};
        req.body = settings.dump();
        req.timeout = 10s;
        return net::HttpClient().perform(std::move(req));
    }
    void configure(const Json& settings) const {
        auto answer = save_settings(settings);
        ASSERT_TRUE(answer.ok()) << answer.error().full_text();
        ASSERT_EQ(answer->status, 200) << answer->body;
    }

    // The source's row of the dashboard state's connections.
    Json connection(const std::string& source) const {
        auto state = http_get(app_->base_url() + "/api/state");
        if (!state.ok() || state->status != 200) return Json::object();
        const Json doc = Json::parse(state->body, nullptr, false);
        if (!doc.is_object() || !doc.contains("connections")) return Json::object();
        for (const auto& row : doc["connections"]) {
            if (row.value("source", "") == source) return row;
        }
        return Json::object();
    }
    bool wait_status(const std::string& source, const std::string& status) const {
        return eventually([&] { return connection(source).value("status", "") == status; });
    }
    // Watches the source's status until it shows `code` as its error and then
    // "live" again: the failure is shown, then the source comes back.
    bool wait_error_then_live(const std::string& source, const std::string& code) const {
        bool saw_error = false;
        return eventually([&] {
            Json row = connection(source);
            const bool error = row.value("status", "") == "error" && row["lastError"] == code;
            saw_error = saw_error || error;
            return saw_error && row.value("status", "") == "live";
        });
    }

    std::string one(const std::string& sql, const std::vector<std::string>& bind = {}) const {
        return db_->one(sql, bind);
    }
    bool wait_one(const std::string& sql, const std::vector<std::string>& bind, const std::string& wanted) const {
        return eventually([&] { return one(sql, bind) == wanted; });
    }
    int remaining_seconds() const {
        return std::stoi(one("SELECT COALESCE((SELECT remaining_seconds FROM timer_state), 0)"));
    }

    // No file the program wrote (log, console output, database and its
    // journal) holds any of `secrets`.
    void expect_nowhere_on_disk(const std::vector<std::string>& secrets) const {
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            const std::string text = bytes.str();
            ++files;
            for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << entry.path();
        }
        EXPECT_GT(files, 2u);
    }

    TempRoot ca_root_{"korvanel-wz-ca"};
    TestCa ca_{ca_root_.path()};
    TempRoot root_{"korvanel-wz"};
    std::unique_ptr<WescanStandIn> wescan_;
    std::unique_ptr<ZypageStandIn> zypage_;
    std::unique_ptr<RunningProgram> app_;
    std::unique_ptr<DbProbe> db_;
};

constexpr const char* kDonationsOf = "SELECT COUNT(*) FROM donations WHERE source=? AND external_id=?";
constexpr const char* kAddedSeconds =
    "SELECT d.status || '|' || d.added_seconds || '|' || d.amount_vnd || '|' || l.delta_seconds FROM donations d "
    "JOIN timer_ledger l ON l.event_id=d.id WHERE d.source=? AND d.external_id=?";

TEST_F(FromOutside, WescanDonationMovesTheTimerOnceAndTheSocketComesBack) {
    ASSERT_NO_FATAL_FAILURE(configure(Json{{"wescanBannerUrl", kBannerUrl}}));
    ASSERT_TRUE(wait_status("wescan", "live")) << connection("wescan").dump();
    ASSERT_EQ(remaining_seconds(), 0);

    const std::string first = WescanStandIn::notification(wescan_donation("wz-t1", "50000", "Lan"));
    wescan_->push(first);
    ASSERT_TRUE(wait_one(kDonationsOf, {"wescan", "donation:wz-t1"}, "1"));
    // 50,000 VND at the default 60 s per 10,000 VND.
    EXPECT_EQ(one(kAddedSeconds, {"wescan", "donation:wz-t1"}), "accepted|300|50000|300");
    EXPECT_EQ(remaining_seconds(), 300);

    // The same frame again is a duplicate; the next donation marks when it
    // has surely been handled.
    wescan_->push(first);
    wescan_->push(WescanStandIn::notification(wescan_donation("wz-t2", "10000", "Bảo")));
    ASSERT_TRUE(wait_one(kDonationsOf, {"wescan", "donation:wz-t2"}, "1"));
    EXPECT_EQ(one(kDonationsOf, {"wescan", "donation:wz-t1"}), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM timer_ledger"), "2");
    EXPECT_EQ(remaining_seconds(), 360);

    // A closed socket shows its code, then the source signs in again after
    // the first back-off wait (2 s) and delivers on the new connection.
    const auto closed_at = std::chrono::steady_clock::now();
    wescan_->close_socket();
    ASSERT_TRUE(wait_error_then_live("wescan", "wescan_socket_closed")) << connection("wescan").dump();
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 1500ms);
    EXPECT_EQ(wescan_->sockets.load(), 2);
    EXPECT_EQ(wescan_->logins.load(), 2);
    EXPECT_EQ(wescan_->pages.load(), 1);  // the key and cluster were kept
    wescan_->push(WescanStandIn::notification(wescan_donation("wz-t3", "20000", "Chi")));
    ASSERT_TRUE(wait_one(kDonationsOf, {"wescan", "donation:wz-t3"}, "1"));
    EXPECT_EQ(remaining_seconds(), 480);

    expect_nowhere_on_disk({kBannerId, "anon-token-1", WescanStandIn::kKey});
}

TEST_F(FromOutside, ZypageDonationMovesTheTimerAndItsMusicRequestJoinsIt) {
    // A page address without an identifier after the page word is refused
    // before anything is stored or started.
    auto refused = save_settings(Json{{"zypageAllUrl", "https://zypage.com/donate-music/"}});
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_EQ(zypage_->streams.load(), 0);
    ASSERT_NO_FATAL_FAILURE(configure(Json{{"zypageAllUrl", kPageUrl}}));
    ASSERT_TRUE(eventually([&] { return zypage_->streams.load() == 1; }));
    ASSERT_TRUE(wait_status("zypage", "live")) << connection("zypage").dump();

    // The first record of a new stream is only the starting point.
    zypage_->send(ZypageStandIn::put(zypage_donation("wz-z0", "90000", "Cũ")));
    ASSERT_TRUE(eventually([&] { return connection("zypage")["cursor"] == "wz-z0"; }));
    const Json first = zypage_donation("wz-z1", "20000", "Minh");
    zypage_->send(ZypageStandIn::put(first));
    ASSERT_TRUE(wait_one(kDonationsOf, {"zypage", "wz-z1"}, "1"));
    EXPECT_EQ(one(kAddedSeconds, {"zypage", "wz-z1"}), "accepted|120|20000|120");
    EXPECT_EQ(one(kDonationsOf, {"zypage", "wz-z0"}), "0");
    EXPECT_EQ(remaining_seconds(), 120);

    zypage_->send(ZypageStandIn::put(first));
    zypage_->send(ZypageStandIn::put(zypage_donation("wz-z2", "30000", "Ngọc")));
    ASSERT_TRUE(wait_one(kDonationsOf, {"zypage", "wz-z2"}, "1"));
    EXPECT_EQ(one(kDonationsOf, {"zypage", "wz-z1"}), "1");
    EXPECT_EQ(remaining_seconds(), 300);

    // Minh's donation asked for a song: the queue now lists it, and a record
    // announcing the change wakes the poller. The entry joins the donation
    // already counted instead of being counted again.
    const Json order{{"amount", "20000"}, {"currency", "VND"}, {"name", "Minh"}, {"time", "2026-01-02T03:04:05Z"}};
    const Json entry{{"order", order}, {"music", {{"key", "wz-m1"}, {"title", "Bài hát"}}}};
    zypage_->set_queue(200, write_sorted(Json{{"data", {{"donate", {{"music", {{"list", {entry}}}}}},
                                                         {"info", {{"currency", "VND"}}}}}}));
    zypage_->send(ZypageStandIn::put(Json{{"type", "update"}}));
    ASSERT_TRUE(wait_one("SELECT event_type FROM donations WHERE source='zypage' AND external_id=?", {"wz-z1"},
                         "donate_music"));
    EXPECT_EQ(one("SELECT COUNT(*) FROM connector_event_links l JOIN donations d ON d.raw_event_id="
                  "l.target_raw_event_id WHERE l.external_id='music:wz-m1' AND d.external_id='wz-z1'"),
              "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM donations WHERE source='zypage'"), "2");
    EXPECT_EQ(remaining_seconds(), 300);

    // A closed stream shows its code and reconnects after 1 s; the new
    // stream's first record is delivered only when it is not the cursor.
    const auto closed_at = std::chrono::steady_clock::now();
    zypage_->close_stream();
    ASSERT_TRUE(wait_error_then_live("zypage", "zypage_stream_closed")) << connection("zypage").dump();
    ASSERT_TRUE(eventually([&] { return zypage_->streams.load() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 700ms);
    zypage_->send(ZypageStandIn::put(zypage_donation("wz-z2", "30000", "Ngọc")));
    zypage_->send(ZypageStandIn::put(zypage_donation("wz-z3", "10000", "Phúc")));
    ASSERT_TRUE(wait_one(kDonationsOf, {"zypage", "wz-z3"}, "1"));
    EXPECT_EQ(one(kDonationsOf, {"zypage", "wz-z2"}), "1");
    EXPECT_EQ(remaining_seconds(), 360);

    expect_nowhere_on_disk({kPageId});
}

// Both read a donation's time by the connectors' one rule; the dates the
// nanosecond instant cannot hold, and the names a text cannot hold, are where
// a donation used to lose its date or vanish.
struct Stamp {
    const char* name;
    const char* json;    // the member's JSON value
    const char* stored;  // the stored occurred_at; nullptr: the time of arrival
};
constexpr Stamp kStamps[] = {
    {"text 0001", R"("0001-01-01T00:00:00Z")", "0001-01-01T00:00:00.000Z"},
    {"text 1677", R"("1677-01-01T00:00:00Z")", "1677-01-01T00:00:00.000Z"},
    {"text 2263", R"("2263-01-01T00:00:00Z")", "2263-01-01T00:00:00.000Z"},
    {"millis 9999", "253402300799999", "9999-12-31T23:59:59.999Z"},
    {"text 10000 by its offset", R"("9999-12-31T23:59:59-01:00")", nullptr},
};
constexpr const char* kStored =
    "SELECT CASE WHEN abs(julianday(occurred_at)-julianday(created_at))<0.0007 THEN 'arrival' ELSE occurred_at END "
    "FROM donations WHERE source=? AND external_id=?";
const std::string kFffd = "\xEF\xBF\xBD";

TEST_F(FromOutside, DonationsKeepTheirDateAndTheirOddNames) {
    ASSERT_NO_FATAL_FAILURE(configure(Json{{"wescanBannerUrl", kBannerUrl}, {"zypageAllUrl", kPageUrl}}));
    ASSERT_TRUE(wait_status("wescan", "live")) << connection("wescan").dump();
    ASSERT_TRUE(wait_status("zypage", "live")) << connection("zypage").dump();
    zypage_->send(ZypageStandIn::put(zypage_donation("wz-start", "90000", "Cũ")));
    ASSERT_TRUE(eventually([&] { return connection("zypage")["cursor"] == "wz-start"; }));

    for (std::size_t i = 0; i < std::size(kStamps); ++i) {
        const std::string id = "wz-time-" + std::to_string(i);
        Json wescan = wescan_donation(id, "10000", "Lan");
        wescan["data"]["created_at"] = Json::parse(kStamps[i].json);
        wescan_->push(WescanStandIn::notification(wescan));
        Json zypage = zypage_donation(id, "10000", "Lan");
        zypage["created_at"] = Json::parse(kStamps[i].json);
        zypage_->send(ZypageStandIn::put(zypage));
    }
    // WeScan sends its payload as JSON text inside the frame; a lone
    // surrogate escape reaches the payload's reader as it was sent.
    const std::string odd_payload =
        R"({"type":"donation","data":{"amount":"10000","name":"bad \ud800 name","message":"hi \udfff",)"
        R"("transaction_id":"wz-odd"}})";
    wescan_->push(
        write_sorted(Json{{"event", "notification"}, {"channel", WescanStandIn::kChannel}, {"data", odd_payload}}));
    zypage_->send(ZypageStandIn::sse(
        "put", R"({"path":"/","data":{"type":"donation","amount":"10000","name":"bad \uDC00 name","id":"wz-odd"}})"));
    // A byte that is not UTF-8 in a ZyPage block costs only its character.
    const std::string stray_byte = "\xFF";
    zypage_->send(ZypageStandIn::sse("put", R"({"path":"/","data":{"type":"donation","amount":"10000","name":"Ph)" +
                                                stray_byte + R"(c","id":"wz-byte"}})"));

    const std::string count = std::to_string(std::size(kStamps) + 1);
    ASSERT_TRUE(wait_one("SELECT COUNT(*) FROM donations WHERE source='wescan'", {}, count))
        << one("SELECT group_concat(external_id, ' ') FROM donations");
    ASSERT_TRUE(
        wait_one("SELECT COUNT(*) FROM donations WHERE source='zypage'", {}, std::to_string(std::size(kStamps) + 2)))
        << one("SELECT group_concat(external_id, ' ') FROM donations");
    for (std::size_t i = 0; i < std::size(kStamps); ++i) {
        const std::string id = "wz-time-" + std::to_string(i);
        const std::string wanted = kStamps[i].stored != nullptr ? kStamps[i].stored : "arrival";
        EXPECT_EQ(one(kStored, {"wescan", "donation:" + id}), wanted) << "wescan " << kStamps[i].name;
        EXPECT_EQ(one(kStored, {"zypage", id}), wanted) << "zypage " << kStamps[i].name;
    }
    const char* text =
        "SELECT donor_name||'|'||ifnull(message,'')||'|'||status FROM donations WHERE source=? AND "
        "external_id=?";
    EXPECT_EQ(one(text, {"wescan", "donation:wz-odd"}), "bad " + kFffd + " name|hi " + kFffd + "|accepted");
    EXPECT_EQ(one(text, {"zypage", "wz-odd"}), "bad " + kFffd + " name||accepted");
    EXPECT_EQ(one(text, {"zypage", "wz-byte"}), "Ph" + kFffd + "c||accepted");
}

// A frame over the 2 MiB cap ends the connection without a raw frame: one
// warning names the connector and the frame's size, never its content, and
// the source comes back.
TEST_F(FromOutside, FramesOverTheCapAreNamedInTheLogOnceWithoutTheirContent) {
    ASSERT_NO_FATAL_FAILURE(configure(Json{{"wescanBannerUrl", kBannerUrl}, {"zypageAllUrl", kPageUrl}}));
    ASSERT_TRUE(wait_status("wescan", "live")) << connection("wescan").dump();
    ASSERT_TRUE(wait_status("zypage", "live")) << connection("zypage").dump();

    const std::string marker = "Bulky-Frame-Text";
    std::string filler;
    while (filler.size() < 2 * 1024 * 1024) filler += marker;
    const std::string frame = WescanStandIn::notification(wescan_donation("wz-big", "10000", filler));
    wescan_->push(frame);
    const std::string zypage_bytes = "data: " + filler.substr(0, 2 * 1024 * 1024 + 1 - 6);
    zypage_->send(zypage_bytes);

    const std::string wescan_line =
        "frame over the size cap dropped source=\"wescan\" bytes=" + std::to_string(frame.size()) + " limit=2097152";
    const std::string zypage_line = "frame over the size cap dropped source=\"zypage\" bytes=2097153 limit=2097152";
    EXPECT_TRUE(app_->wait_for_stdout(wescan_line, 20s)) << app_->stdout_text().substr(0, 4000);
    EXPECT_TRUE(app_->wait_for_stdout(zypage_line, 20s)) << app_->stdout_text().substr(0, 4000);
    // Both sources come back on a new connection.
    ASSERT_TRUE(eventually([&] { return wescan_->sockets.load() == 2 && zypage_->streams.load() == 2; }));
    ASSERT_TRUE(wait_status("wescan", "live")) << connection("wescan").dump();
    ASSERT_TRUE(wait_status("zypage", "live")) << connection("zypage").dump();

    const std::string out = app_->stdout_text();
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(wescan_line), 1u);
    EXPECT_EQ(count(zypage_line), 1u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM connector_raw_logs WHERE instr(payload, ?) > 0", {marker}), "0");
    app_->send_signal(SIGINT);
    EXPECT_EQ(app_->wait_exit(20s), 0) << app_->stderr_text();
    expect_nowhere_on_disk({marker});
}

}  // namespace
}  // namespace korvanel::testing
