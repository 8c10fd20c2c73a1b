/*
 * Runs the timer transactions against a store and checks what they leave behind, both in the
 * returned state and in the database rows. The fixture's helpers put the timer into a chosen
 * state, move it, add to a source's total or record a donation, and the tests then read single
 * values back with SQL. One group covers the arithmetic of timer and totals at their limits,
 * another the rows written for accepted, repeated, reviewed and failed events. The last test mixes
 * these operations at random and compares the sums.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine_fixture.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::runtime {
namespace {

namespace tt = store::timer_transactions;

class LedgerTest : public testing::EngineStoreTest {
protected:
    // Writes the row directly, leaving version and ledger as they were, so a test can still expect
    // version 1 after its first delta. A failed ASSERT here leaves only this helper; the calling
    // test runs on.
    void set_timer(const std::string& mode, std::optional<std::string> deadline, std::int64_t remaining) {
        ASSERT_TRUE(store_->with_connection([&](store::Db& db) -> Status {
            KV_TRY(auto st, db.prepare("UPDATE timer_state SET mode=?,deadline=?,remaining_seconds=? WHERE session_id=?"));
            return st.bind_text(1, mode).bind_optional_text(2, deadline).bind_int64(3, remaining).bind_text(4, session_).run();
        }).ok());
    }

    TimerState timer() {
        auto state = store_->connection([&](store::Db& db) { return tt::load_timer_state(db, session_); });
        EXPECT_TRUE(state.ok());
        return state.ok() ? *state : TimerState{};
    }

    // Load and change share one transaction, so the delta applies to the state just read. This
    // path adds no ledger row, which is why the random test counts these seconds separately.
    Result<TimerState> delta(std::int64_t seconds) {
        return store_->transaction([&](store::Db& db) -> Result<TimerState> {
            KV_TRY(auto current, tt::load_timer_state(db, session_));
            return tt::apply_timer_delta(db, current, seconds);
        });
    }

    // Uses the same source as record(), so both feed the same total.
    Status add_total(const std::string& amount) {
        return store_->transaction([&](store::Db& db) { return tt::add_session_total(db, session_, "wescan", amount); });
    }

    // Gives the first column of the first row as text. The markers keep a missing row and an SQL
    // NULL apart from an empty text.
    std::string scalar(const char* sql) {
        auto value = store_->connection([&](store::Db& db) -> Result<std::string> {
            KV_TRY(auto st, db.prepare(sql));
            KV_TRY(bool row, st.step());
            if (!row) return std::string("<none>");
            return st.column_is_null(0) ? std::string("<null>") : st.column_text(0);
        });
        EXPECT_TRUE(value.ok()) << value.error().full_text();
        return value.ok() ? *value : "";
    }

    // Without a review reason amount_vnd must be set, since it is dereferenced below. With one,
    // the event carries neither valuation nor seconds. The source is fixed, so repeating
    // external_id is what makes a duplicate.
    Result<EventOutcome> record(const std::string& external_id, std::optional<std::string> amount_vnd,
                                std::int64_t seconds, std::optional<std::string> review = std::nullopt) {
        MoneyEvent event;
        event.source = "wescan";
        event.external_id = external_id;
        event.original_money = OriginalMoney{amount_vnd.value_or("1"), "VND"};
        event.raw = Json{{"platform", "frame"}};
        ValuationResult v{event, std::nullopt, review};
        if (!review) v.valuation = EventValuation{*amount_vnd, "exact", *amount_vnd, "VND", {}, {}, {}};
        std::optional<EventSeconds> s;
        if (!review) s = EventSeconds{seconds, 0, seconds, ""};
        return tt::record_valued_event(*store_, session_, v, s,
                                       EventRuleSnapshot{default_timer_rule(), default_reduction_rule()});
    }
};

TEST_F(LedgerTest, DeltaOnAStoppedOrPausedTimerClampsAtZero) {
    // 10 - 30 would be -20; the timer stops at 0 and the change still counts as one version.
    set_timer("paused", std::nullopt, 10);
    auto after = delta(-30);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->remaining_seconds, 0);
    EXPECT_EQ(after->version, 1);
    EXPECT_EQ(after->mode, "paused");
    // At the top of the 64-bit range one more second must be refused, not wrapped to a negative
    // count.
    set_timer("paused", std::nullopt, INT64_MAX);
    EXPECT_EQ(delta(1).error().message(), "timer seconds out of range");
}

TEST_F(LedgerTest, DeltaOnARunningTimerMovesTheDeadline) {
    using namespace std::chrono;
    const auto now = time::now_utc();
    // The deadline passed five minutes ago. Added to it, 60 seconds would still end four minutes
    // in the past; added to the present they give the full minute.
    set_timer("running", time::format_rfc3339_millis(now - minutes(5)), 0);
    auto after = delta(60);
    ASSERT_TRUE(after.ok());
    const auto from_passed = *time::parse_rfc3339_millis(*after->deadline) - now;
    EXPECT_GE(from_passed, seconds(60));
    EXPECT_LT(from_passed, seconds(65));  // counted from now, not from the old deadline

    const auto deadline = now + seconds(100);
    set_timer("running", time::format_rfc3339_millis(deadline), 0);
    after = delta(-30);
    ASSERT_TRUE(after.ok());
    // The exact comparison works only while now_utc() carries nothing finer than the milliseconds
    // the stored text keeps.
    EXPECT_EQ(*time::parse_rfc3339_millis(*after->deadline), deadline - seconds(30));
    EXPECT_EQ(after->mode, "running");

    // About 9.2e15 seconds fit a 64-bit count, but the date they lead to does not fit a deadline,
    // hence a different message from the paused case.
    EXPECT_EQ(delta(INT64_MAX / 1000).error().message(), "timer deadline out of range");
}

TEST_F(LedgerTest, SessionTotalsStayWholeAndNonNegative) {
    ASSERT_TRUE(add_total("150000").ok());
    // The steps build on each other: 150000 - 150001 would be -1 and 0.5 is not whole, so both
    // leave 150000; 2.5E3 adds 2500 to make 152500, and taking that off gives exactly 0, which is
    // allowed.
    const struct {
        const char* amount;
        bool ok;
        const char* total;
    } steps[] = {{"-150001", false, "150000"}, {"0.5", false, "150000"}, {"2.5E3", true, "152500"},
                 {"-152500", true, "0"},       {"abc", false, "0"}};
    for (const auto& s : steps) {
        auto st = add_total(s.amount);
        EXPECT_EQ(st.ok(), s.ok) << s.amount;
        // For text that is no number only the failure is checked, not its wording.
        if (!s.ok && std::string(s.amount) != "abc") {
            EXPECT_EQ(st.error().message(), "session total invalid");
        }
        EXPECT_EQ(scalar("SELECT total_vnd FROM session_source_totals"), s.total) << s.amount;
    }
}

TEST_F(LedgerTest, DuplicateDonationLeavesTimerUnchanged) {
    auto first = record("e1", "50000", 300);
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    EXPECT_EQ(first->outcome, OutcomeKind::processed);
    const auto version = timer().version;
    // A repeat is a successful call, not an error: it points to the first raw event, has no
    // donation id and adds nothing to timer, ledger or total.
    auto second = record("e1", "50000", 300);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->outcome, OutcomeKind::duplicate);
    EXPECT_EQ(second->raw_event_id, first->raw_event_id);
    EXPECT_FALSE(second->donation_id);
    EXPECT_EQ(timer().version, version);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM donations"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM timer_ledger"), "1");
    EXPECT_EQ(scalar("SELECT reason FROM timer_ledger"), "wescan:donation:50000VND");
    EXPECT_EQ(scalar("SELECT total_vnd FROM session_source_totals"), "50000");
}

TEST_F(LedgerTest, StoredDocumentsOfARecordedEvent) {
    ASSERT_TRUE(record("e1", "50000", 300).ok());
    EXPECT_EQ(scalar("SELECT payload FROM raw_events"), R"({"platform":"frame"})");
    const std::string normalized = scalar("SELECT normalized FROM raw_events");
    // The payload has its own column, so the normalized document must not carry it a second time.
    EXPECT_EQ(normalized.find("\"raw\""), std::string::npos);
    EXPECT_NE(normalized.find(R"("valuation":{"amountVnd":"50000")"), std::string::npos);
    EXPECT_EQ(scalar("SELECT status FROM raw_events"), "processed");
    EXPECT_TRUE(read_rule_snapshot(scalar("SELECT rule_snapshot FROM donations")).ok());
}

TEST_F(LedgerTest, ZeroSecondsStillWritesTheLedgerRowAndTotal) {
    auto outcome = record("e1", "5000", 0);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->added_seconds, 0);
    // Even a delta of 0 seconds counts as a change of the timer and raises the version.
    EXPECT_EQ(outcome->timer->version, 1);
    EXPECT_EQ(scalar("SELECT delta_seconds FROM timer_ledger"), "0");
    EXPECT_EQ(scalar("SELECT total_vnd FROM session_source_totals"), "5000");
}

TEST_F(LedgerTest, EventInReviewLeavesTheTimerAlone) {
    auto outcome = record("e1", std::nullopt, 0, "money_missing");
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->outcome, OutcomeKind::needs_review);
    EXPECT_EQ(outcome->reason, "money_missing");
    EXPECT_FALSE(outcome->timer);
    EXPECT_EQ(timer().version, 0);
    // An event without a valuation stores NULL, not 0, so an unknown amount stays distinct from a
    // zero one.
    EXPECT_EQ(scalar("SELECT amount_vnd FROM donations"), "<null>");
    EXPECT_EQ(scalar("SELECT added_seconds FROM donations"), "0");
    EXPECT_EQ(scalar("SELECT error FROM raw_events"), "money_missing");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM timer_ledger"), "0");
}

TEST_F(LedgerTest, FailedStepRollsBackEverything) {
    // One more second overflows this timer, so recording fails at the timer step. The empty tables
    // afterwards show that no part of the event survives on its own.
    set_timer("paused", std::nullopt, INT64_MAX);
    auto outcome = record("e1", "50000", 1);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "timer seconds out of range");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM raw_events"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_source_totals"), "0");
}

TEST_F(LedgerTest, StopAtShutdownPausesOnlyARunningTimer) {
    set_timer("paused", std::nullopt, 40);
    auto kept = tt::stop_timer(*store_, session_);
    ASSERT_TRUE(kept.ok());
    // Version 0 shows that a timer that was already paused is not written again.
    EXPECT_EQ(kept->version, 0);
    // A running timer whose deadline has passed has nothing left to keep, so it ends as stopped
    // with 0 seconds instead of paused.
    set_timer("running", time::format_rfc3339_millis(time::now_utc() - std::chrono::seconds(1)), 0);
    auto ran_out = tt::stop_timer(*store_, session_);
    ASSERT_TRUE(ran_out.ok());
    EXPECT_EQ(ran_out->mode, "stopped");
    EXPECT_EQ(ran_out->remaining_seconds, 0);
}

// While the timer is paused and never clamps at 0, the seconds of the event
// ledger rows plus the manual moves are exactly the timer's movement, and the
// totals are the sum of the accepted donations.
TEST_F(LedgerTest, LedgerAndTotalsMatchTimerAndDonationsOverRandomEvents) {
    // The fixed seed replays the same events on each run, so a failure can be repeated.
    std::mt19937_64 rng(20251215);
    // Large enough that the clamp is out of reach: 300 rounds of at most 500 seconds off take
    // 150,000, leaving at least 850,000.
    constexpr std::int64_t start = 1000000;
    set_timer("paused", std::nullopt, start);
    std::int64_t manual = 0;
    for (int i = 0; i < 300; ++i) {
        const int kind = static_cast<int>(rng() % 10);
        const std::string id = "e" + std::to_string(rng() % 200);  // some repeat: duplicates
        if (kind < 6) {
            const auto vnd = std::to_string(rng() % 500000);
            // Gives -500 to 1499. The cast comes before the subtraction because the generator's
            // values are unsigned and would wrap below zero.
            const auto secs = static_cast<std::int64_t>(rng() % 2000) - 500;  // reductions too
            ASSERT_TRUE(record(id, vnd, secs).ok());
        } else if (kind < 8) {
            ASSERT_TRUE(record(id, std::nullopt, 0, "money_missing").ok());
        } else {
            const auto secs = static_cast<std::int64_t>(rng() % 200) - 100;
            ASSERT_TRUE(delta(secs).ok());
            manual += secs;
        }
    }
    const std::int64_t ledger = std::stoll(scalar("SELECT COALESCE(SUM(delta_seconds),0) FROM timer_ledger"));
    // Duplicates and reviewed events must contribute nothing to either side, or the two would
    // drift apart.
    EXPECT_EQ(ledger + manual, timer().remaining_seconds - start);
    EXPECT_EQ(scalar("SELECT COALESCE(SUM(added_seconds),0) FROM donations WHERE status='accepted'"),
              std::to_string(ledger));
    // Each accepted donation has one ledger row, also when its seconds happen to be 0.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM donations WHERE status='accepted'"),
              scalar("SELECT COUNT(*) FROM timer_ledger"));
    // Amounts are stored as text, hence the casts; at most 300 amounts below 500,000 stay far
    // inside an integer.
    EXPECT_EQ(scalar("SELECT COALESCE(SUM(CAST(amount_vnd AS INTEGER)),0) FROM donations WHERE status='accepted'"),
              scalar("SELECT COALESCE(SUM(CAST(total_vnd AS INTEGER)),0) FROM session_source_totals"));
}

}  // namespace
}  // namespace korvanel::runtime
