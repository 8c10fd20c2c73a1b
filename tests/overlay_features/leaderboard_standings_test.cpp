// The leaderboard's running donor totals against the whole read, step by
// step over one session: every answer equals store::features::load_leaderboard,
// new donations are folded in without building the totals again, and every
// other change of the counted donations builds them again.
#include <gtest/gtest.h>

#include <functional>

#include "../store/temp_folder.h"
#include "overlay_runtime/overlay_features.h"
#include "runtime/event_history.h"
#include "runtime/review.h"
#include "store/history_import.h"
#include "store/overlay_features.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store {
namespace {

using runtime::overlay_features::LeaderboardStandings;

// Two sessions exist in every test's store: the one ensure_session returns, whose id is kept in
// session_ and which add() writes to, and an inactive 'other-session' whose donations must not
// show up in the first one's totals.
class LeaderboardStandingsTest : public testing::StoreFixture {
protected:
    // The base SetUp has to come first because store_ is used straight after it.
    void SetUp() override {
        StoreFixture::SetUp();
        auto id = ensure_session(*store_, "test");
        ASSERT_TRUE(id.ok()) << id.error().full_text();
        session_ = *id;
        // The second session copies its timestamps from an existing row, so this must follow
        // ensure_session. With no session in the table the SELECT would give no row, and the
        // insert would succeed without adding anything.
        auto other = store_->connection([](Db& db) -> Result<std::string> {
            KV_TRY_STATUS(db.exec("INSERT INTO korvanel_sessions(id,name,active,created_at,updated_at) "
                                  "SELECT 'other-session','other',0,created_at,updated_at FROM korvanel_sessions "
                                  "LIMIT 1"));
            return std::string("other-session");
        });
        ASSERT_TRUE(other.ok()) << other.error().full_text();
    }

    // One string may hold several statements: insert_sql depends on both of its inserts being run
    // by a single call.
    Status exec(const std::string& sql) {
        return store_->with_connection([&](Db& db) { return db.exec(sql.c_str()); });
    }

    // Builds two inserts, the raw event first because the donation refers to it: id "d1" gives raw
    // event "rd1". The id is also the external id, so each call in a test needs its own. The
    // amount is stored as text, which lets a test write "ten". Values go between single quotes
    // unchanged, so none may contain one.
    static std::string insert_sql(const std::string& session, const std::string& id, const std::string& name,
                                  const std::string& amount, const std::string& at, const std::string& status,
                                  const std::string& source) {
        return "INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,normalized,occurred_at,"
               "received_at) VALUES('r" + id + "','" + session + "','" + source + "','" + id + "','donation','{}','{}','" +
               at + "','" + at + "');"
               "INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,donor_name,quantity,"
               "amount_vnd,status,occurred_at,created_at,updated_at) VALUES('" + id + "','" + session + "','r" + id +
               "','" + source + "','" + id + "','donation','" + name + "',1,'" + amount + "','" + status + "','" + at +
               "','" + at + "','" + at + "')";
    }

    // Writes to session_ with the same moment as occurred, created and updated time. The defaults
    // make a row that counts, so a test names the status or source only where that matters.
    Status add(const std::string& id, const std::string& name, const std::string& amount, const std::string& at,
               const std::string& status = "accepted", const std::string& source = "youtube") {
        return exec(insert_sql(session_, id, name, amount, at, status, source));
    }

    std::string session_;
};

// Drops the value of a Result, so that calls with different result types all fit Step::change.
template <class T>
Status status_of(const Result<T>& r) {
    return r.ok() ? ok_status() : Status(r.error());
}

// Flattens a board into one line, so a single comparison covers the top N, the order of entries,
// names, totals, counts, sources and last times. An entry reads like
// "[an|AN|12001|3|youtube,|...]". A failure becomes its code alone, so two failures with the same
// code compare equal.
std::string describe(const Result<leaderboard::Leaderboard>& board) {
    if (!board.ok()) return "error " + board.error().code();
    std::string out = "top " + std::to_string(board->settings.top_n) + ":";
    for (const auto& e : board->entries) {
        out += " [" + e.donor_key + "|" + e.donor_name + "|" + e.total_vnd + "|" + std::to_string(e.event_count) + "|";
        for (const auto& s : e.sources) out += s + ",";
        out += "|" + e.last_donation_at + "]";
    }
    return out;
}

// Turns a count of seconds into a fixed-width time within one hour, so text order is time order:
// at(75) ends in 00:01:15. Values from 0 to 3599 give a valid time.
std::string at(int second) {
    char text[48];  // room for any int, so the compiler sees nothing cut
    std::snprintf(text, sizeof text, "2026-01-01T00:%02d:%02d.000Z", second / 60, second % 60);
    return text;
}

// The steps share one store and one LeaderboardStandings, and later steps change rows that earlier
// ones added. Moving or removing a step therefore alters what the following ones test.
TEST_F(LeaderboardStandingsTest, EveryAnswerEqualsTheWholeReadAndOnlyNewDonationsAreFoldedIn) {
    // rebuilds tells whether the load right after the change must raise the rebuild counter by
    // exactly one or leave it alone.
    struct Step {
        const char* what;
        std::function<Status()> change;
        bool rebuilds;
    };
    // Saved by a later step, when six donors already count, so both reads have to cut the list to
    // three. That step expects no rebuild: the top N limits what is shown and leaves the totals
    // alone.
    leaderboard::LeaderboardSettings top3;
    top3.top_n = 3;
    const std::vector<Step> steps = {
        {"an empty session", []() -> Status { return ok_status(); }, true},
        {"one donor in three spellings",
         [&]() -> Status {
             // The three spellings share the key "an": 1000.50 + 2000.50 + 3000 makes 6001 over
             // three donations. The two halves have to add up to a whole amount, and the donor
             // gathers two sources.
             KV_TRY_STATUS(add("d1", "An", "1000.50", at(1)));
             KV_TRY_STATUS(add("d2", "@an ", "2000.50", at(2), "accepted", "onecomme"));
             return add("d3", "  AN", "3000", at(3), "accepted", "onecomme");
         },
         false},
        {"names differing in white space, case and Unicode form",
         [&]() -> Status {
             // The first name has a no-break space and a composed é, the second is in capitals,
             // and the third writes é as e plus a combining accent. A fold that missed one of
             // these would split the donor. The Đ of the next name has no such decomposition, so
             // it relies on case folding alone.
             KV_TRY_STATUS(add("d4", "  Bé\u00A0 Na ", "500", at(4)));
             KV_TRY_STATUS(add("d5", "BÉ NA", "500", at(5), "accepted", "gank"));
             KV_TRY_STATUS(add("d6", "Be\u0301 na", "500", at(6)));
             return add("d7", "\u0110ăng", "400", at(7));
         },
         false},
        {"equal totals and counts, ranked by key",
         [&]() -> Status {
             // viewer-b is written first on purpose: an order by arrival would put it ahead of
             // viewer-a, while the order by key does not.
             KV_TRY_STATUS(add("d8", "viewer-b", "700", at(8)));
             return add("d9", "viewer-a", "700", at(9));
         },
         false},
        {"one donor twice at the same moment: the one recorded last is shown",
         [&]() -> Status {
             KV_TRY_STATUS(add("d10", "Cee", "100", at(10)));
             return add("d11", "CEE", "100", at(10));
         },
         false},
        {"a donation older than the donor's latest keeps the latest name",
         [&]() -> Status { return add("d12", "@@an", "1", at(0)); }, false},
        {"rows that do not count",
         [&]() -> Status {
             // Each row is left out for a different reason: its status, a name made only of @
             // signs, a zero amount, a negative amount, and another session. The 900000 is far
             // above every total so far, so a row counted by mistake would jump to the top of the
             // board.
             KV_TRY_STATUS(add("d13", "Dee", "900000", at(13), "needs_review"));
             KV_TRY_STATUS(add("d14", "@@@", "900000", at(14)));
             KV_TRY_STATUS(add("d15", "Zero", "0", at(15)));
             KV_TRY_STATUS(add("d16", "Minus", "-5", at(16)));
             return exec(insert_sql("other-session", "d17", "An", "900000", at(17), "accepted", "youtube"));
         },
         false},
        {"a write that rolls back",
         [&]() -> Status {
             // The insert itself succeeds, and the error returned after it makes the transaction
             // roll back. The step turns the outcome round: it passes only if with_transaction
             // reports a failure. Totals that had already taken in the ghost row would then differ
             // from the whole read.
             Status rolled = store_->with_transaction([&](Db& db) -> Status {
                 KV_TRY_STATUS(db.exec(insert_sql(session_, "d18", "Ghost", "900000", at(18), "accepted", "youtube")
                                           .c_str()));
                 return Error("test_rollback", "undo");
             });
             return rolled.ok() ? Error("test", "the write was kept") : ok_status();
         },
         false},
        {"the settings' top N", [&]() -> Status { return status_of(features::save_leaderboard_settings(*store_, session_, top3)); },
         false},
        {"a donation under review approved",
         [&]() -> Status {
             // d13 was written many steps earlier as needs_review. Approval makes an old row
             // count, which looking for newly added rows alone would miss, so a rebuild is
             // expected.
             return status_of(timer_transactions::approve_donation(*store_, "d13", "900000", 60, "admin approval"));
         },
         true},
        {"a donor renamed", [&]() -> Status { return exec("UPDATE donations SET donor_name='Viewer-A' WHERE id='d8'"); }, true},
        {"a donation ignored after review",
         [&]() -> Status {
             // The donation waits for review and is then ignored, so no total should move. A
             // rebuild is still expected, because an existing row was updated.
             KV_TRY_STATUS(add("d19", "Eff", "5000000", at(19), "needs_review"));
             return timer_transactions::ignore_donation(*store_, "d19", "spam");
         },
         true},
        {"an amount changed by another connection",
         [&]() -> Status {
             // This write goes past store_, so the standings have to notice it from the database
             // itself and not from calls made through the store.
             testing::query_text(db(), "UPDATE donations SET amount_vnd='1' WHERE id='d13'");
             return ok_status();
         },
         true},
        {"one history entry archived",
         [&]() -> Status { return exec("UPDATE donations SET archived_at=updated_at WHERE id='d3'"); }, true},
        {"a row deleted", [&]() -> Status { return exec("DELETE FROM donations WHERE id='d2'"); }, true},
        {"a donation after the rebuild", [&]() -> Status { return add("d20", "an", "5", at(20)); }, false},
        {"the history cleared",
         [&]() -> Status { return status_of(timer_transactions::archive_session_history(*store_, session_)); }, true},
        {"after the clear", [&]() -> Status { return add("d21", "New", "10", at(21)); }, false},
    };

    // One object lives through all the steps. A new one for each step would have to build its
    // totals every time, and the rebuild counts would prove nothing.
    LeaderboardStandings standings;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const Status changed = step.change();
        ASSERT_TRUE(changed.ok()) << changed.error().full_text();
        // The counter runs on over the object's life, so it is read before the load and only the
        // difference is compared.
        const std::uint64_t before = standings.rebuilds_for_tests();
        auto kept = standings.load(*store_, session_);
        auto whole = features::load_leaderboard(*store_, session_);
        // Only the whole read is asserted. If the kept one failed, describe would turn it into an
        // "error" text that cannot match a board.
        ASSERT_TRUE(whole.ok()) << whole.error().full_text();
        EXPECT_EQ(describe(kept), describe(whole));
        EXPECT_EQ(standings.rebuilds_for_tests() - before, step.rebuilds ? 1u : 0u);
    }
}

// The expected totals are an 1000.50 + 2000.50 + 9000 = 12001, cee 6000 + 6000 = 12000 and bee
// 10000.
TEST_F(LeaderboardStandingsTest, SpellingsAndTiesRankAsTheWholeReadRanksThem) {
    ASSERT_TRUE(add("a1", "An", "1000.50", at(1)).ok());
    LeaderboardStandings standings;
    // The first load builds the totals from a1 alone. The five donations added afterwards must be
    // folded in, which the rebuild count of 1 at the end confirms.
    ASSERT_TRUE(standings.load(*store_, session_).ok());
    ASSERT_TRUE(add("a2", "@an ", "2000.50", at(2)).ok());
    ASSERT_TRUE(add("a3", "AN", "9000", at(3)).ok());
    ASSERT_TRUE(add("b1", "Bee", "10000", at(3)).ok());
    ASSERT_TRUE(add("c1", "CEE", "6000", at(4)).ok());
    ASSERT_TRUE(add("c2", " cee", "6000", at(4)).ok());
    auto board = standings.load(*store_, session_);
    ASSERT_TRUE(board.ok()) << board.error().full_text();
    ASSERT_EQ(board->entries.size(), 3u);
    // 12001 before 12000 before 10000: totals compare as numbers.
    EXPECT_EQ(board->entries[0].donor_key, "an");
    // The name comes from the donor's latest donation, a3, while the total covers all three
    // spellings.
    EXPECT_EQ(board->entries[0].donor_name, "AN");
    EXPECT_EQ(board->entries[0].total_vnd, "12001");
    EXPECT_EQ(board->entries[0].event_count, 3);
    EXPECT_EQ(board->entries[1].donor_key, "cee");
    // Both donations carry the same time, so the one recorded last gives the name, shown without
    // its leading space.
    EXPECT_EQ(board->entries[1].donor_name, "cee");
    EXPECT_EQ(board->entries[2].donor_key, "bee");
    EXPECT_EQ(standings.rebuilds_for_tests(), 1u);
}

TEST_F(LeaderboardStandingsTest, AnUncountableAmountFailsLikeTheWholeReadUntilItIsMended) {
    ASSERT_TRUE(add("d1", "An", "1000", at(1)).ok());
    LeaderboardStandings standings;
    ASSERT_TRUE(standings.load(*store_, session_).ok());
    ASSERT_TRUE(add("d2", "Bee", "ten", at(2)).ok());
    // The second attempt shows that the bad row is not skipped after the first failure: a load
    // that had moved past it would succeed with a total that lacks it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto kept = standings.load(*store_, session_);
        auto whole = features::load_leaderboard(*store_, session_);
        ASSERT_FALSE(kept.ok());
        ASSERT_FALSE(whole.ok());
        EXPECT_EQ(kept.error().code(), whole.error().code());
    }
    // Mending changes an existing row, so the load after it must take in the new amount of 10
    // beside An's 1000.
    ASSERT_TRUE(exec("UPDATE donations SET amount_vnd='10' WHERE id='d2'").ok());
    auto mended = standings.load(*store_, session_);
    ASSERT_TRUE(mended.ok()) << mended.error().full_text();
    EXPECT_EQ(describe(mended), describe(features::load_leaderboard(*store_, session_)));
    EXPECT_EQ(mended->entries.size(), 2u);

    // An unreadable stored document fails both as well, and a save mends both.
    ASSERT_TRUE(put_setting_text(*store_, session_setting_key("leaderboard.settings.v1", session_), "{}").ok());
    EXPECT_FALSE(standings.load(*store_, session_).ok());
    // This donation arrives while the settings cannot be read. The three entries expected after
    // the save show that the failed load did not lose it.
    ASSERT_TRUE(add("d3", "Cee", "5", at(3)).ok());
    ASSERT_TRUE(features::save_leaderboard_settings(*store_, session_, leaderboard::default_settings()).ok());
    auto saved = standings.load(*store_, session_);
    EXPECT_EQ(describe(saved), describe(features::load_leaderboard(*store_, session_)));
    EXPECT_EQ(saved->entries.size(), 3u);
}

// The standings are loaded while the session is empty, so the import reaches an object that
// already holds totals. The test compares the boards and leaves open whether the rows were folded
// in or the totals rebuilt.
TEST_F(LeaderboardStandingsTest, AnImportedHistoryIsCountedAsTheWholeReadCountsIt) {
    LeaderboardStandings standings;
    ASSERT_TRUE(standings.load(*store_, session_).ok());
    runtime::HistoryBundle bundle;
    bundle.exported_at = at(30);
    bundle.timer = {600, "paused"};
    // Three donations of 100, 200 and 300: the first goes to "an", the other two add up to 500 for
    // "Imported". Donation, raw event and ledger ids are all distinct.
    for (int i = 0; i < 3; ++i) {
        runtime::HistoryDonation d;
        d.id = "imported-" + std::to_string(i);
        d.raw_event_id = "imported-raw-" + std::to_string(i);
        d.source = "youtube";
        d.external_id = d.id;
        d.event_type = "donation";
        d.donor_name = i == 0 ? "an" : "Imported";
        d.quantity = 1;
        d.amount_vnd = std::to_string(100 * (i + 1));
        d.ledger_id = "imported-ledger-" + std::to_string(i);
        d.status = "accepted";
        d.occurred_at = at(20 + i);
        d.created_at = at(20 + i);
        bundle.donations.push_back(std::move(d));
    }
    auto imported = audit_history::import_history_transaction(*store_, session_, bundle);
    ASSERT_TRUE(imported.ok()) << imported.error().full_text();
    auto kept = standings.load(*store_, session_);
    EXPECT_EQ(describe(kept), describe(features::load_leaderboard(*store_, session_)));
    // Two empty boards would also compare equal, so this check is what proves that the imported
    // rows were counted.
    EXPECT_FALSE(kept->entries.empty());
}

}  // namespace
}  // namespace korvanel::store
