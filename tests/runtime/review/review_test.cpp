/*
 * Drives the engine's approval, rule, membership and history functions inside the test process,
 * against a real SQLite file and without HTTP. Tests that need a store build an Install; its
 * record() values a money event from cached rates, turns it into seconds and stores it, and the
 * events:: functions then settle, replay, remove, export or import what lies there. Results are
 * checked in the returned value and by SQL, so that donation, ledger and total rows are seen to
 * move together. The chat reader and the Streamlabs mapper are registered for the whole process,
 * so the tests that set them also clear them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/json.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/event_history.h"
#include "engine_records/event_seconds.h"
#include "runtime/fx.h"
#include "runtime/membership_backfill.h"
#include "runtime/membership_valuation_flow.h"
#include "runtime/review.h"
#include "runtime/timer_rule_edits.h"
#include "runtime/migration_import.h"
#include "runtime/web_gift_valuation.h"
#include "runtime/valuation.h"
#include "runtime/zypage_enrichment.h"
#include "store/audit_history.h"
#include "store/dashboard_snapshot.h"
#include "store/feature_settings.h"
#include "store/history_import.h"
#include "store/membership_valuations.h"
#include "store/refusals.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::runtime {
namespace {

namespace tt = store::timer_transactions;

// One installation: a store in its own folder, a runtime over it whose rate
// services point at a closed loopback port, EUR configured at 27000.
struct Install {
    std::filesystem::path dir;
    std::shared_ptr<AppRuntime> rt;

    // The order matters: the session and the rate service both need the opened store. Checks here
    // are EXPECT because ASSERT can't be used in a constructor.
    Install() {
        std::random_device rd;
        // Two random numbers in the name keep installs apart, also when one test holds two of them
        // or several test processes run together.
        dir = std::filesystem::temp_directory_path() / ("korvanel-review-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        auto opened = store::open(dir / "korvanel.sqlite");
        EXPECT_TRUE(opened.ok());
        rt = std::make_shared<AppRuntime>(make_realtime_channel());
        rt->store = *opened;
        rt->session_id = *store::ensure_session(*rt->store, "Test");
        FxEndpoints closed{"https://127.0.0.1:1", "https://127.0.0.1:1", "https://127.0.0.1:1", "a", "b", "c"};
        // EUR has a configured rate, but it reaches the cache only through a refresh. A new EUR
        // donation therefore waits for approval, and a replay, which refreshes, can value it. GBP
        // has no rate at all.
        rt->fx = std::make_shared<FxService>(rt->store, std::map<std::string, std::string>{{"EUR", "27000"}}, 6, closed);
    }
    ~Install() {
        // The runtime goes first so that the store can close before its folder is deleted; some
        // platforms refuse to delete an open file. A failed deletion is ignored and leaves only a
        // temporary folder.
        rt.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Values from the cache only and records, as the connector road does.
    EventOutcome record(MoneyEvent event) {
        auto rules = rules_for_donation(*rt->store, rt->session_id, std::nullopt);
        EXPECT_TRUE(rules.ok());
        // The event is moved in and comes back inside the result, which is why the lines below
        // read valued.event and no longer event.
        ValuationResult valued = value_money_event(std::move(event), *rt->store, *rt->fx);
        // Stays empty when no value was found. The recording step then gets neither value nor
        // seconds and stores the donation as waiting.
        std::optional<EventSeconds> seconds;
        if (valued.valuation) {
            seconds = *calculate_event_seconds(valued.event, *valued.valuation, rules->timer_rule, rules->reduction_rule);
        }
        auto outcome = tt::record_valued_event(*rt->store, rt->session_id, valued, seconds, *rules);
        EXPECT_TRUE(outcome.ok()) << outcome.error().full_text();
        return *outcome;
    }
    std::string text(const std::string& sql, const std::string& arg) {
        auto out = rt->store->connection([&](store::Db& db) -> Result<std::string> {
            KV_TRY(auto st, db.prepare(sql));
            st.bind_text(1, arg);
            KV_TRY(bool row, st.step());
            return row ? st.column_text(0) : std::string("<none>");
        });
        return out.ok() ? *out : out.error().full_text();
    }
    // Reads the stored state afresh on each call, so it shows what was written and not what a
    // function returned.
    TimerState timer() {
        return *rt->store->connection([&](store::Db& db) { return tt::load_timer_state(db, rt->session_id); });
    }
};

// Source and external id together identify an event, so within one Install each donation needs an
// id of its own; the same id again is recorded as a duplicate. Source and donor can be overwritten
// afterwards, as zypage() does.
MoneyEvent donation(std::string id, std::string amount, std::string currency, std::optional<std::string> message = {}) {
    MoneyEvent e;
    e.source = "streamlabs";
    e.external_id = std::move(id);
    e.donor.name = "Lan";
    e.original_money = OriginalMoney{std::move(amount), std::move(currency)};
    e.message = std::move(message);
    e.occurred_at = time::now_utc_precise();
    e.raw = Json::object();
    return e;
}

// Follows one approval through the rows it touches: the ledger, the donation and the total of its
// source.
TEST(Review, ForeignDonationWithoutRateWaitsAndIsApprovedWithAnAdminLedgerRow) {
    Install in;
    auto waiting = in.record(donation("d1", "10", "EUR"));
    ASSERT_EQ(waiting.outcome, OutcomeKind::needs_review);
    const std::string id = *waiting.donation_id;

    // The second value is the reason. Left out, it becomes "admin approval" in the ledger.
    auto approved = events::approve_event(*in.rt, id, {"200000", std::nullopt});
    ASSERT_TRUE(approved.ok()) << approved.error().full_text();
    EXPECT_EQ(approved->added_seconds, 1200);
    EXPECT_EQ(approved->timer.remaining_seconds, 1200);
    // In SQL a null in a || chain makes the whole result null, so one match proves that each
    // joined column is filled.
    EXPECT_EQ(in.text("SELECT actor||'|'||reason||'|'||delta_seconds FROM timer_ledger WHERE event_id=?", id),
              "admin|admin approval|1200");
    // The amount in VND and its method are filled in by the approval, while the original amount
    // stays at 10 as it was sent.
    EXPECT_EQ(in.text("SELECT status||'|'||amount_vnd||'|'||valuation_method||'|'||original_amount FROM donations "
                      "WHERE id=?", id),
              "accepted|200000|estimated|10");
    // The waiting donation had no value to count; with the approval its 200,000 VND enter the
    // total of the source.
    EXPECT_EQ(in.text("SELECT total_vnd FROM session_source_totals WHERE source=?", "streamlabs"), "200000");

    // A second approval is refused even at the same price, so a repeated click can't add the time
    // twice.
    auto again = events::approve_event(*in.rt, id, {"200000", std::nullopt});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "donation is not awaiting review");
}

TEST(Review, ApprovalRefusals) {
    Install in;
    // One donation serves all the cases. The refused prices have to leave it waiting, or the
    // approval at the end would fail.
    const std::string id = *in.record(donation("d1", "10", "EUR")).donation_id;
    struct Case { const char* amount; const char* message; };
    // A fraction of a dong and a zero price are refused under the same code and sentence.
    for (const Case c : {Case{"12.5", "Giá VND không hợp lệ."}, Case{"0", "Giá VND không hợp lệ."}}) {
        auto r = events::approve_event(*in.rt, id, {c.amount, std::nullopt});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message) << c.amount;
        EXPECT_EQ(r.error().code(), "vnd_invalid") << c.amount;
    }
    auto unknown = events::approve_event(*in.rt, "nope", {"1000", std::nullopt});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code(), review_errors::not_found);
    // An amount in scientific notation is read by value, so "2e2" is stored as 200. The reason is
    // an empty string and not absent, and stays empty in the ledger instead of turning into the
    // default text.
    auto scientific = events::approve_event(*in.rt, id, {"2e2", std::string("")});
    ASSERT_TRUE(scientific.ok()) << scientific.error().full_text();
    EXPECT_EQ(in.text("SELECT amount_vnd FROM donations WHERE id=?", id), "200");
    EXPECT_EQ(in.text("SELECT reason FROM timer_ledger WHERE event_id=?", id), "");
}

TEST(Review, IgnoringTwiceIsRefusedAndReplayAfterARateProcessesOnce) {
    Install in;
    const std::string id = *in.record(donation("d1", "10", "EUR")).donation_id;
    // A reason of blanks counts as none. The refusal changes nothing, so the ignore below still
    // finds the donation waiting; that one is stored without its outer blanks.
    auto blank = events::ignore_event(*in.rt, id, "   ");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().code(), "reason_invalid");
    ASSERT_TRUE(events::ignore_event(*in.rt, id, "  spam  ").ok());
    EXPECT_EQ(in.text("SELECT review_reason FROM donations WHERE id=?", id), "spam");
    // Ignoring again is refused, although the reason is the same as the stored one.
    auto twice = events::ignore_event(*in.rt, id, "spam");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "donation is not awaiting review");
    EXPECT_EQ(twice.error().code(), "donation_not_in_review");
    // An ignored donation can't be approved directly. Replay is the way back from this state.
    EXPECT_FALSE(events::approve_event(*in.rt, id, {"1000", std::nullopt}).ok());

    // The configured EUR rate enters the cache through the replay's refresh.
    auto replayed = events::replay_event(*in.rt, id);
    // Here the rate comes from the installation's configuration and not from a row written by the
    // test.
    ASSERT_TRUE(replayed.ok()) << replayed.error().full_text();
    EXPECT_EQ(replayed->outcome, OutcomeKind::processed);
    EXPECT_EQ(replayed->added_seconds, 1620);  // 270000 VND
    // The count shows a single ledger row after ignore, failed approval and replay. Its reason
    // names source and type, and its actor is "system", where an approval by hand has "admin".
    EXPECT_EQ(in.text("SELECT count(*)||'|'||reason||'|'||actor FROM timer_ledger WHERE event_id=?", id),
              "1|replay:streamlabs:donation|system");
    auto again = events::replay_event(*in.rt, id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "only reviewed or ignored donations can be replayed");
    // The refused second replay left the timer alone: 1620 and not 3240.
    EXPECT_EQ(in.timer().remaining_seconds, 1620);
}

// GBP is missing from the configured rates and the rate services can't be reached, so the replay
// succeeds as a call but finds no value.
TEST(Review, ReplayWithoutARateGoesBackToReview) {
    Install in;
    const std::string id = *in.record(donation("d1", "10", "GBP")).donation_id;
    ASSERT_TRUE(events::ignore_event(*in.rt, id, "later").ok());
    auto replayed = events::replay_event(*in.rt, id);
    ASSERT_TRUE(replayed.ok()) << replayed.error().full_text();
    EXPECT_EQ(replayed->outcome, OutcomeKind::needs_review);
    // No time was added, so the outcome carries no timer at all.
    EXPECT_FALSE(replayed->timer.has_value());
    // The donation went from ignored back to waiting, so it can still be approved by hand.
    EXPECT_EQ(in.text("SELECT status FROM donations WHERE id=?", id), "needs_review");
}

// Clearing the history archives the waiting donation as well. Settling it afterwards would put old
// money on the new timer.
TEST(Review, ArchivedDonationCannotBeSettledIntoTheNewMarathon) {
    Install in;
    const std::string id = *in.record(donation("d1", "10", "EUR")).donation_id;
    ASSERT_TRUE(events::reset_event_history(*in.rt).ok());
    EXPECT_FALSE(events::approve_event(*in.rt, id, {"200000", std::nullopt}).ok());
    EXPECT_FALSE(events::replay_event(*in.rt, id).ok());
    // Version 0 means the stored timer was never written, neither by the clearing nor by the two
    // refused calls.
    EXPECT_EQ(in.timer().version, 0);
    EXPECT_EQ(in.text("SELECT count(*) FROM timer_ledger WHERE event_id=?", id), "0");
}

TEST(Rules, TimerRuleChecks) {
    Install in;
    struct Case { const char* vnd; std::int64_t bonus; const char* multiplier; const char* message; const char* code; };
    // Each under a code of its own, which the answer gives as its reason.
    const Case cases[] = {
        {"0", 0, "1", "Rule timer không hợp lệ.", "timer_rule_invalid"},
        {"", 0, "1", "Invalid decimal: empty", "decimal_invalid"},  // the decimal reader's own refusal
        {"10000", -1, "1", "Rule timer không hợp lệ.", "timer_rule_invalid"},
        {"10000", 0, "-1", "Rule timer không hợp lệ.", "timer_rule_invalid"},
    };
    for (const auto& c : cases) {
        // The four values are VND per unit, seconds per unit, multipliers by name and bonus
        // seconds by threshold. Each case spoils one of them and leaves the others valid.
        TimerRuleConfig rule{c.vnd, 60, {{"default", c.multiplier}}, {{"0", c.bonus}}};
        auto r = events::put_timer_rule(*in.rt, rule);
        ASSERT_FALSE(r.ok()) << c.vnd;
        EXPECT_EQ(r.error().code(), c.code);
        if (c.message != nullptr) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // Zero is the lowest accepted multiplier and bonus; only negative values are refused.
    TimerRuleConfig zeroes{"10000", 60, {{"default", "0"}}, {{"0", 0}}};
    EXPECT_TRUE(events::put_timer_rule(*in.rt, zeroes).ok());
}

TEST(Rules, ReductionRuleFollowsTheTimerRuleAndTakesTimeOff) {
    Install in;
    // One unit is now 5,000 VND for 30 seconds, so 50,000 VND give 10 units, or 300 seconds.
    ASSERT_TRUE(events::put_timer_rule(*in.rt, TimerRuleConfig{"5000", 30, {}, {}}).ok());
    ReductionRuleConfig body;  // the default: follows the timer rule, "[GIẢM]"
    body.pattern = "  [GIẢM]  ";
    auto stored = events::put_reduction_rule(*in.rt, body);
    ASSERT_TRUE(stored.ok());
    // The pattern is stored without its outer blanks. The price per unit is not the body's own but
    // comes from the timer rule set above.
    EXPECT_EQ(stored->pattern, "[GIẢM]");
    EXPECT_EQ(stored->vnd_per_unit, "5000");
    // Only the pattern changes, so the refusal can be due to nothing else in the body.
    body.pattern = "   ";
    auto blank = events::put_reduction_rule(*in.rt, body);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().message(), "Rule giảm giờ không hợp lệ.");
    EXPECT_EQ(blank.error().code(), "reduction_rule_invalid");

    auto added = in.record(donation("plus", "50000", "VND"));
    EXPECT_EQ(added.added_seconds, 300);
    // The message has "[giảm]" in small letters, so the pattern is matched without regard to case,
    // beyond ASCII too. Its 20,000 VND are 4 units, and their 120 seconds are taken off.
    auto reduced = in.record(donation("minus", "20000", "VND", std::string("bớt giờ [giảm] nhé")));
    EXPECT_EQ(reduced.added_seconds, -120);
    // 300 seconds added and 120 taken leave 180.
    EXPECT_EQ(in.timer().remaining_seconds, 180);
}

TEST(Rules, TimerAppearanceIsNormalisedAndChecked) {
    Install in;
    auto a = store::features::default_timer_appearance();
    // The colour is stored in small letters and the font name trimmed, so equal settings also
    // compare equal.
    a.color = "#ABCDEF";
    a.font_family = "  Inter ";
    auto stored = events::put_timer_appearance(*in.rt, a);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->color, "#abcdef");
    EXPECT_EQ(stored->font_family, "Inter");
    // The unary plus turns each lambda into a plain function pointer; without it the elements
    // would have different types and could not share one list. The values lie just past a limit
    // where there is one: 241 pixels, 65 and 101 characters, 7 pixels.
    for (auto change : {+[](store::features::TimerAppearance& x) { x.color = "#abc"; },
                        +[](store::features::TimerAppearance& x) { x.font_size_px = 241; },
                        +[](store::features::TimerAppearance& x) { x.overlay_title = std::string(65, 'x'); },
                        +[](store::features::TimerAppearance& x) { x.font_family = std::string(101, 'x'); },
                        +[](store::features::TimerAppearance& x) { x.overlay_title_font_family = "  "; },
                        +[](store::features::TimerAppearance& x) { x.font_family = "In\x01ter"; },
                        +[](store::features::TimerAppearance& x) { x.overlay_title_font_size_px = 7; },
                        +[](store::features::TimerAppearance& x) { x.overlay_title_color = "#12345g"; }}) {
        // Starts from the valid default each time, so that changes don't pile up and each refusal
        // has one cause.
        auto bad = store::features::default_timer_appearance();
        change(bad);
        auto refused = events::put_timer_appearance(*in.rt, bad);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code(), "timer_appearance_invalid");
        EXPECT_EQ(refused.error().message(), "Cấu hình giao diện timer không hợp lệ.");
    }
    // The bounds are inclusive, and a title may be empty.
    a = store::features::default_timer_appearance();
    // The accepted side of the same limits: 240 pixels, 8 pixels and 100 characters.
    a.font_size_px = 240;
    a.overlay_title_font_size_px = 8;
    a.overlay_title = "";
    a.font_family = std::string(100, 'x');
    EXPECT_TRUE(events::put_timer_appearance(*in.rt, a).ok());
    // The reset has to replace the values just stored, or the comparison with the default would
    // fail.
    auto reset = events::reset_timer_appearance(*in.rt);
    ASSERT_TRUE(reset.ok());
    EXPECT_EQ(*reset, store::features::default_timer_appearance());
}

TEST(Memberships, GiftDraftWaitsUntilItsLevelIsPricedThenMovesTheTimerOnce) {
    Install in;
    MoneyEvent gift;
    gift.source = "youtube";
    gift.external_id = "g1";
    gift.type = MoneyEventType::gift_membership;
    gift.quantity = 3;
    // Two blanks between the words are deliberate: the waiting reason keeps the name as sent,
    // while the lookup of prices works on a normalised form.
    gift.membership_level = "Gold  Member";
    gift.occurred_at = time::now_utc_precise();
    auto waiting = in.record(gift);
    ASSERT_EQ(waiting.outcome, OutcomeKind::needs_review);
    EXPECT_EQ(*waiting.reason, "membership_level_unconfigured:Gold  Member");

    // Pricing another level must not touch this gift: no event is approved, the answer's timer is
    // null and the version stays 0.
    auto other = events::upsert_membership_valuation(*in.rt, {"Silver", "10000", std::nullopt}, false);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->at("approved").at("eventCount"), 0);
    EXPECT_TRUE(other->at("approved").at("timer").is_null());
    EXPECT_EQ(in.timer().version, 0);

    // Case, outer blanks and the doubled inner blank all differ from the name in the event, and
    // the level still matches.
    auto priced = events::upsert_membership_valuation(*in.rt, {"  gold member ", "20000.00", std::nullopt}, false);
    ASSERT_TRUE(priced.ok()) << priced.error().full_text();
    const auto& approved = priced->at("approved");
    EXPECT_EQ(approved.at("eventCount"), 1);
    // Three memberships at 20,000 VND are 60,000 VND, which is 6 units of 60 seconds, or 360. The
    // total is in plain digits although the price was given as "20000.00".
    EXPECT_EQ(approved.at("totalAmountVnd"), "60000");
    EXPECT_EQ(approved.at("totalAddedSeconds"), 360);
    // The valuation in the answer repeats the price as it was typed, unlike the total.
    EXPECT_EQ(priced->at("valuation").at("amountVnd"), "20000.00");
    EXPECT_EQ(in.timer().version, 1);
    EXPECT_EQ(in.timer().remaining_seconds, 360);
    // The ledger reason names the platform and the level in its normalised form, "gold member",
    // and not as sent.
    EXPECT_EQ(in.text("SELECT actor||'|'||reason FROM timer_ledger WHERE event_id=?", *waiting.donation_id),
              "admin|membership-draft:youtube:gold member");
    // The price is already in force and nothing waits for it, so the repeat approves no event and
    // the timer keeps its 360 seconds.
    auto repeat = events::upsert_membership_valuation(*in.rt, {"gold member", "20000", std::nullopt}, false);
    ASSERT_TRUE(repeat.ok());
    EXPECT_EQ(repeat->at("approved").at("eventCount"), 0);
    EXPECT_EQ(in.timer().remaining_seconds, 360);
}

TEST(Memberships, ValueChecks) {
    struct Case { const char* level; const char* amount; std::optional<std::string> scope; bool ok; };
    // Without a scope a level name is required. With the web gift scope the name has to be empty,
    // and a scope of another name is refused. Amounts must be whole and above zero: "1000.00"
    // passes, "1000.5" and a leading blank do not.
    const Case cases[] = {{"Gold", "1000.00", std::nullopt, true},  {"Gold", "1000.5", std::nullopt, false},
                          {"Gold", "0", std::nullopt, false},       {"Gold", " 1000", std::nullopt, false},
                          {"", "1000", std::nullopt, false},        {"", "1000", std::string("youtube_web_gift"), true},
                          {"x", "1000", std::string("youtube_web_gift"), false},
                          {"", "1000", std::string("other"), false}};
    for (const auto& c : cases) {
        EXPECT_EQ(events::validate_membership_value({c.level, c.amount, c.scope}).ok(), c.ok) << c.level << c.amount;
    }
}

TEST(History, ExportImportIntoAFreshRootReproducesTheHistory) {
    Install from;
    // The first donation is settled and the second still waits, so the file carries both states to
    // the new installation.
    ASSERT_TRUE(from.record(donation("a1", "50000", "VND")).outcome == OutcomeKind::processed);
    const std::string waiting = *from.record(donation("a2", "10", "EUR")).donation_id;
    auto bundle = events::export_event_history(*from.rt);
    ASSERT_TRUE(bundle.ok()) << bundle.error().full_text();
    ASSERT_EQ(bundle->donations.size(), 2u);
    // Goes through the written text and not the bundle in memory, so writer and reader are part of
    // the round trip.
    auto read_back = read_history_bundle(to_text(*bundle));
    ASSERT_TRUE(read_back.ok());

    // The source has events of its own and refuses the file it has just exported.
    auto used = events::import_event_history(*from.rt, *read_back);
    ASSERT_FALSE(used.ok());
    EXPECT_EQ(used.error().message(), "Chỉ có thể import event history vào database mới chưa có event");

    Install to;
    auto imported = events::import_event_history(*to.rt, *read_back);
    ASSERT_TRUE(imported.ok()) << imported.error().full_text();
    EXPECT_EQ(imported->at("donations"), 2);
    EXPECT_EQ(imported->at("timerChanged"), false);
    // The timer was never written: the imported donation's 300 seconds stay part of the history.
    EXPECT_EQ(to.timer().version, 0);
    auto again = events::export_event_history(*to.rt);
    ASSERT_TRUE(again.ok());
    // exported_at and the timer snapshot differ between the two installations for good reason, so
    // a copy is emptied of both before the texts are compared.
    auto donations_text = [](const HistoryBundle& b) {
        HistoryBundle copy = b;
        copy.exported_at.clear();
        copy.timer = {};
        return to_text(copy);
    };
    EXPECT_EQ(donations_text(*again), donations_text(*bundle));
    // Totals are not part of the file; the import builds them from the accepted donations. The
    // waiting one has no VND amount and adds nothing.
    EXPECT_EQ(to.text("SELECT total_vnd FROM session_source_totals WHERE source=?", "streamlabs"), "50000");

    // The imported donation still waiting for review can be settled.
    auto approved = events::approve_event(*to.rt, waiting, {"200000", std::nullopt});
    // Waiting state and id survive the move, so the id from the first installation works in the
    // second.
    ASSERT_TRUE(approved.ok()) << approved.error().full_text();
    EXPECT_EQ(approved->added_seconds, 1200);
}

TEST(History, ImportRefusesUnknownTypesAndUnreadableRuleSnapshots) {
    Install from;
    from.record(donation("a1", "50000", "VND"));
    auto bundle = *events::export_event_history(*from.rt);
    // Each defect goes into a separate copy, leaving the original for the last check.
    auto typed = bundle;
    typed.donations[0].event_type = "tip";
    auto snapshot = bundle;
    // The snapshot is an object but not a readable rule: the price is a number and the remaining
    // members are absent.
    snapshot.donations[0].rule_snapshot = Json{{"vndPerUnit", 5}};
    const std::string id = bundle.donations[0].id;
    // Positions in the messages count from 1, and the id is repeated so that the donation can be
    // found in the file.
    const std::string content = "Nội dung donation trong file import không hợp lệ: donation thứ 1 (id " + id + ")";
    for (const auto& [b, field] : {std::pair{typed, "eventType"}, std::pair{snapshot, "ruleSnapshot"}}) {
        auto r = store::audit_history::validate_history_bundle(b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), content + ", trường " + field);
    }
    // The untouched bundle passes, which ties the two refusals to their changed fields.
    EXPECT_TRUE(store::audit_history::validate_history_bundle(bundle).ok());
}

TEST(History, RemovingAnItemRevertsExactlyItsEffect) {
    Install in;
    const auto kept = in.record(donation("a1", "50000", "VND"));
    const auto removed = in.record(donation("a2", "20000", "VND"));
    // 50,000 and 20,000 VND make 300 and 120 seconds.
    ASSERT_EQ(in.timer().remaining_seconds, 420);
    auto result = events::remove_history_item(*in.rt, "donation", *removed.donation_id);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    EXPECT_EQ(result->at("timerDeltaSeconds"), -120);
    EXPECT_EQ(in.timer().remaining_seconds, 300);
    // The source total loses the removed 20,000 VND as well, not just the timer its seconds.
    EXPECT_EQ(in.text("SELECT total_vnd FROM session_source_totals WHERE source=?", "streamlabs"), "50000");
    // A second removal is refused, so the same seconds can't be taken off twice.
    auto twice = events::remove_history_item(*in.rt, "donation", *removed.donation_id);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "event history không tồn tại hoặc đã bị xóa");
    // The kind is compared exactly: "Donation" with a capital is unknown, even with the id of a
    // donation that exists.
    auto kind = events::remove_history_item(*in.rt, "Donation", *kept.donation_id);
    ASSERT_FALSE(kind.ok());
    EXPECT_EQ(kind.error().message(), "loại event history không hợp lệ");
}

// Clearing hides the donations from the history but keeps their rows, and those rows still
// recognise an event that is sent again.
TEST(History, ClearingArchivesAndStillBlocksARepeat) {
    Install in;
    in.record(donation("a1", "50000", "VND"));
    auto first = events::reset_event_history(*in.rt);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->at("archived").at("donations"), 1);
    // The first call archived everything there was, so the second finds nothing to archive.
    EXPECT_EQ(events::reset_event_history(*in.rt)->at("archived").at("donations"), 0);
    EXPECT_EQ(in.record(donation("a1", "50000", "VND")).outcome, OutcomeKind::duplicate);
    // 300 and not 600: the repeat added no time, and clearing the history did not reset the timer
    // either.
    EXPECT_EQ(in.timer().remaining_seconds, 300);
}


TEST(Migration, OlderExportLandsPausedOnceAndOnlyOnAFreshInstall) {
    Install from;
    from.record(donation("a1", "50000", "VND"));
    auto bundle = *events::export_event_history(*from.rt);
    // The snapshot is set by hand to a running timer of 3600 seconds, a value that the one
    // donation of 300 seconds can't explain. It shows where the imported timer comes from.
    bundle.timer = {3600, "running"};

    Install to;
    // Unlike the ordinary import, this one takes over the timer of the file. No spinwheel data is
    // passed, hence a count of 0.
    auto result = events::import_v382_export(*to.rt, bundle, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    EXPECT_EQ(result->at("timerChanged"), true);
    EXPECT_EQ(result->at("spinwheels"), 0);
    // A running timer arrives paused, so no time is lost before the streamer starts it on the new
    // installation.
    EXPECT_EQ(to.timer().mode, "paused");
    EXPECT_EQ(to.timer().remaining_seconds, 3600);
    // The donation also gets a ledger row with its recorded 300 seconds, marked as migrated. It
    // documents them and does not add them to the 3600.
    EXPECT_EQ(to.text("SELECT delta_seconds||'|'||reason FROM timer_ledger WHERE event_id=?", bundle.donations[0].id),
              "300|migration v3.8.2");
    // The first import changed the timer, so the installation no longer counts as fresh and a
    // second import can't overwrite it.
    auto again = events::import_v382_export(*to.rt, bundle, std::nullopt);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "Import v3.8.2 chỉ dùng được trên bản mới chưa chỉnh timer hoặc spinwheel");
}

// A bundle as another installation exports it: one accepted donation of
// `amount` VND from "wescan" and one manual adjustment.
HistoryBundle bundle_with(std::string amount) {
    // This bundle is valid as it stands, provided the amount is; the refusal tests rely on that
    // and break it in one place or two.
    HistoryBundle b;
    b.exported_at = "2026-01-01T00:00:00.000Z";
    b.timer = {0, "stopped"};
    HistoryDonation d;
    d.id = "d1";
    d.raw_event_id = "r1";
    d.ledger_id = std::string("l1");
    d.source = "wescan";
    d.external_id = "donation:t1";
    d.event_type = "donation";
    d.quantity = 1;
    // The amount is copied here because it is moved away two lines below; swapping the two would
    // leave the original amount empty.
    d.original_amount = amount;
    d.original_currency = std::string("VND");
    d.amount_vnd = std::move(amount);
    d.valuation_method = std::string("exact");
    d.status = "accepted";
    // The seconds stay at 60 whatever the amount is. An import takes them as recorded and does not
    // work them out from the money.
    d.added_seconds = 60;
    d.occurred_at = d.created_at = "2026-01-01T00:00:00.000Z";
    b.donations.push_back(d);
    // The event's id shares one set with the donations' ledger ids, so it must not be "l1".
    HistoryTimerEvent e;
    e.id = "t1";
    e.operation = "adjust";
    e.requested_seconds = 30;
    e.delta_seconds = 30;
    e.reason = "timer adjust";
    e.actor = "admin";
    e.created_at = "2026-01-01T00:00:01.000Z";
    b.timer_events.push_back(e);
    return b;
}

// A donation of a history file as another installation wrote it, dated
// `when`; its status decides the rest.
HistoryDonation dated(std::string id, std::string when, std::string status) {
    // The id is copied into several fields and must not be moved from while later ones still need
    // it.
    HistoryDonation d;
    d.id = id;
    d.raw_event_id = "r-" + id;
    d.source = "streamlabs";
    d.external_id = "ext-" + id;
    d.event_type = "donation";
    d.quantity = 1;
    d.original_amount = std::string("10");
    d.original_currency = std::string("EUR");
    d.status = std::move(status);
    // An accepted donation carries a ledger id, VND and a method. Any other status must have no
    // ledger id and gets the reason it would have for a missing EUR rate.
    if (d.status == "accepted") {
        d.ledger_id = "l-" + id;
        d.original_currency = std::string("VND");
        d.amount_vnd = std::string("50000");
        d.valuation_method = std::string("exact");
    } else {
        d.review_reason = std::string("fx_unavailable:rate_missing:EUR");
    }
    d.occurred_at = std::move(when);
    // The same for each donation; a test that needs a definite export order sets it afterwards.
    d.created_at = "2026-01-01T00:00:00.000Z";
    return d;
}

// The stored event's time, read as the engine reads it back.
std::string stored_instant(Install& in, const std::string& raw_id) {
    // The wide parser takes four-digit years outside the usual range, and the shortest form drops
    // a zero fraction, so two spellings of one instant compare equal. A date that can't be read
    // comes back as text and shows in the failure.
    const std::string text = in.text("SELECT json_extract(normalized,'$.occurredAt') FROM raw_events WHERE id=?", raw_id);
    auto at = time::parse_rfc3339_wide(text);
    return at.ok() ? time::format_rfc3339_shortest(*at) : "unreadable: " + text;
}

// A history file may date its donations in any year a stored timestamp can
// lie in; the event the import stores keeps the date as the file wrote it,
// and settling the donation afterwards (approval, replay, a membership's
// price) leaves it so.
TEST(History, ImportedDatesOfEveryYearStayInTheStoredEventThroughItsReview) {
    HistoryBundle b;
    b.exported_at = "2026-01-01T00:00:00.000Z";
    b.timer = {0, "stopped"};
    // The ids carry the year. The 2300 date has an offset, so that keeping the text as written and
    // keeping the instant are two different checks.
    b.donations = {dated("d0001", "0001-01-01T00:00:00.000Z", "accepted"),
                   dated("d1600", "1600-02-29T12:00:00.500Z", "needs_review"),
                   dated("d2300", "2300-06-15T15:30:00.000250+07:00", "ignored"),
                   dated("d9999", "9999-12-31T23:59:59.999Z", "needs_review"),
                   dated("d0000", "0000-01-01T00:00:00.000Z", "needs_review")};
    // The index becomes the seconds digit, which gives the export the order of this list. It works
    // for up to ten donations.
    for (std::size_t i = 0; i < b.donations.size(); ++i) {
        b.donations[i].created_at = "2026-01-01T00:00:0" + std::to_string(i) + ".000Z";  // the export's order
    }
    // Refers to the fourth element in place; the vector must not grow while this reference is in
    // use. The EUR amount is removed because the value is to come from the level's price.
    HistoryDonation& member = b.donations[3];
    member.source = "youtube";
    member.event_type = "membership";
    member.membership_level = std::string("Gold");
    member.original_amount.reset();
    member.original_currency.reset();
    member.review_reason = std::string("membership_level_unconfigured:Gold");
    // Instants in UTC in their shortest form: 15:30 at +07:00 is 08:30Z, and .000 vanishes.
    const std::map<std::string, std::string> expected{{"d0001", "0001-01-01T00:00:00Z"},
                                                      {"d1600", "1600-02-29T12:00:00.500Z"},
                                                      {"d2300", "2300-06-15T08:30:00.000250Z"},
                                                      {"d9999", "9999-12-31T23:59:59.999Z"},
                                                      {"d0000", "0000-01-01T00:00:00Z"}};
    Install in;
    auto imported = events::import_event_history(*in.rt, b);
    ASSERT_TRUE(imported.ok()) << imported.error().full_text();
    for (const auto& d : b.donations) {
        // Right after the import the stored event holds the very text of the file, offset
        // included.
        EXPECT_EQ(in.text("SELECT json_extract(normalized,'$.occurredAt') FROM raw_events WHERE id=?", d.raw_event_id),
                  d.occurred_at)
            << d.id;
        EXPECT_EQ(stored_instant(in, d.raw_event_id), expected.at(d.id)) << d.id;
    }

    // Three ways to settle a donation, each of which reads the stored event and writes it back:
    // approval, replay and a level's price. d0001 and d0000 are left as they are for comparison.
    auto approved = events::approve_event(*in.rt, "d1600", {"200000", std::nullopt});
    ASSERT_TRUE(approved.ok()) << approved.error().full_text();
    auto replayed = events::replay_event(*in.rt, "d2300");
    ASSERT_TRUE(replayed.ok()) << replayed.error().full_text();
    EXPECT_EQ(replayed->outcome, OutcomeKind::processed);
    auto priced = events::upsert_membership_valuation(*in.rt, {"Gold", "20000", std::nullopt}, false);
    ASSERT_TRUE(priced.ok()) << priced.error().full_text();
    EXPECT_EQ(priced->at("approved").at("eventCount"), 1);
    EXPECT_EQ(in.text("SELECT status FROM donations WHERE id=?", "d9999"), "accepted");
    for (const auto& d : b.donations) {
        // The stored event may be spelled differently once it was written back, so only the
        // instant is compared here. The date in the donation row must still be the text from the
        // file.
        EXPECT_EQ(stored_instant(in, d.raw_event_id), expected.at(d.id)) << d.id << " after its review";
        EXPECT_EQ(in.text("SELECT occurred_at FROM donations WHERE id=?", d.id), d.occurred_at) << d.id;
    }
    auto bundle = events::export_event_history(*in.rt);
    ASSERT_TRUE(bundle.ok()) << bundle.error().full_text();
    ASSERT_EQ(bundle->donations.size(), b.donations.size());
    for (std::size_t i = 0; i < b.donations.size(); ++i) {
        // The index comparison works because the export follows created_at, which was set from the
        // same index.
        EXPECT_EQ(bundle->donations[i].occurred_at, b.donations[i].occurred_at) << b.donations[i].id;
    }
}

// One value ends up in three places: the donation row, the valuation inside the stored event and
// the total of the source. All three have to hold the same plain digits.
TEST(History, EveryAcceptedAmountFormIsStoredPlainAndTheStoreOpensAgain) {
    struct Case {
        const char* written;
        const char* stored;
    };
    // Exponents are worked out, a zero fraction and a plus sign dropped: "1.5E3" is stored as
    // 1500. Zero is allowed here, although an approval by hand refuses it.
    for (const auto& c : {Case{"1e5", "100000"}, Case{"1.5E3", "1500"}, Case{"150000.00", "150000"},
                          Case{"+7", "7"}, Case{"0", "0"}}) {
        // A new installation for each form, since a store that has events refuses another import.
        Install in;
        auto imported = events::import_event_history(*in.rt, bundle_with(c.written));
        ASSERT_TRUE(imported.ok()) << c.written << ": " << imported.error().full_text();
        EXPECT_EQ(in.text("SELECT amount_vnd FROM donations WHERE id=?", "d1"), c.stored) << c.written;
        EXPECT_EQ(in.text("SELECT json_extract(normalized,'$.valuation.amountVnd') FROM raw_events WHERE id=?", "r1"),
                  c.stored)
            << c.written;
        // A second open of the same file is what the next start does first.
        auto reopened = store::open(in.dir / "korvanel.sqlite");
        ASSERT_TRUE(reopened.ok()) << c.written << ": " << reopened.error().full_text();
        EXPECT_EQ(in.text("SELECT total_vnd FROM session_source_totals WHERE source=?", "wescan"), c.stored)
            << c.written;
    }
}

// An import refusal of one donation, as the streamer reads it: the sentence,
// then the donation's place in the file, its id when it can be shown, and the
// field.
std::string at(std::string_view sentence, int position, std::string_view field, std::string_view id = "d1") {
    // Builds the expected text piece by piece. An empty id leaves out the bracket, as the message
    // does for an id that can't be shown.
    std::string out(sentence);
    out += ": donation thứ " + std::to_string(position);
    if (!id.empty()) out += " (id " + std::string(id) + ")";
    return out + ", trường " + std::string(field);
}

// A second donation "d2" like the first, with these ids.
void add_second(HistoryBundle& b, std::string raw_event_id, std::string external_id) {
    // The copy gets ids of its own for the donation and the ledger, so the only clash left is the
    // one the caller asks for through the two arguments.
    auto copy = b.donations[0];
    copy.id = "d2";
    copy.raw_event_id = std::move(raw_event_id);
    copy.external_id = std::move(external_id);
    copy.ledger_id = std::string("l2");
    b.donations.push_back(copy);
}

// Where a case breaks two things at once, the expected text tells which check runs first. A
// streamer then sees the same message for the same file, so the order of the checks is part of the
// contract.
TEST(History, ImportRefusalsComeInTheirOrder) {
    using Change = void (*)(HistoryBundle&);
    struct Case {
        const char* name;
        Change change;
        std::string text;
    };
    constexpr std::string_view ids = "ID event trong file import không hợp lệ hoặc bị trùng";
    constexpr std::string_view content = "Nội dung donation trong file import không hợp lệ";
    const Case cases[] = {
        {"schema before time", [](HistoryBundle& b) { b.schema_version = 2; b.exported_at = "x"; },
         "history schemaVersion không được hỗ trợ"},
        {"exported at", [](HistoryBundle& b) { b.exported_at = "yesterday"; }, "exportedAt không hợp lệ"},
        {"timer mode", [](HistoryBundle& b) { b.timer.mode = "idle"; }, "timer snapshot trong file import không hợp lệ"},
        {"timer below zero", [](HistoryBundle& b) { b.timer.remaining_seconds = -1; },
         "timer snapshot trong file import không hợp lệ"},
        {"too many before any donation",
         [](HistoryBundle& b) {
             // The empty id would be refused too, but the size is checked first: 20,000 timer
             // events and one donation make 20,001.
             b.donations[0].id.clear();
             b.timer_events.resize(20'000, b.timer_events[0]);
         },
         "File import có quá nhiều event"},
        {"empty id", [](HistoryBundle& b) { b.donations[0].id.clear(); }, at(ids, 1, "id", "")},
        {"id too long to show", [](HistoryBundle& b) { b.donations[0].id = std::string(201, 'i'); }, at(ids, 1, "id", "")},
        {"id not shown with a control character",
         [](HistoryBundle& b) {
             // The id with a line break is accepted as an id, since the refusal names externalId;
             // it is only left out of the message.
             b.donations[0].id = "d\n1";
             b.donations[0].external_id.clear();
         },
         at(ids, 1, "externalId", "")},
        {"external id past its bound", [](HistoryBundle& b) { b.donations[0].external_id = std::string(501, 'e'); },
         at(ids, 1, "externalId")},
        {"raw event id repeated", [](HistoryBundle& b) { add_second(b, "r1", "donation:t2"); },
         at(ids, 2, "rawEventId", "d2")},
        {"repeated source and external id", [](HistoryBundle& b) { add_second(b, "r2", "donation:t1"); },
         at(ids, 2, "externalId", "d2")},
        {"status before times", [](HistoryBundle& b) { b.donations[0].status = "pending"; b.donations[0].occurred_at = "x"; },
         at(content, 1, "status")},
        {"quantity", [](HistoryBundle& b) { b.donations[0].quantity = 0; }, at(content, 1, "quantity")},
        {"donor name past its bound", [](HistoryBundle& b) { b.donations[0].donor_name = std::string(501, 'n'); },
         at(content, 1, "donorName")},
        {"message past its bound", [](HistoryBundle& b) { b.donations[0].message = std::string(10'001, 'm'); },
         at(content, 1, "message")},
        {"level past its bound", [](HistoryBundle& b) { b.donations[0].membership_level = std::string(501, 'l'); },
         at(content, 1, "membershipLevel")},
        {"review reason past its bound", [](HistoryBundle& b) { b.donations[0].review_reason = std::string(1'001, 'r'); },
         at(content, 1, "reviewReason")},
        {"occurred at", [](HistoryBundle& b) { b.donations[0].occurred_at = "x"; },
         at("occurredAt trong file import không hợp lệ", 1, "occurredAt")},
        {"created at", [](HistoryBundle& b) { b.donations[0].created_at = "x"; },
         at("createdAt trong file import không hợp lệ", 1, "createdAt")},
        {"ledger id in review",
         [](HistoryBundle& b) { b.donations[0].status = "needs_review"; },
         at("Event chưa được duyệt không được có ledgerId", 1, "ledgerId")},
        {"no amount before no ledger id",
         [](HistoryBundle& b) {
             // Amount and ledger id are both missing, and the amount is reported.
             b.donations[0].amount_vnd.reset();
             b.donations[0].ledger_id.reset();
         },
         at("accepted event thiếu amountVnd", 1, "amountVnd")},
        {"amount not a number", [](HistoryBundle& b) { b.donations[0].amount_vnd = "abc"; },
         at("Invalid decimal: unknown character", 1, "amountVnd")},
        {"amount with more digits than an amount holds",
         [](HistoryBundle& b) { b.donations[0].amount_vnd = std::string(29, '9'); },
         at("Số tiền có quá nhiều chữ số.", 1, "amountVnd")},
        {"a source's total past what a total holds",
         [](HistoryBundle& b) {
             // This amount has 29 digits like the refused one above, yet passes on its own. Two of
             // them from one source overflow the total, and the refusal names the second donation,
             // where that happens.
             b.donations[0].amount_vnd = "40000000000000000000000000000";
             add_second(b, "r2", "donation:t2");
         },
         at("Số tiền quá lớn, timer không tính được.", 2, "amountVnd", "d2")},
        {"amount with a fraction", [](HistoryBundle& b) { b.donations[0].amount_vnd = "150000.5"; },
         at("amountVnd trong file import không hợp lệ", 1, "amountVnd")},
        {"negative amount", [](HistoryBundle& b) { b.donations[0].amount_vnd = "-1"; },
         at("amountVnd trong file import không hợp lệ", 1, "amountVnd")},
        {"no ledger id", [](HistoryBundle& b) { b.donations[0].ledger_id.reset(); },
         at("accepted event thiếu ledgerId", 1, "ledgerId")},
        {"ledger id past its bound", [](HistoryBundle& b) { b.donations[0].ledger_id = std::string(201, 'l'); },
         at("ledgerId trong file import không hợp lệ hoặc bị trùng", 1, "ledgerId")},
        {"timer event on a donation's ledger id", [](HistoryBundle& b) { b.timer_events[0].id = "l1"; },
         "Timer event trong file import không hợp lệ"},
        {"negative reset",
         [](HistoryBundle& b) {
             // A reset sets the timer to the requested seconds, so they can't be negative.
             b.timer_events[0].operation = "reset";
             b.timer_events[0].requested_seconds = -5;
         },
         "Timer event trong file import không hợp lệ"},
        {"timer event time", [](HistoryBundle& b) { b.timer_events[0].created_at = "x"; },
         "createdAt của timer event không hợp lệ"},
    };
    for (const auto& c : cases) {
        // A fresh valid bundle for each case keeps one change from leaking into the next.
        HistoryBundle b = bundle_with("50000");
        c.change(b);
        auto r = store::audit_history::validate_history_bundle(b);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
        // Its code is the refusal's own, which the page's words are found by,
        // and a donation's place and field go beside the sentence.
        const std::string& code = r.error().code();
        const auto& listed = store::refusals::kHistory;
        // Looks the code up in the published list of history refusals, to show that the message
        // comes from there.
        const auto refusal = std::find_if(std::begin(listed), std::end(listed), [&](auto& x) { return x.code == code; });
        // The decimal reader and the amount limits bring their own codes, which are not in the
        // history list, so these cases skip the lookup.
        if (code != "decimal_invalid" && !is_amount_refusal(r.error())) {
            ASSERT_NE(refusal, std::end(listed)) << c.name << ": " << code;
            // Only the start is compared, because place and field are appended to the listed
            // sentence.
            EXPECT_TRUE(c.text.starts_with(refusal->sentence)) << c.name;
        }
        std::string field;
        for (const auto& detail : r.error().details()) {
            if (detail.name == "field") field = std::get<std::string>(detail.value);
        }
        constexpr std::string_view kFieldAt = ", trường ";
        // Takes the field name from the end of the expected text. A text without one, such as a
        // timer event's, must come with no field detail at all.
        const auto named = c.text.rfind(kFieldAt);
        EXPECT_EQ(field, named == std::string::npos ? "" : c.text.substr(named + kFieldAt.size())) << c.name;
    }
    auto adjust = bundle_with("50000");
    // The same -5 that is refused for a reset is valid for an adjust.
    adjust.timer_events[0].requested_seconds = -5;
    EXPECT_TRUE(store::audit_history::validate_history_bundle(adjust).ok()) << "an adjust may ask for less time";

    // What the engine itself records passes: the streamer's reason as sent,
    // and seconds and counts anywhere in their 64-bit range.
    const struct {
        const char* name;
        Change change;
    } written[] = {
        {"empty reason", [](HistoryBundle& b) { b.timer_events[0].reason.clear(); }},
        {"seconds past 10^15",
         [](HistoryBundle& b) {
             // Extreme values on purpose: a check that negates or adds these numbers in 64 bits
             // would overflow.
             b.timer.remaining_seconds = INT64_MAX;
             b.donations[0].added_seconds = INT64_MIN;
             b.timer_events[0].delta_seconds = INT64_MIN;
             b.timer_events[0].requested_seconds = INT64_MIN;
             b.timer_events[0].before_seconds = INT64_MAX;
             b.timer_events[0].after_seconds = INT64_MAX;
         }},
        {"a platform's gift count", [](HistoryBundle& b) { b.donations[0].quantity = 5'000'000; }},
    };
    for (const auto& c : written) {
        HistoryBundle b = bundle_with("50000");
        c.change(b);
        auto r = store::audit_history::validate_history_bundle(b);
        EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message());
    }
}

// The delta is the opposite of what the action really did. A reset from 500 to 100 took 400 and
// gives 400 back; an adjust of -120 on 90 seconds took 90 and gives back 90.
TEST(History, RemovingATimerActionGivesBackWhatItTook) {
    struct Case {
        const char* name;
        std::int64_t set;     // reset to this first
        bool running;         // then started
        const char* action;   // the action removed afterwards
        std::int64_t seconds;
        std::int64_t delta;   // the removal's timerDeltaSeconds
        std::int64_t after;   // remaining after the removal
    };
    const Case cases[] = {
        {"reset", 500, false, "reset", 100, 400, 500},
        {"unclamped adjust", 500, false, "adjust", 300, -300, 500},
        {"adjust clamped at zero", 90, false, "adjust", -120, 90, 90},
        {"adjust clamped on a running timer", 90, true, "adjust", -120, 90, 90},
    };
    for (const auto& c : cases) {
        Install in;
        auto& store = *in.rt->store;
        ASSERT_TRUE(tt::apply_timer_action(store, in.rt->session_id, "reset", c.set, std::nullopt).ok()) << c.name;
        // Starting leaves the 90 seconds in place but lets them run, so the adjust is clamped
        // against a deadline and not a stored number.
        if (c.running) {
            ASSERT_TRUE(tt::apply_timer_action(store, in.rt->session_id, "start", std::nullopt, std::nullopt).ok());
        }
        ASSERT_TRUE(tt::apply_timer_action(store, in.rt->session_id, c.action, c.seconds, std::nullopt).ok()) << c.name;
        // The highest rowid is the latest action, so this finds the one under test and not the
        // reset or start before it.
        const std::string id = in.text("SELECT ledger_id FROM timer_manual_events WHERE session_id=? ORDER BY rowid DESC "
                                       "LIMIT 1", in.rt->session_id);
        auto removed = events::remove_history_item(*in.rt, "timer", id);
        ASSERT_TRUE(removed.ok()) << c.name << ": " << removed.error().full_text();
        EXPECT_EQ(removed->at("timerDeltaSeconds"), c.delta) << c.name;
        // A running timer keeps counting down while the test works, so up to two seconds may be
        // missing; a paused one must match exactly. It may not exceed the expected value in either
        // case.
        const auto left = removed->at("timer").at("computedRemainingSeconds").get<std::int64_t>();
        EXPECT_LE(left, c.after) << c.name;
        EXPECT_GE(left, c.after - (c.running ? 2 : 0)) << c.name;
    }
}

// The web chat reader's part in recognising a gift purchase, registered as
// the reader registers itself: a renderer under its kind, mapped back to the
// event it was made from.
constexpr std::string_view kGiftKind = "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer";

// Returns the kind together with the inner object. Anything that is not an object, or lacks the
// key, is no gift purchase and gives nothing.
std::optional<std::pair<std::string, Json>> find_gift_renderer(const Json& raw) {
    if (!raw.is_object() || !raw.contains(kGiftKind)) return std::nullopt;
    return std::pair<std::string, Json>(std::string(kGiftKind), raw.at(kGiftKind));
}

// Takes the object still wrapped under its kind. A missing member makes at() throw, so the payload
// has to be complete, as gift_purchase() writes it.
std::optional<MoneyEvent> map_gift_renderer(const Json& wrapped) {
    const Json& r = wrapped.at(kGiftKind);
    MoneyEvent e;
    e.source = "youtube";
    e.type = MoneyEventType::gift_membership;
    e.external_id = r.at("id").get<std::string>();
    e.quantity = r.at("quantity").get<std::int64_t>();
    e.donor.id = r.at("donor").get<std::string>();
    e.occurred_at = *time::parse_rfc3339(r.at("at").get<std::string>());
    return e;
}

// Event and payload are filled from the same values, so mapping the payload gives this event
// again. A purchase where the two disagree would not be counted as a gift.
MoneyEvent gift_purchase(std::string id, std::int64_t quantity) {
    MoneyEvent e;
    e.source = "youtube";
    e.type = MoneyEventType::gift_membership;
    e.external_id = id;
    e.quantity = quantity;
    e.donor.id = "viewer-1";
    // The same instant as the payload's "at" below; change both together.
    e.occurred_at = *time::parse_rfc3339("2026-01-01T00:00:00.250Z");
    e.raw = Json{{std::string(kGiftKind), {{"id", id}, {"quantity", quantity}, {"donor", "viewer-1"},
                                           {"at", "2026-01-01T00:00:00.250Z"}}}};
    return e;
}

// Dashboard and approval each pick the waiting gift purchases on their own. The test holds them
// together: the number shown must be the number approved.
TEST(Memberships, TheDashboardCountsTheGiftsThatApprovalApproves) {
    // Has to come before the snapshot and the approval, since without a reader a payload can't be
    // recognised as a gift purchase.
    set_web_chat_reader(WebChatReader{&find_gift_renderer, &map_gift_renderer});
    Install in;
    const auto five = in.record(gift_purchase("gift-5", 5));
    ASSERT_EQ(five.outcome, OutcomeKind::needs_review);
    // These purchases carry no level, which sets them apart from the levelled gift further down.
    ASSERT_EQ(*five.reason, "membership_level_missing");
    in.record(gift_purchase("gift-1", 1));
    // Gift rows in review that approval leaves alone: a stored quantity that
    // no longer matches its event, a payload that is no gift purchase, an
    // archived purchase.
    const auto changed = in.record(gift_purchase("gift-changed", 2));
    MoneyEvent plain = gift_purchase("gift-plain", 4);
    // The event still says gift membership, but its payload has no renderer under the known kind.
    plain.raw = Json{{"id", "gift-plain"}};
    in.record(plain);
    const auto archived = in.record(gift_purchase("gift-archived", 3));
    // Written by SQL directly: the quantity in the row now disagrees with the stored event, and
    // the other row gets an archive date without the rest of the history being cleared.
    auto edited = in.rt->store->with_connection([&](store::Db& db) -> Status {
        KV_TRY(auto q, db.prepare("UPDATE donations SET quantity=7 WHERE id=?"));
        KV_TRY_STATUS(q.bind_text(1, *changed.donation_id).run());
        KV_TRY(auto a, db.prepare("UPDATE donations SET archived_at='2026-01-01T00:00:00.000Z' WHERE id=?"));
        return a.bind_text(1, *archived.donation_id).run();
    });
    ASSERT_TRUE(edited.ok());
    // A levelled gift waiting for its level's price is a membership draft.
    MoneyEvent levelled = gift_purchase("gift-gold", 2);
    // With a level the gift belongs to the drafts of that level and is priced there, so it must
    // not count here either.
    levelled.membership_level = "Gold";
    ASSERT_EQ(*in.record(levelled).reason, "membership_level_unconfigured:Gold");

    // The snapshot must be taken before the approval, after which nothing would be waiting.
    auto shown = store::dashboard_snapshot(*in.rt->store, store::DashboardInput{in.rt->session_id});
    ASSERT_TRUE(shown.ok()) << shown.error().full_text();
    const Json summary = (*shown)["youtubeWebGift"];
    auto approved = events::approve_web_gift_drafts(*in.rt, "20_000");
    ASSERT_TRUE(approved.ok()) << approved.error().full_text();
    EXPECT_EQ(summary["pendingEventCount"], approved->at("eventCount"));
    EXPECT_EQ(summary["pendingQuantity"], approved->at("totalQuantity"));
    // Only gift-5 and gift-1 remain: 2 events with 6 memberships, and 6 times 20,000 VND are
    // 120,000.
    EXPECT_EQ(approved->at("eventCount"), 2);
    EXPECT_EQ(approved->at("totalQuantity"), 6);
    EXPECT_EQ(approved->at("totalAmountVnd"), "120000");
    // The price is stored under its own platform and without the grouping mark it was typed with.
    EXPECT_EQ(in.text("SELECT amount_vnd FROM membership_valuations WHERE platform=?", "youtube_web_gift"), "20000");

    // Two waiting purchases (without a price again) whose quantities add up past 64 bits.
    ASSERT_TRUE(in.rt->store->with_connection([](store::Db& db) { return db.exec("DELETE FROM membership_valuations"); }).ok());
    for (const char* id : {"huge-1", "huge-2"}) {
        const auto huge = in.record(gift_purchase(id, 1));
        auto grown = in.rt->store->with_connection([&](store::Db& db) -> Status {
            // The number is 2 to the power of 62, which fits in 64 bits; two of them make 2 to the
            // power of 63, one more than the largest signed value.
            KV_TRY(auto d, db.prepare("UPDATE donations SET quantity=4611686018427387904 WHERE id=?"));
            KV_TRY_STATUS(d.bind_text(1, *huge.donation_id).run());
            // The stored event and its payload get the same quantity as the row. Otherwise the
            // purchase would be left out as a mismatch, like gift-changed, and nothing would
            // overflow.
            KV_TRY(auto r, db.prepare("UPDATE raw_events SET normalized=json_set(normalized,'$.quantity',"
                                      "4611686018427387904),payload=json_set(payload,'$.\"" +
                                      std::string(kGiftKind) + "\".quantity',4611686018427387904) WHERE id=?"));
            return r.bind_text(1, huge.raw_event_id).run();
        });
        ASSERT_TRUE(grown.ok()) << grown.error().full_text();
    }
    auto overflowing = store::dashboard_snapshot(*in.rt->store, store::DashboardInput{in.rt->session_id});
    // The snapshot fails as a whole instead of showing a wrapped, negative number of gifts.
    ASSERT_FALSE(overflowing.ok());
    EXPECT_EQ(overflowing.error().message(), "gift quantity overflow");
    set_web_chat_reader(WebChatReader{});
}

TEST(Memberships, PriceChecksAndRevaluationReadGroupedDigitsAlike) {
    struct Case {
        const char* amount;
        bool ok;
    };
    // A single underscore between two digits is allowed wherever it stands, so "5_0_000" passes;
    // one at the start, at the end or doubled is refused. Scientific notation is refused too,
    // although an approval accepts it.
    for (const auto& c : {Case{"50_000", true}, Case{"5_0_000", true}, Case{"_5000", false}, Case{"5000_", false},
                          Case{"5__000", false}, Case{"5_000.00", true}, Case{"5e4", false}}) {
        EXPECT_EQ(events::validate_membership_value({"Gold", c.amount, std::nullopt}).ok(), c.ok) << c.amount;
        // Level prices and web gift prices go through two different checks, which have to agree on
        // each form.
        EXPECT_EQ(store::youtube_web_gifts::validate_gift_price(c.amount).ok(), c.ok) << c.amount;
    }
    Install in;
    MoneyEvent member;
    member.source = "youtube";
    member.external_id = "m1";
    member.type = MoneyEventType::membership;
    member.membership_level = "Gold";
    member.occurred_at = time::now_utc_precise();
    in.record(member);
    auto priced = events::upsert_membership_valuation(*in.rt, {"Gold", "50_000", std::nullopt}, false);
    ASSERT_TRUE(priced.ok()) << priced.error().full_text();
    EXPECT_EQ(priced->at("approved").at("eventCount"), 1);
    // The value computed for the approval and the one in the store are both without the
    // underscore, so later arithmetic reads the same number.
    EXPECT_EQ(priced->at("approved").at("unitAmountVnd"), "50000");
    EXPECT_EQ(in.text("SELECT amount_vnd FROM membership_valuations WHERE level_key=?", "gold"), "50000");
}

// Builds on donation() and replaces source, type and donor name. These, with amount and currency,
// are what the cases vary.
MoneyEvent zypage(std::string id, MoneyEventType type, std::string amount, std::string currency, std::string name) {
    MoneyEvent e = donation(std::move(id), std::move(amount), std::move(currency));
    e.source = "zypage";
    e.type = type;
    e.donor.name = std::move(name);
    return e;
}

TEST(Enrichment, MusicEntryJoinsItsDonationOnce) {
    Install in;
    const auto recorded = in.record(zypage("don-1", MoneyEventType::donation, "50000", "VND", "Minh  Anh"));
    // Differs from the donation in fraction, currency case, name case and the blank in the name.
    // It must still be recognised as the same payment.
    const auto entry = zypage("music-1", MoneyEventType::donate_music, "50000.00", "vnd", "minh anh");
    auto linked = tt::link_zypage_music(*in.rt->store, in.rt->session_id, entry);
    ASSERT_TRUE(linked.ok()) << linked.error().full_text();
    EXPECT_EQ(linked->kind, tt::ZypageLinkResult::Kind::linked);
    EXPECT_EQ(linked->donation_id, *recorded.donation_id);
    // Joining changes the type of the existing donation, in its row and in the stored event below,
    // and creates no second donation.
    EXPECT_EQ(in.text("SELECT event_type FROM donations WHERE id=?", *recorded.donation_id), "donate_music");
    EXPECT_EQ(in.text("SELECT json_extract(normalized,'$.type') FROM raw_events WHERE id=?", recorded.raw_event_id),
              "donate_music");
    // The same entry sent again is recognised by its own id and changes nothing.
    EXPECT_EQ(tt::link_zypage_music(*in.rt->store, in.rt->session_id, entry)->kind,
              tt::ZypageLinkResult::Kind::already_handled);
    // A new entry with equal money and name finds no partner, as the only fitting donation has
    // been joined already.
    auto second = zypage("music-2", MoneyEventType::donate_music, "50000", "VND", "minh anh");
    EXPECT_EQ(tt::link_zypage_music(*in.rt->store, in.rt->session_id, second)->kind,
              tt::ZypageLinkResult::Kind::no_single_match);
    // Amounts are compared by value, also when one side is in scientific notation.
    const auto other = in.record(zypage("don-2", MoneyEventType::donation, "70000", "VND", "Lan"));
    // "7E4" and "70000" are equal as numbers, though a comparison of texts would miss the pair.
    auto scientific = zypage("music-3", MoneyEventType::donate_music, "7E4", "VND", "lan");
    auto joined = tt::link_zypage_music(*in.rt->store, in.rt->session_id, scientific);
    ASSERT_TRUE(joined.ok()) << joined.error().full_text();
    EXPECT_EQ(joined->kind, tt::ZypageLinkResult::Kind::linked);
    EXPECT_EQ(joined->donation_id, *other.donation_id);
    // 300 seconds for 50,000 VND and 420 for 70,000. None of the four music entries added time.
    EXPECT_EQ(in.timer().remaining_seconds, 720);
}

// Stands in for the connector's mapping and names the level "Gold" for any payload. The id is
// passed on so that the result can be tied to the waiting draft.
std::optional<MoneyEvent> gold_mapper(const Json& payload) {
    MoneyEvent e;
    e.source = "youtube";
    e.external_id = payload.value("id", "");
    e.type = MoneyEventType::membership;
    e.membership_level = "Gold";
    return e;
}

// A draft may carry a bare number as its level. The backfill needs a mapper and a logged payload,
// and the test adds them one after the other to show that neither is enough alone.
TEST(Backfill, NumberedStreamlabsDraftTakesTheMappedLevelName) {
    Install in;
    MoneyEvent member;
    member.source = "youtube";
    member.external_id = "sl-1";
    member.type = MoneyEventType::membership;
    member.membership_level = "1";
    member.occurred_at = time::now_utc_precise();
    // The payload repeats the external id, which is what the mapper returns.
    member.raw = Json{{"id", "sl-1"}, {"message", Json::array({Json{{"tier", 1}}})}};
    const auto waiting = in.record(member);
    ASSERT_EQ(waiting.outcome, OutcomeKind::needs_review);
    auto& store = *in.rt->store;
    EXPECT_EQ(*store::streamlabs_membership::backfill_membership_levels(store, in.rt->session_id), 0)
        << "no mapper registered yet";
    store::streamlabs_membership::set_streamlabs_mapper(&gold_mapper);
    EXPECT_EQ(*store::streamlabs_membership::backfill_membership_levels(store, in.rt->session_id), 0)
        << "no normalised Streamlabs raw log yet";
    // The log row shares the external id "sl-1" with the draft and is marked as normalised by the
    // last argument.
    ASSERT_TRUE(store::insert_connector_raw_log(store, in.rt->session_id, "streamlabs", "socket", std::nullopt,
                                                std::string("sl-1"), member.raw, true).ok());
    EXPECT_EQ(*store::streamlabs_membership::backfill_membership_levels(store, in.rt->session_id), 1);
    // The waiting reason changes along with the level; a reason still naming "1" would not fit the
    // level that now has to be priced.
    EXPECT_EQ(in.text("SELECT membership_level||'|'||review_reason FROM donations WHERE id=?", *waiting.donation_id),
              "Gold|membership_level_unconfigured:Gold");
    // Running it again changes nothing, as the draft no longer has a numbered level.
    EXPECT_EQ(*store::streamlabs_membership::backfill_membership_levels(store, in.rt->session_id), 0);
    store::streamlabs_membership::set_streamlabs_mapper(nullptr);
}

}  // namespace
}  // namespace korvanel::runtime
