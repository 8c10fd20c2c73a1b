// The dashboard snapshot and the runtime's state document.
#include <gtest/gtest.h>

#include "core/json.h"
#include "runtime/app_runtime.h"
#include "runtime/runtime_state.h"
#include "store/dashboard_snapshot.h"
#include "store/store.h"
#include "store/sqlite.h"
#include "store/timer_transactions.h"
#include "engine_fixture.h"

#include <algorithm>
#include <optional>

namespace korvanel::runtime {
namespace {

using testing::EngineStoreTest;

// Adds raw SQL and snapshot helpers to the engine fixture, which supplies the store_ and session_
// used throughout.
class SnapshotTest : public EngineStoreTest {
protected:
    // ASSERT_TRUE leaves just this helper, so a failed statement marks the test as failed but the
    // caller carries on.
    void exec(const std::string& sql) {
        auto done = store_->with_connection([&](store::Db& db) { return db.exec(sql.c_str()); });
        ASSERT_TRUE(done.ok()) << done.error().full_text();
    }
    // ASSERT macros need a function returning void, so this one uses EXPECT and hands back an
    // empty Json on failure instead of dereferencing an error.
    Json snapshot() {
        auto s = store::dashboard_snapshot(*store_, store::DashboardInput{session_});
        EXPECT_TRUE(s.ok()) << s.error().full_text();
        return s.ok() ? *s : Json();
    }
};

TEST_F(SnapshotTest, EmptySessionTotalsAndRulesAsShown) {
    Json empty = snapshot();
    EXPECT_EQ(empty["recentEvents"], Json::array());
    EXPECT_EQ(empty["membershipDrafts"], Json::array());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(empty["totals"], (Json{{"bySource", Json::object()}, {"totalVnd", "0"}}));
    EXPECT_EQ(empty["session"]["dryRun"], false);

    // Stored with trailing zeros on purpose: 20.50 and 100.50 must add up to 121 and be shown as
    // 20.5 and 100.5.
    exec("INSERT INTO session_source_totals(session_id,source,total_vnd) VALUES('" + session_ +
         "','b','20.50'),('" + session_ + "','a','100.50')");
    // Two rates for the same currency pair; just the one fetched later may appear in the snapshot.
    exec("INSERT INTO fx_rates(id,base_currency,quote_currency,rate,provider,fetched_at,created_at) VALUES"
         "('1','USD','VND','25000','x','2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z'),"
         "('2','USD','VND','26000','y','2026-02-01T00:00:00.000Z','2026-02-01T00:00:00.000Z')");
    // The settings key ends in the session id, which ties the rule to this session. Its own
    // vndPerUnit of 5 must not show, because sameAsTimerRule is true; the pattern is still its
    // own.
    exec("INSERT INTO settings(key,value,updated_at) VALUES('reduction_rule:" + session_ +
         "','{\"enabled\":true,\"sameAsTimerRule\":true,\"vndPerUnit\":\"5\",\"secondsPerUnit\":1,"
         "\"pattern\":\"[X]\",\"caseSensitive\":false}','2026-01-01T00:00:00.000Z')");
    Json s = snapshot();
    EXPECT_EQ(s["totals"]["totalVnd"], "121");
    EXPECT_EQ(s["totals"]["bySource"], (Json{{"a", "100.5"}, {"b", "20.5"}}));
    ASSERT_EQ(s["fx"].size(), 1u);
    EXPECT_EQ(s["fx"][0]["rate"], "26000");
    EXPECT_EQ(s["reductionRule"]["vndPerUnit"], "10000") << "the timer rule's numbers stand in";
    EXPECT_EQ(s["reductionRule"]["pattern"], "[X]");
}

TEST_F(SnapshotTest, LedgerRowsNameTheEnginesOwnReasonByItsCode) {
    struct Case {
        const char* action;
        std::int64_t seconds;
        std::optional<std::string> reason;
        const char* code;  // nullptr: the streamer's own reason, no code
    };
    // Pairs of action and reason are all different, so each row can be found again by those two
    // values. The two adjust rows differ just in whether a reason was given.
    const Case cases[] = {
        {"reset", 600, std::nullopt, "timer_reset"},
        {"adjust", 30, std::nullopt, "timer_adjust"},
        {"adjust", 30, std::string("Đổi giờ theo kèo"), nullptr},
        {"reset", 60, std::string(""), nullptr},
    };
    for (const Case& c : cases) {
        auto done = store::timer_transactions::apply_timer_action(*store_, session_, c.action, c.seconds, c.reason);
        ASSERT_TRUE(done.ok()) << done.error().full_text();
    }
    // Copies the array out of the temporary snapshot; a reference to it would dangle after this
    // statement.
    Json ledger = snapshot()["ledger"];
    ASSERT_EQ(ledger.size(), std::size(cases));
    for (const Case& c : cases) {
        // When no reason was given, the ledger is expected to hold the default text for that
        // action.
        const std::string reason = c.reason.value_or(std::string(store::timer_transactions::default_timer_reason(c.action)));
        // Searches by content, so the test does not depend on the order in which the ledger lists
        // its rows.
        const auto row = std::find_if(ledger.begin(), ledger.end(),
                                      [&](const Json& r) { return r["operation"] == c.action && r["reason"] == reason; });
        // Must stop here if nothing was found, because the checks below dereference the iterator.
        ASSERT_NE(row, ledger.end()) << c.action << " \"" << reason << "\"";
        if (c.code) EXPECT_EQ(row->value("reasonCode", ""), c.code) << c.action << " \"" << reason << "\"";
        else EXPECT_FALSE(row->contains("reasonCode")) << c.action << " \"" << reason << "\"";
    }
}

TEST_F(SnapshotTest, StateDocumentCountsPagesWithoutTheAlertsFeature) {
    AppRuntime rt(make_realtime_channel());
    rt.store = store_;
    rt.session_id = session_;
    // Nothing has set an origin on this fresh runtime, so the document carries null.
    EXPECT_EQ(state_snapshot(rt)["origin"], nullptr);
    // Classifying a path does not count a page: after two calls for this one, the count below is
    // still 1, from the single presence update.
    classify_client_path(rt, "/overlay/obs");
    classify_client_path(rt, "/overlay/obs");
    const std::string kind = classify_client_path(rt, "/overlay/alerts/youtube");
    EXPECT_EQ(client_kind_for_path("/overlay/alerts/twitch"), "other-overlay");
    // Matching is exact about case and shape: a bare /overlay and an upper-case path both fall
    // back to dashboard, while /studio/ counts as another studio page.
    EXPECT_EQ(client_kind_for_path("/overlay"), "dashboard");
    EXPECT_EQ(client_kind_for_path("/studio/"), "other-studio");
    EXPECT_EQ(client_kind_for_path("/OVERLAY/OBS"), "dashboard");
    update_client_presence(rt, "overlay-obs");
    update_client_presence(rt, kind);
    Json doc = state_snapshot(rt);
    // The kind returned for the alerts path was also reported as present, but gets no entry here.
    EXPECT_EQ(doc["connectedPages"], (Json{{"overlay-obs", 1}}));
    EXPECT_EQ(doc["recentDelivery"], Json::array()) << "the engine alone decides no alerts";
    EXPECT_EQ(doc["presentationQueue"], (Json{{"capacity", 1024}, {"used", 0}}));
    EXPECT_EQ(doc["chatIngress"]["scope"], "thisAppProcess");
}

}  // namespace
}  // namespace korvanel::runtime
