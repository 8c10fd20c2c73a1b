// The store's side of the overlay features on a real database: reached
// checkpoints following the total, standings over donation rows, one spin
// per donation and the history without previews.
#include <gtest/gtest.h>

#include <thread>

#include "../store/temp_folder.h"
#include "store/overlay_features.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store {
namespace {

// Adds one session to the base fixture, plus helpers that plant rows directly with SQL, so a test
// sets the exact totals, times and statuses the features then read. session_ is filled in SetUp
// and goes into the planted rows as well as into the setting keys.
class OverlayStoreTest : public testing::StoreFixture {
protected:
    void SetUp() override {
        // The base goes first because the next line already uses store_.
        StoreFixture::SetUp();
        auto id = ensure_session(*store_, "test");
        // A fatal failure here keeps gtest from running the test body, so no test works with an
        // empty session id.
        ASSERT_TRUE(id.ok()) << id.error().full_text();
        session_ = *id;
    }

    // The SQL is built by joining strings, so arguments must hold no single quote. ASSERT_TRUE
    // returns from this helper only: the test is marked failed, but its body goes on.
    void exec(const std::string& sql) {
        auto st = store_->with_connection([&](Db& db) { return db.exec(sql.c_str()); });
        ASSERT_TRUE(st.ok()) << st.error().full_text();
    }

    void set_total(const std::string& amount) {
        // An upsert: a second call for the session replaces the total instead of adding to it, so
        // 15000 followed by 25000.00 stands at 25000.00. The amount goes in as text, exactly as
        // given.
        exec("INSERT INTO session_source_totals(session_id,source,total_vnd) VALUES('" + session_ + "','youtube','" +
             amount + "') ON CONFLICT(session_id,source) DO UPDATE SET total_vnd=excluded.total_vnd");
    }

    void add_donation(const std::string& id, const std::string& name, const std::string& amount,
                      const std::string& created_at, const std::string& status = "accepted") {
        // The donation points at its raw event through raw_event_id, so the event is stored first.
        // Its id is the donation's with an r in front: d1 belongs to rd1. The one time given fills
        // every time column of both rows.
        exec("INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,normalized,occurred_at,"
             "received_at) VALUES('r" + id + "','" + session_ + "','youtube','" + id + "','donation','{}','{}','" +
             created_at + "','" + created_at + "')");
        exec("INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,donor_name,quantity,"
             "amount_vnd,status,occurred_at,created_at,updated_at) VALUES('" + id + "','" + session_ + "','r" + id +
             "','youtube','" + id + "','donation','" + name + "',1,'" + amount + "','" + status + "','" + created_at +
             "','" + created_at + "','" + created_at + "')");
    }

    std::string session_;
};

// Settings that differ from the defaults in their checkpoints alone.
goals::GoalSettings goal_with(std::vector<goals::GoalCheckpoint> checkpoints) {
    goals::GoalSettings s;
    s.checkpoints = std::move(checkpoints);
    return s;
}

TEST_F(OverlayStoreTest, ReachedCheckpointsKeepTheirFirstMoment) {
    set_total("15000");
    // The checkpoints go in as 30000, 10000, 20000 and must come back by rising amount, so c10 is
    // first. With the total at 15000 it is also the only one reached.
    auto saved = features::save_goal_settings(
        *store_, session_, goal_with({{"c30", "30000", "Three"}, {"c10", "10000", "One"}, {"c20", "20000", "Two"}}));
    ASSERT_TRUE(saved.ok()) << saved.error().full_text();
    EXPECT_EQ(saved->settings.checkpoints[0].id, "c10");
    EXPECT_EQ(saved->current_total_vnd, "15000");
    ASSERT_EQ(saved->checkpoint_states.size(), 1u);
    const std::string first = saved->checkpoint_states[0].reached_at;
    EXPECT_EQ(saved->checkpoint_states[0].checkpoint_id, "c10");

    // Lets the clock move on, so that the moment c20 is reached compares as strictly later than
    // that of c10.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // 25000.00 must be reported as 25000: the total comes back normalised, not as the stored text.
    // It passes c20 but not c30, and loading alone is enough to record the new state.
    set_total("25000.00");
    auto grown = features::load_goal_state(*store_, session_);
    ASSERT_TRUE(grown.ok());
    EXPECT_EQ(grown->current_total_vnd, "25000");
    ASSERT_EQ(grown->checkpoint_states.size(), 2u);
    EXPECT_EQ(grown->checkpoint_states[0].reached_at, first);
    EXPECT_GT(grown->checkpoint_states[1].reached_at, first);

    // A falling total takes reached states back: 12000 is under c20, so only c10 stays, still with
    // its first time.
    set_total("12000");
    auto fallen = features::load_goal_state(*store_, session_);
    ASSERT_TRUE(fallen.ok());
    ASSERT_EQ(fallen->checkpoint_states.size(), 1u);
    EXPECT_EQ(fallen->checkpoint_states[0].reached_at, first);

    // Removing a checkpoint from the document removes its state.
    auto only = features::save_goal_settings(*store_, session_, goal_with({{"c20", "20000", "Two"}}));
    // At 12000 the remaining checkpoint c20 is not reached, and the state of c10 must go with its
    // checkpoint, so the table ends up empty.
    ASSERT_TRUE(only.ok());
    EXPECT_TRUE(only->checkpoint_states.empty());
    EXPECT_EQ(q("SELECT count(*) FROM goal_checkpoint_state"), "0");
}

TEST_F(OverlayStoreTest, UnreadableStoredDocumentsFailTheirLoadsNamingTheKeyAndASaveMendsThem) {
    // Written past the save functions, which would not produce such a document: schemaVersion is
    // text here. The same damage goes under all three keys, so each load meets its own.
    for (const char* prefix : {"goal_settings", "leaderboard.settings.v1", "spinwheel_settings"}) {
        ASSERT_TRUE(put_setting_text(*store_, session_setting_key(prefix, session_), R"({"schemaVersion":"x"})").ok());
    }
    auto goal = features::load_goal_state(*store_, session_);
    ASSERT_FALSE(goal.ok());
    // The whole key, prefix and session id, has to be in the error, so that a reader of the
    // message knows which stored row to look at.
    EXPECT_NE(goal.error().full_text().find("goal_settings:" + session_), std::string::npos);
    auto board = features::load_leaderboard(*store_, session_);
    ASSERT_FALSE(board.ok());
    EXPECT_NE(board.error().full_text().find("leaderboard.settings.v1:" + session_), std::string::npos);
    auto wheel = store_->connection([&](Db& db) { return features::load_spinwheel(db, session_); });
    ASSERT_FALSE(wheel.ok());
    EXPECT_NE(wheel.error().full_text().find("spinwheel_settings:" + session_), std::string::npos);

    // A save must not depend on reading the old document first, or a damaged one could never be
    // replaced.
    EXPECT_TRUE(features::save_goal_settings(*store_, session_, goals::default_goal_settings()).ok());
    EXPECT_TRUE(features::save_leaderboard_settings(*store_, session_, leaderboard::default_settings()).ok());
    EXPECT_TRUE(features::save_spinwheel(*store_, session_, spinwheel::default_settings()).ok());
    EXPECT_TRUE(features::load_goal_state(*store_, session_).ok());
}

TEST_F(OverlayStoreTest, StandingsGroupSpellingsAndSkipUncountedRows) {
    // The key ignores case, a leading @ and outer spaces, so An, @an and AN are one donor. Only d1
    // and d2 count for it: 1000.50 + 2000.50 = 3001. d3 is archived and d4 is still in review, so
    // Bee has no entry even with the largest amount.
    add_donation("d1", "An", "1000.50", "2026-01-01T00:00:01.000Z");
    add_donation("d2", "@an ", "2000.50", "2026-01-01T00:00:02.000Z");
    add_donation("d3", "AN", "3000", "2026-01-01T00:00:03.000Z");
    add_donation("d4", "Bee", "9000", "2026-01-01T00:00:04.000Z", "review");
    exec("UPDATE donations SET archived_at='2026-01-02T00:00:00.000Z' WHERE id='d3'");
    add_donation("d5", "Cee", "100", "2026-01-01T00:00:05.000Z");
    auto board = features::load_leaderboard(*store_, session_);
    ASSERT_TRUE(board.ok()) << board.error().full_text();
    ASSERT_EQ(board->entries.size(), 2u);
    EXPECT_EQ(board->entries[0].donor_key, "an");
    // The name shown is the trimmed spelling of d2, the later of the two counted rows; the
    // archived d3 is later still but has no say.
    EXPECT_EQ(board->entries[0].donor_name, "@an");
    EXPECT_EQ(board->entries[0].total_vnd, "3001");
    EXPECT_EQ(board->entries[1].donor_key, "cee");
}

TEST_F(OverlayStoreTest, ALeaderboardSaveWhoseReloadFailsChangesNothing) {
    // An amount that cannot be summed makes the standings fail, which is how the reload inside the
    // save is brought down.
    add_donation("d1", "An", "not-a-number", "2026-01-01T00:00:01.000Z");
    leaderboard::LeaderboardSettings next;
    next.title = "NEW";
    auto saved = features::save_leaderboard_settings(*store_, session_, next);
    ASSERT_FALSE(saved.ok());
    // The row must be gone although the settings themselves were valid: the write and the reload
    // succeed or fail together.
    EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key LIKE 'leaderboard.settings.v1:%'"), "0");
}

TEST_F(OverlayStoreTest, OneSpinPerDonationAndPreviewsStayOutOfTheHistory) {
    spinwheel::SpinWheelSettings settings;
    settings.enabled = true;
    // One wheel with a threshold of 1000 and a single item, so the outcome of a spin is fixed.
    settings.wheels = {{"big", true, false, "1000", {{"p", "Prize", 1, "#FF0000"}}}};
    ASSERT_TRUE(features::save_spinwheel(*store_, session_, settings).ok());
    add_donation("d1", "  Donor  ", "1500", "2026-01-01T00:00:01.000Z");
    add_donation("d2", "Low", "999", "2026-01-01T00:00:02.000Z");

    // 1500 reaches the threshold of 1000, so a spin is stored, with the donor's name trimmed.
    auto first = features::record_donation_spin(*store_, session_, "d1", "1500");
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->donor_name, "Donor");
    // A repeat for the same donation is no error: the call succeeds with an empty value and stores
    // nothing. The 999 of d2, one below the threshold, gets the same answer.
    auto again = features::record_donation_spin(*store_, session_, "d1", "1500");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
    auto low = features::record_donation_spin(*store_, session_, "d2", "999");
    ASSERT_TRUE(low.ok());
    EXPECT_FALSE(low->has_value());
    for (int i = 0; i < 2; ++i) {
        // A spin asked for by wheel id belongs to no donation, so the limit of one does not apply
        // and both are stored as previews.
        auto preview = features::record_spin(*store_, session_, "big");
        ASSERT_TRUE(preview.ok());
        ASSERT_TRUE(preview->has_value());
    }
    // Wheel ids match by exact case; an unknown one gives an empty value, not an error.
    auto wrong_case = features::record_spin(*store_, session_, "BIG");
    ASSERT_TRUE(wrong_case.ok());
    EXPECT_FALSE(wrong_case->has_value());

    // Three rows in all: the spin of d1 and two previews. The repeat, the low donation and the
    // wrong id added none.
    EXPECT_EQ(q("SELECT count(*)||'/'||sum(preview) FROM spinwheel_spins"), "3/2");
    // Compared as text, so the order of keys and the spacing matter too. A preview has no donor,
    // hence the null.
    EXPECT_EQ(q("SELECT wheel_snapshot FROM spinwheel_spins WHERE preview=1 LIMIT 1"),
              R"({"donorName":null,"items":[{"color":"#FF0000","id":"p","label":"Prize","weight":1}],)"
              R"("schemaVersion":1,"thresholdVnd":"1000"})");
    auto history = spin_history(*store_, session_, 0);
    ASSERT_TRUE(history.ok()) << history.error().full_text();
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].donation_id, "d1");
    EXPECT_EQ((*history)[0].donor_name, "Donor");
}

}  // namespace
}  // namespace korvanel::store
