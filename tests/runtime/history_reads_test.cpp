// The store's reads of a session's history: the dashboard's donation lists and
// membership drafts, the recent events of the overlays, the bounded rows of a
// support capture and the plain text rows.
#include <gtest/gtest.h>

#include "core/json.h"
#include "store/audit_history.h"
#include "store/dashboard_snapshot.h"
#include "store/store.h"
#include "store/sqlite.h"
#include "engine_fixture.h"

namespace korvanel::runtime {
namespace {

using testing::EngineStoreTest;

// One donation row with its raw event, as the ledger writes them.
struct Donation {
    std::string id;
    std::string source = "youtube";
    std::string event_type = "donation";
    std::string status = "accepted";
    std::optional<std::string> level;
    std::int64_t quantity = 1;
    std::optional<std::string> review_reason;
    // All times here share one fixed-width UTC format, so comparing them as text gives the order
    // in time.
    std::string created_at = "2026-01-01T00:00:00.000Z";
    std::string occurred_at = "2026-01-01T00:00:00.000Z";
    std::string payload = "{}";
    // Set by default, so a test that wants a donation without a name must assign nullopt.
    std::optional<std::string> donor_name = std::string("Lan");
    std::optional<std::string> rule_snapshot;
    // There is no separate archive time: add() writes created_at into archived_at of both rows, or
    // NULL when this is false.
    bool archived = false;
};

class HistoryReadsTest : public EngineStoreTest {
protected:
    void exec(const std::string& sql) {
        auto done = store_->with_connection([&](store::Db& db) { return db.exec(sql.c_str()); });
        ASSERT_TRUE(done.ok()) << done.error().full_text();
    }
    // Derives the linked ids from d.id: donation "a" gets raw event "raw-a" and external id
    // "ext-a". Ids must therefore differ within a test, and lookups of raw events have to add the
    // prefix.
    void add(const Donation& d) {
        auto done = store_->with_connection([&](store::Db& db) -> Status {
            {
                // The raw event is written first, so the row named by raw_event_id is there when
                // the donation arrives. The inner block ends this statement before the second one
                // is prepared and frees the name st for it. Literals in VALUES take no parameter
                // number, so the ninth and last bind is archived_at.
                KV_TRY(auto st, db.prepare("INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,"
                                           "normalized,status,occurred_at,received_at,archived_at) VALUES(?,?,?,?,?,?,"
                                           "'{}','processed',?,?,?)"));
                KV_TRY_STATUS(st.bind_text(1, "raw-" + d.id)
                                  .bind_text(2, session_)
                                  .bind_text(3, d.source)
                                  .bind_text(4, "ext-" + d.id)
                                  .bind_text(5, d.event_type)
                                  .bind_text(6, d.payload)
                                  .bind_text(7, d.occurred_at)
                                  .bind_text(8, d.created_at)
                                  .bind_optional_text(9, d.archived ? std::optional<std::string>(d.created_at)
                                                                    : std::nullopt)
                                  .run());
            }
            // The amount is a literal between membership_level and status and takes no parameter
            // number: status is bind 10 although it is the eleventh column.
            KV_TRY(auto st, db.prepare("INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,"
                                       "donor_name,quantity,membership_level,amount_vnd,status,review_reason,"
                                       "rule_snapshot,occurred_at,archived_at,created_at,updated_at) VALUES(?,?,?,?,?,"
                                       "?,?,?,?,'1000',?,?,?,?,?,?,?)"));
            return st.bind_text(1, d.id)
                .bind_text(2, session_)
                .bind_text(3, "raw-" + d.id)
                .bind_text(4, d.source)
                .bind_text(5, "ext-" + d.id)
                .bind_text(6, d.event_type)
                .bind_optional_text(7, d.donor_name)
                .bind_int64(8, d.quantity)
                .bind_optional_text(9, d.level)
                .bind_text(10, d.status)
                .bind_optional_text(11, d.review_reason)
                .bind_optional_text(12, d.rule_snapshot)
                .bind_text(13, d.occurred_at)
                .bind_optional_text(14, d.archived ? std::optional<std::string>(d.created_at) : std::nullopt)
                .bind_text(15, d.created_at)
                .bind_text(16, d.created_at)
                .run();
        });
        ASSERT_TRUE(done.ok()) << done.error().full_text();
    }
    Json snapshot() {
        auto s = store::dashboard_snapshot(*store_, store::DashboardInput{session_});
        // EXPECT is used because ASSERT cannot return from a function with a result. After a
        // failure the caller gets a null Json and the test goes on, already marked as failed.
        EXPECT_TRUE(s.ok()) << s.error().full_text();
        return s.ok() ? *s : Json();
    }
};

// Turns a count of seconds into a time after midnight, for example at(199) into
// 2026-01-01T00:03:19.000Z. Only 0 to 3599 give valid times, since the hour is fixed.
std::string at(int second) {
    char text[48];  // room for any int, so the compiler sees nothing cut
    std::snprintf(text, sizeof text, "2026-01-01T00:%02d:%02d.000Z", second / 60, second % 60);
    return text;
}

Donation draft(std::string id, std::string level, std::int64_t quantity, int created,
               std::string type = "membership") {
    Donation d;
    d.id = std::move(id);
    d.event_type = std::move(type);
    d.status = "needs_review";
    // Uses level before the next line moves it away; in the other order the reason would lose its
    // level name.
    d.review_reason = "membership_level_unconfigured:" + level;
    d.level = std::move(level);
    d.quantity = quantity;
    d.created_at = d.occurred_at = at(created);
    return d;
}

TEST_F(HistoryReadsTest, MembershipDraftsGroupByLevelKeyNewestGroupFirst) {
    // The first two rows belong to one group: the level key ignores case and repeated spaces, and
    // a gift membership counts like a bought one. The group takes its name from the newest row,
    // "tier 1" at second 3.
    add(draft("a", "Tier  1", 1, 1));
    add(draft("b", "tier 1", 5, 3, "gift_membership"));
    add(draft("c", "Tier 2", 2, 2));
    // Rows that are no drafts: accepted, another source, archived, another reason.
    Donation accepted = draft("d", "Tier 2", 1, 4);
    // Each of the four rows differs from a draft in one respect and is newer than the real drafts.
    // If one slipped in, it would raise the count of "Tier 2" to 2, change its last time and move
    // that group to the front.
    accepted.status = "accepted";
    Donation other_source = draft("e", "Tier 2", 1, 5);
    other_source.source = "gank";
    Donation archived = draft("f", "Tier 2", 1, 6);
    archived.archived = true;
    Donation missing = draft("g", "Tier 2", 1, 7);
    // The level is still set to "Tier 2", so only the review reason can keep this row out.
    missing.review_reason = "membership_level_missing";
    for (const auto& d : {accepted, other_source, archived, missing}) add(d);

    const Json drafts = snapshot()["membershipDrafts"];
    // The quantities 1 and 5 add up to 6 from two events. This group comes first because its last
    // event, at second 3, is later than the one of "Tier 2" at second 2.
    const Json expected = Json::array(
        {Json{{"platform", "youtube"}, {"levelName", "tier 1"}, {"eventCount", 2}, {"totalQuantity", 6},
              {"firstOccurredAt", at(1)}, {"lastOccurredAt", at(3)}},
         Json{{"platform", "youtube"}, {"levelName", "Tier 2"}, {"eventCount", 1}, {"totalQuantity", 2},
              {"firstOccurredAt", at(2)}, {"lastOccurredAt", at(2)}}});
    EXPECT_EQ(drafts, expected);
}

TEST_F(HistoryReadsTest, RecentEventsAreTheNewestHundredUnarchivedWithTheirOrigin) {
    struct Case {
        const char* id;
        const char* payload;
        Json origin;
    };
    // Only the origin "manual_gift" is passed on. Another origin, such as "manual_money", gives
    // null, as does a payload with no origin at all.
    const Case cases[] = {{"gift", R"({"origin":"manual_gift","levelName":"Gold","quantity":1})", "manual_gift"},
                          {"money", R"({"origin":"manual_money"})", nullptr},
                          {"platform", R"({"id":"x"})", nullptr}};
    int second = 0;
    for (const auto& c : cases) {
        Donation d;
        d.id = c.id;
        d.payload = c.payload;
        d.created_at = at(++second);
        add(d);
    }
    // The newest row so far, at second 4, so without the archive filter the list would hold four
    // rows instead of three.
    Donation hidden;
    hidden.id = "archived";
    hidden.archived = true;
    hidden.created_at = at(++second);
    add(hidden);

    const Json first = snapshot()["recentEvents"];
    ASSERT_EQ(first.size(), 3u);
    for (const auto& c : cases) {
        // Found by id, so this part does not depend on the order of the rows.
        const auto row = std::find_if(first.begin(), first.end(), [&](const Json& r) { return r["id"] == c.id; });
        ASSERT_NE(row, first.end()) << c.id;
        EXPECT_EQ((*row)["entryOrigin"], c.origin) << c.id;
    }

    // Seconds 100 to 199 are later than all rows above. With the three visible ones there are now
    // 103 candidates for 100 places.
    for (int i = 0; i < 100; ++i) {
        Donation d;
        d.id = "later-" + std::to_string(i);
        d.created_at = at(100 + i);
        add(d);
    }
    const Json recent = snapshot()["recentEvents"];
    ASSERT_EQ(recent.size(), 100u);
    EXPECT_EQ(recent.front()["id"], "later-99");
    EXPECT_EQ(recent.back()["id"], "later-0") << "the three older rows fell out";
    auto overlay = store::recent_events(*store_, session_);
    ASSERT_TRUE(overlay.ok()) << overlay.error().full_text();
    // Compares whole rows, so a field added to one of the two reads but not to the other fails
    // here.
    EXPECT_EQ(*overlay, recent) << "the overlays read the dashboard's rows";
}

TEST_F(HistoryReadsTest, CappedRowsCutLongTextsAndReplaceLargeJson) {
    struct PayloadCase {
        const char* id;
        std::size_t bytes;  // of the stored JSON text
        bool whole;
    };
    // 32768 bytes is 32 KiB, the largest size seen here to be kept whole; the 40000 bytes of the
    // second payload are over the limit.
    const PayloadCase payloads[] = {{"exact", 32768, true}, {"large", 40000, false}};
    int second = 0;
    for (const auto& c : payloads) {
        Donation d;
        d.id = c.id;
        // The stored text is a JSON string and its two quotes count toward the size: 32766 letters
        // make 32768 bytes.
        d.payload = "\"" + std::string(c.bytes - 2, 'x') + "\"";
        d.created_at = at(++second);
        add(d);
    }
    Donation long_name;
    long_name.id = "long-name";
    // Longer than the 1024 characters that are kept, so the name is cut and its flag becomes 1.
    long_name.donor_name = std::string(1500, 'n');
    long_name.created_at = at(++second);
    add(long_name);
    Donation no_name;
    no_name.id = "no-name";
    no_name.donor_name = std::nullopt;
    no_name.rule_snapshot = std::nullopt;
    no_name.created_at = at(++second);
    add(no_name);
    Donation archived;
    archived.id = "archived";
    archived.archived = true;
    add(archived);

    auto rows = store::audit_history::capped_rows(*store_, session_);
    ASSERT_TRUE(rows.ok()) << rows.error().full_text();
    // A missing id gives a null Json instead of stopping the test. The row counts at the end show
    // that all four expected rows are present.
    auto raw_of = [&](const std::string& id) {
        for (const auto& r : rows->raw_events)
            if (r["id"] == "raw-" + id) return r;
        return Json();
    };
    auto donation_of = [&](const std::string& id) {
        for (const auto& r : rows->donations)
            if (r["id"] == id) return r;
        return Json();
    };
    EXPECT_EQ(raw_of("exact")["payload"], std::string(32766, 'x'));
    // A payload over the limit is replaced by a marker object, not cut, since half a JSON text
    // could not be parsed. The reported size is that of the stored text, quotes included.
    EXPECT_EQ(raw_of("large")["payload"], (Json{{"diagnosticOmitted", 1}, {"originalBytes", 40000}}));
    EXPECT_EQ(raw_of("exact")["normalized"], Json::object()) << "parsed, not text";
    EXPECT_EQ(donation_of("long-name")["donorName"], std::string(1024, 'n'));
    // The flag has three states: 1 for a cut name, 0 for a whole one and null when there is no
    // name.
    EXPECT_EQ(donation_of("long-name")["donorNameTruncated"], 1);
    EXPECT_EQ(donation_of("exact")["donorNameTruncated"], 0);
    EXPECT_TRUE(donation_of("no-name")["donorName"].is_null());
    EXPECT_TRUE(donation_of("no-name")["donorNameTruncated"].is_null());
    EXPECT_TRUE(donation_of("no-name")["ruleSnapshot"].is_null());
    // Five donations were added, each with its raw event; the archived pair is missing from both
    // lists.
    EXPECT_EQ(rows->raw_events.size(), 4u) << "the archived raw event is left out";
    EXPECT_EQ(rows->donations.size(), 4u);
}

TEST_F(HistoryReadsTest, CaptureLeavesOutTheGankKeepAlivesOnly) {
    struct Frame {
        const char* source;
        const char* transport;
        std::optional<std::string> type;
        Json payload;
        bool normalized;
        bool listed;
    };
    // A frame is left out only when source, transport and payload all match: gank, websocket, and
    // ping or pong. The third frame changes only the source and the fourth only the transport, and
    // both must stay.
    const Frame frames[] = {{"gank", "websocket", std::nullopt, "ping", false, false},
                            {"gank", "websocket", std::nullopt, "pong", false, false},
                            {"wescan", "websocket", std::nullopt, "ping", false, true},
                            {"gank", "webhook", std::nullopt, "pong", false, true},
                            {"gank", "websocket", std::string("ALERT_AND_TTS"), Json{{"id", 1}}, true, true}};
    // Inserted in table order, so the last frame is the newest and comes first when the logs are
    // read back.
    for (const auto& f : frames) {
        ASSERT_TRUE(store::insert_connector_raw_log(*store_, session_, f.source, f.transport, f.type, std::nullopt,
                                                    f.payload, f.normalized)
                        .ok());
    }
    auto capped = store::audit_history::capped_rows(*store_, session_);
    ASSERT_TRUE(capped.ok());
    const Json alerts = {{"schemaVersion", 1}};
    // The capture is given the alerts and the capped rows by the caller, so the limits on text and
    // JSON size are applied before this call.
    auto captured = store::audit_history::diagnostics_capture(
        *store_, {session_, alerts, capped->raw_events, capped->donations});
    ASSERT_TRUE(captured.ok()) << captured.error().full_text();
    std::size_t listed = 0;
    // Three of the five frames are marked as listed, and the table alone decides this number. A
    // new frame needs no change to the size check.
    for (const auto& f : frames) listed += f.listed ? 1 : 0;
    ASSERT_EQ(captured->raw_logs.size(), listed);
    // Index 0 is the alert frame and index 1 the gank webhook pong, the two newest of the three
    // listed. They were stored with true and false, so both values are seen to come back as
    // booleans.
    EXPECT_EQ(captured->raw_logs[0]["normalized"], true) << "the newest frame, parsed into a boolean";
    EXPECT_EQ(captured->raw_logs[1]["normalized"], false);
    const Json& capture = captured->capture;
    EXPECT_EQ(capture["alerts"], alerts);
    // The comparison covers the whole object, so it also shows that neither the id nor the name of
    // the session is in this section.
    EXPECT_EQ(capture["session"], (Json{{"dryRun", 0}}));
    // Nothing in this test touches gifts or the timer, so these are the values of a new session.
    EXPECT_EQ(capture["youtubeWebGift"]["pendingEventCount"], 0);
    EXPECT_EQ(capture["timer"]["mode"], "stopped");
    std::vector<std::string> keys;
    for (const auto& [key, value] : capture.items()) keys.push_back(key);
    // Pins the full set of top-level sections, in alphabetical order. A section added to or
    // removed from the capture has to be changed here as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"alerts", "connections", "fx", "ledger", "membershipValuations",
                                              "rawEvents", "recentEvents", "reductionRule", "rule", "session",
                                              "spinwheel", "timer", "totals", "youtubeWebGift"}));
}

}  // namespace
}  // namespace korvanel::runtime
