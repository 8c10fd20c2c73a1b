/*
 * Checks the store's connector statements against a real database: raw frame logs, connector
 * status and cursor, exchange rates, timer rules and the reload of a donation. The tests write
 * through the store's functions and then look at the result twice over, through the matching read
 * functions and through plain SQL on the tables. Two sessions exist in every test, so a statement
 * that forgets its session filter returns rows of the other one. A lookup that finds nothing is
 * expected to succeed with an empty optional, not to fail.
 */
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "store/store.h"
#include "temp_folder.h"

namespace korvanel::store {
namespace {

using testing::query_text;

class ConnectorStatementsTest : public testing::StoreFixture {
protected:
    void SetUp() override {
        // The base SetUp has to run first, since ensure_session needs the store_ used below.
        StoreFixture::SetUp();
        session_ = *ensure_session(*store_, "one");
        other_ = *ensure_session(*store_, "two");
    }
    // Logs one unnormalised donation frame and returns its id. A failed insert is recorded as a
    // test failure and gives an empty id, so the test goes on and its later checks fail too.
    std::string insert_log(const std::string& session, const std::string& source,
                           const nlohmann::json& payload, std::optional<std::string> external = std::nullopt) {
        auto id = insert_connector_raw_log(*store_, session, source, "socket", std::string("donation"), external,
                                           payload, false);
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : "";
    }
    std::string session_, other_;
};

TEST_F(ConnectorStatementsTest, RawFramesKeepOrderSortedKeysAndSessions) {
    const std::string first = insert_log(session_, "wescan", nlohmann::json::parse(R"({"b":1,"a":2})"));
    const std::string second = insert_log(session_, "gank", nlohmann::json{{"x", 1}});
    insert_log(other_, "wescan", nlohmann::json{{"y", 1}});

    auto all = list_raw_logs(*store_, session_, std::nullopt, 10);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, second);  // newest first, even within one millisecond
    // Both rows were inserted back to back, yet their times must differ strictly; the newest-first
    // order depends on that.
    EXPECT_GT((*all)[0].received_at, (*all)[1].received_at);
    // The payload went in as b, a and is stored as a, b, because nlohmann::json keeps object keys
    // sorted.
    EXPECT_EQ((*all)[1].payload, R"({"a":2,"b":1})");

    auto wescan = list_raw_logs(*store_, session_, std::string("wescan"), 10);
    ASSERT_TRUE(wescan.ok());
    ASSERT_EQ(wescan->size(), 1u);
    EXPECT_EQ((*wescan)[0].id, first);

    auto limited = list_raw_logs(*store_, session_, std::nullopt, 1);
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited->size(), 1u);

    auto row = load_raw_log(*store_, session_, first);
    ASSERT_TRUE(row.ok() && row->has_value());
    const auto json = raw_log_row_json(**row);
    EXPECT_EQ(json["payload"]["a"], 2);
    EXPECT_EQ(json["normalized"], false);
    EXPECT_TRUE(json["externalId"].is_null());
    EXPECT_EQ(json["eventType"], "donation");

    // A right id with the wrong session counts as not found, not as an error.
    auto elsewhere = load_raw_log(*store_, other_, first);
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_FALSE(elsewhere->has_value());
}

TEST_F(ConnectorStatementsTest, MarkingMappedKeepsAnExistingExternalId) {
    const std::string with = insert_log(session_, "wescan", nlohmann::json::object(), std::string("kept"));
    const std::string without = insert_log(session_, "wescan", nlohmann::json::object());
    ASSERT_TRUE(mark_raw_log_normalized(*store_, "new", session_, with).ok());
    ASSERT_TRUE(mark_raw_log_normalized(*store_, "new", session_, without).ok());
    // An id that matches no row changes nothing and still succeeds, so success does not prove that
    // a row was marked.
    ASSERT_TRUE(mark_raw_log_normalized(*store_, "new", session_, "missing").ok());
    // The query joins the external id and the flag: "kept" and 1 give "kept1". The second row had
    // no id of its own and took "new".
    EXPECT_EQ(q("SELECT external_id||normalized FROM connector_raw_logs WHERE id='" + with + "'"), "kept1");
    EXPECT_EQ(q("SELECT external_id||normalized FROM connector_raw_logs WHERE id='" + without + "'"), "new1");
}

TEST_F(ConnectorStatementsTest, StatusAndCursorUpdatesKeepWhatTheyShould) {
    // Saving a cursor for a connector with no row yet creates one, with status connecting, an
    // empty config and no transport.
    ASSERT_TRUE(save_connector_cursor(*store_, session_, "youtube", "c1").ok());
    EXPECT_EQ(q("SELECT status||'|'||ifnull(transport,'-')||'|'||config||'|'||cursor FROM connector_state"),
              "connecting|-|{}|c1");

    // The empty cursor in this update leaves the stored c1 alone.
    ConnectorStatusUpdate u{session_, "youtube", "connected", std::string("grpc"), std::nullopt, true,
                            std::string("boom")};
    ASSERT_TRUE(upsert_connector_state(*store_, u).ok());
    EXPECT_EQ(q("SELECT status||'|'||transport||'|'||cursor||'|'||last_error||'|'||(last_event_at IS NOT NULL) "
                "FROM connector_state"),
              "connected|grpc|c1|boom|1");

    // Empty fields are not treated alike: an empty transport or last_error clears the column,
    // while an empty cursor, as seen above, keeps the old one. Without event_seen the earlier
    // last_event_at stays.
    u.transport.reset();
    u.last_error.reset();
    u.event_seen = false;
    u.cursor = "c2";
    ASSERT_TRUE(upsert_connector_state(*store_, u).ok());
    EXPECT_EQ(q("SELECT ifnull(transport,'-')||'|'||cursor||'|'||ifnull(last_error,'-')||'|'||"
                "(last_event_at IS NOT NULL) FROM connector_state"),
              "-|c2|-|1");

    // On an existing row a cursor save touches the cursor and leaves the status at connected.
    ASSERT_TRUE(save_connector_cursor(*store_, session_, "youtube", "c3").ok());
    EXPECT_EQ(q("SELECT status||'|'||cursor FROM connector_state"), "connected|c3");
    EXPECT_EQ(q("SELECT count(*) FROM connector_state"), "1");

    auto cursor = connector_cursor(*store_, session_, "youtube");
    ASSERT_TRUE(cursor.ok());
    EXPECT_EQ(*cursor, std::optional<std::string>("c3"));
    auto none = connector_cursor(*store_, other_, "youtube");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST_F(ConnectorStatementsTest, LatestRateByUpperCaseCodeAndUnreadableTimeIsOld) {
    const auto t1 = time::from_unix_millis(1'700'000'000'000);
    const auto t2 = time::from_unix_millis(1'700'000'600'000);
    // The two rates are ten minutes apart and differ in the case of the code. Both belong to USD,
    // so the lookup for "usd" gives the later 25100.
    ASSERT_TRUE(insert_fx_rate(*store_, "usd", "25000.5", "a", t1).ok());
    ASSERT_TRUE(insert_fx_rate(*store_, "USD", "25100", "b", t2).ok());
    auto rate = latest_fx_rate(*store_, "usd");
    ASSERT_TRUE(rate.ok() && rate->has_value());
    EXPECT_EQ((*rate)->base_currency, "USD");
    EXPECT_EQ((*rate)->rate, "25100");
    EXPECT_EQ((*rate)->provider, "b");
    EXPECT_EQ((*rate)->fetched_at, t2);
    EXPECT_TRUE((*rate)->fetched_at_valid);

    // Inserted by SQL to get a time text that cannot be read. The rate is still returned, with a
    // default time and fetched_at_valid false, so a caller has to look at the flag.
    query_text(db(), "INSERT INTO fx_rates VALUES('x','JPY','VND','170','c','yesterday-ish','t')");
    auto broken = latest_fx_rate(*store_, "JPY");
    ASSERT_TRUE(broken.ok() && broken->has_value());
    EXPECT_FALSE((*broken)->fetched_at_valid);
    EXPECT_EQ((*broken)->fetched_at, UtcMillis{});

    auto none = latest_fx_rate(*store_, "EUR");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST_F(ConnectorStatementsTest, TimerRuleSaveReplacesTheSessionRule) {
    ASSERT_TRUE(save_timer_rule(*store_, session_, R"({"vndPerUnit":"5000","secondsPerUnit":30})").ok());
    // The count and the config are read as one text, so a second row for the session would show as
    // a leading 2.
    EXPECT_EQ(q("SELECT count(*)||config FROM timer_rules WHERE session_id='" + session_ + "'"),
              R"(1{"vndPerUnit":"5000","secondsPerUnit":30})");
}

TEST_F(ConnectorStatementsTest, DonationReloadGivesStoredTexts) {
    // The raw event goes in before the donation that refers to it.
    query_text(db(), "INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,normalized,"
                     "occurred_at,received_at) VALUES('r1','" + session_ + "','wescan','e1','donation','\"p\"',"
                     "'{\"source\":\"wescan\"}','t','t')");
    query_text(db(), "INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,quantity,"
                     "status,rule_snapshot,occurred_at,created_at,updated_at) VALUES('d1','" + session_ +
                     "','r1','wescan','e1','donation',1,'needs_review','{\"vndPerUnit\":\"10000\",\"secondsPerUnit\":60}',"
                     "'t','t','t')");
    auto row = load_donation_for_replay(*store_, "d1");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->normalized, R"({"source":"wescan"})");
    // The payload is returned as its stored JSON text, so the quotes around p are part of the
    // value.
    EXPECT_EQ((*row)->payload, "\"p\"");
    EXPECT_EQ((*row)->status, "needs_review");
    EXPECT_EQ((*row)->rule_snapshot, std::optional<std::string>(R"({"vndPerUnit":"10000","secondsPerUnit":60})"));
    auto none = load_donation_for_replay(*store_, "nope");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace korvanel::store
