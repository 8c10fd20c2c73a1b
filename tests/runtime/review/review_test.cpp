#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/json.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/event_history.h"
#include "runtime/event_seconds.h"
#include "runtime/fx.h"
#include "runtime/membership_backfill.h"
#include "runtime/membership_valuation_flow.h"
#include "runtime/review.h"
#include "runtime/rules_routes_logic.h"
#include "runtime/v382_import.h"
#include "runtime/valuation.h"
#include "runtime/zypage_enrichment.h"
#include "store/audit_history.h"
#include "store/feature_settings.h"
#include "store/history_import.h"
#include "store/store.h"
#include "store/timer_transactions.h"

namespace korvanel::runtime {
namespace {

namespace tt = store::timer_transactions;

// One installation: a store in its own folder, a runtime over it whose rate
// services point at a closed loopback port, EUR configured at 27000.
struct Install {
    std::filesystem::path dir;
    std::shared_ptr<AppRuntime> rt;

    Install() {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("korvanel-review-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        auto opened = store::open(dir / "korvanel.sqlite");
        EXPECT_TRUE(opened.ok());
        rt = std::make_shared<AppRuntime>(make_realtime_channel());
        rt->store = *opened;
        rt->session_id = *store::ensure_session(*rt->store, "Test");
        FxEndpoints closed{"https://127.0.0.1:1", "https://127.0.0.1:1", "https://127.0.0.1:1", "a", "b", "c"};
        rt->fx = std::make_shared<FxService>(rt->store, std::map<std::string, std::string>{{"EUR", "27000"}}, 6, closed);
    }
    ~Install() {
        rt.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Values from the cache only and records, as the connector road does.
    EventOutcome record(MoneyEvent event) {
        auto rules = rules_for_donation(*rt->store, rt->session_id, std::nullopt);
        EXPECT_TRUE(rules.ok());
        ValuationResult valued = value_money_event(std::move(event), *rt->store, *rt->fx);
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
    TimerState timer() {
        return *rt->store->connection([&](store::Db& db) { return tt::load_timer_state(db, rt->session_id); });
    }
};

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

TEST(Review, ForeignDonationWithoutRateWaitsAndIsApprovedWithAnAdminLedgerRow) {
    Install in;
    auto waiting = in.record(donation("d1", "10", "EUR"));
    ASSERT_EQ(waiting.outcome, OutcomeKind::needs_review);
    const std::string id = *waiting.donation_id;

    auto approved = events::approve_event(*in.rt, id, {"200000", std::nullopt});
    ASSERT_TRUE(approved.ok()) << approved.error().full_text();
    EXPECT_EQ(approved->added_seconds, 1200);
    EXPECT_EQ(approved->timer.remaining_seconds, 1200);
    EXPECT_EQ(in.text("SELECT actor||'|'||reason||'|'||delta_seconds FROM timer_ledger WHERE event_id=?", id),
              "admin|admin approval|1200");
    EXPECT_EQ(in.text("SELECT status||'|'||amount_vnd||'|'||valuation_method||'|'||original_amount FROM donations "
                      "WHERE id=?", id),
              "accepted|200000|estimated|10");
    EXPECT_EQ(in.text("SELECT total_vnd FROM session_source_totals WHERE source=?", "streamlabs"), "200000");

    auto again = events::approve_event(*in.rt, id, {"200000", std::nullopt});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "donation is not awaiting review");
}

TEST(Review, ApprovalRefusals) {
    Install in;
    const std::string id = *in.record(donation("d1", "10", "EUR")).donation_id;
    struct Case { const char* amount; const char* message; };
    for (const Case c : {Case{"12.5", "Giá VND không hợp lệ."}, Case{"0", "Giá VND không hợp lệ."}}) {
        auto r = events::approve_event(*in.rt, id, {c.amount, std::nullopt});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message) << c.amount;
    }
    auto unknown = events::approve_event(*in.rt, "nope", {"1000", std::nullopt});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code(), review_errors::not_found);
    auto scientific = events::approve_event(*in.rt, id, {"2e2", std::string("")});
    ASSERT_TRUE(scientific.ok()) << scientific.error().full_text();
    EXPECT_EQ(in.text("SELECT amount_vnd FROM donations WHERE id=?", id), "200");
    EXPECT_EQ(in.text("SELECT reason FROM timer_ledger WHERE event_id=?", id), "");
}

TEST(Review, IgnoringTwiceIsRefusedAndReplayAfterARateProcessesOnce) {
    Install in;
    const std::string id = *in.record(donation("d1", "10", "EUR")).donation_id;
    EXPECT_FALSE(events::ignore_event(*in.rt, id, "   ").ok());
    ASSERT_TRUE(events::ignore_event(*in.rt, id, "  spam  ").ok());
    EXPECT_EQ(in.text("SELECT review_reason FROM donations WHERE id=?", id), "spam");
    auto twice = events::ignore_event(*in.rt, id, "spam");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "donation is not awaiting review");
    EXPECT_FALSE(events::approve_event(*in.rt, id, {"1000", std::nullopt}).ok());

    // The configured EUR rate enters the cache through the replay's refresh.
    auto replayed = events::replay_event(*in.rt, id);
    ASSERT_TRUE(replayed.ok()) << replayed.error().full_text();
    EXPECT_EQ(replayed->outcome, OutcomeKind::processed);
    EXPECT_EQ(replayed->added_seconds, 1620);  // 270000 VND
    EXPECT_EQ(in.text("SELECT count(*)||'|'||reason||'|'||actor FROM timer_ledger WHERE event_id=?", id),
              "1|replay:streamlabs:donation|system");
    auto again = events::replay_event(*in.rt, id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "only reviewed or ignored donations can be replayed");
    EXPECT_EQ(in.timer().remaining_seconds, 1620);
}

TEST(Review, ReplayWithoutARateGoesBackToReview) {
    Install in;
    const std::string id = *in.record(donation("d1", "10", "GBP")).donation_id;
    ASSERT_TRUE(events::ignore_event(*in.rt, id, "later").ok());
    auto replayed = events::replay_event(*in.rt, id);
    ASSERT_TRUE(replayed.ok()) << replayed.error().full_text();
    EXPECT_EQ(replayed->outcome, OutcomeKind::needs_review);
    EXPECT_FALSE(replayed->timer.has_value());
    EXPECT_EQ(in.text("SELECT status FROM donations WHERE id=?", id), "needs_review");
}

TEST(Review, ArchivedDonationCannotBeSettledIntoTheNewMarathon) {
    Install in;
    const std::string id = *in.record(donation("d1", "10", "EUR")).donation_id;
    ASSERT_TRUE(events::reset_event_history(*in.rt).ok());
    EXPECT_FALSE(events::approve_event(*in.rt, id, {"200000", std::nullopt}).ok());
    EXPECT_FALSE(events::replay_event(*in.rt, id).ok());
    EXPECT_EQ(in.timer().version, 0);
    EXPECT_EQ(in.text("SELECT count(*) FROM timer_ledger WHERE event_id=?", id), "0");
}

TEST(Rules, TimerRuleChecks) {
    Install in;
    struct Case { const char* vnd; std::int64_t bonus; const char* multiplier; const char* message; };
    const Case cases[] = {
        {"0", 0, "1", "Rule timer không hợp lệ."},
        {"", 0, "1", nullptr},  // the decimal reader's own text
        {"10000", -1, "1", "Rule timer không hợp lệ."},
        {"10000", 0, "-1", "Rule timer không hợp lệ."},
    };
    for (const auto& c : cases) {
        TimerRuleConfig rule{c.vnd, 60, {{"default", c.multiplier}}, {{"0", c.bonus}}};
        auto r = events::put_timer_rule(*in.rt, rule);
        ASSERT_FALSE(r.ok()) << c.vnd;
        EXPECT_EQ(r.error().code(), "invalid_request");
        if (c.message != nullptr) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    TimerRuleConfig zeroes{"10000", 60, {{"default", "0"}}, {{"0", 0}}};
    EXPECT_TRUE(events::put_timer_rule(*in.rt, zeroes).ok());
}

TEST(Rules, ReductionRuleFollowsTheTimerRuleAndTakesTimeOff) {
    Install in;
    ASSERT_TRUE(events::put_timer_rule(*in.rt, TimerRuleConfig{"5000", 30, {}, {}}).ok());
    ReductionRuleConfig body;  // the default: follows the timer rule, "[GIẢM]"
    body.pattern = "  [GIẢM]  ";
    auto stored = events::put_reduction_rule(*in.rt, body);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->pattern, "[GIẢM]");
    EXPECT_EQ(stored->vnd_per_unit, "5000");
    body.pattern = "   ";
    auto blank = events::put_reduction_rule(*in.rt, body);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().message(), "Rule giảm giờ không hợp lệ.");

    auto added = in.record(donation("plus", "50000", "VND"));
    EXPECT_EQ(added.added_seconds, 300);
    auto reduced = in.record(donation("minus", "20000", "VND", std::string("bớt giờ [giảm] nhé")));
    EXPECT_EQ(reduced.added_seconds, -120);
    EXPECT_EQ(in.timer().remaining_seconds, 180);
}

TEST(Rules, TimerAppearanceIsNormalisedAndChecked) {
    Install in;
    auto a = store::features::default_timer_appearance();
    a.color = "#ABCDEF";
    a.font_family = "  Inter ";
    auto stored = events::put_timer_appearance(*in.rt, a);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->color, "#abcdef");
    EXPECT_EQ(stored->font_family, "Inter");
    for (auto change : {+[](store::features::TimerAppearance& x) { x.color = "#abc"; },
                        +[](store::features::TimerAppearance& x) { x.font_size_px = 241; },
                        +[](store::features::TimerAppearance& x) { x.overlay_title = std::string(65, 'x'); }}) {
        auto bad = store::features::default_timer_appearance();
        change(bad);
        EXPECT_FALSE(events::put_timer_appearance(*in.rt, bad).ok());
    }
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
    gift.membership_level = "Gold  Member";
    gift.occurred_at = time::now_utc_precise();
    auto waiting = in.record(gift);
    ASSERT_EQ(waiting.outcome, OutcomeKind::needs_review);
    EXPECT_EQ(*waiting.reason, "membership_level_unconfigured:Gold  Member");

    auto other = events::upsert_membership_valuation(*in.rt, {"Silver", "10000", std::nullopt}, false);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->at("approved").at("eventCount"), 0);
    EXPECT_TRUE(other->at("approved").at("timer").is_null());
    EXPECT_EQ(in.timer().version, 0);

    auto priced = events::upsert_membership_valuation(*in.rt, {"  gold member ", "20000.00", std::nullopt}, false);
    ASSERT_TRUE(priced.ok()) << priced.error().full_text();
    const auto& approved = priced->at("approved");
    EXPECT_EQ(approved.at("eventCount"), 1);
    EXPECT_EQ(approved.at("totalAmountVnd"), "60000");
    EXPECT_EQ(approved.at("totalAddedSeconds"), 360);
    EXPECT_EQ(priced->at("valuation").at("amountVnd"), "20000.00");
    EXPECT_EQ(in.timer().version, 1);
    EXPECT_EQ(in.timer().remaining_seconds, 360);
    EXPECT_EQ(in.text("SELECT actor||'|'||reason FROM timer_ledger WHERE event_id=?", *waiting.donation_id),
              "admin|membership-draft:youtube:gold member");
    auto repeat = events::upsert_membership_valuation(*in.rt, {"gold member", "20000", std::nullopt}, false);
    ASSERT_TRUE(repeat.ok());
    EXPECT_EQ(repeat->at("approved").at("eventCount"), 0);
    EXPECT_EQ(in.timer().remaining_seconds, 360);
}

TEST(Memberships, ValueChecks) {
    struct Case { const char* level; const char* amount; std::optional<std::string> scope; bool ok; };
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
    ASSERT_TRUE(from.record(donation("a1", "50000", "VND")).outcome == OutcomeKind::processed);
    const std::string waiting = *from.record(donation("a2", "10", "EUR")).donation_id;
    auto bundle = events::export_event_history(*from.rt);
    ASSERT_TRUE(bundle.ok()) << bundle.error().full_text();
    ASSERT_EQ(bundle->donations.size(), 2u);
    auto read_back = read_history_bundle(to_text(*bundle));
    ASSERT_TRUE(read_back.ok());

    auto used = events::import_event_history(*from.rt, *read_back);
    ASSERT_FALSE(used.ok());
    EXPECT_EQ(used.error().message(), "Chỉ có thể import event history vào database mới chưa có event");

    Install to;
    auto imported = events::import_event_history(*to.rt, *read_back);
    ASSERT_TRUE(imported.ok()) << imported.error().full_text();
    EXPECT_EQ(imported->at("donations"), 2);
    EXPECT_EQ(imported->at("timerChanged"), false);
    EXPECT_EQ(to.timer().version, 0);
    auto again = events::export_event_history(*to.rt);
    ASSERT_TRUE(again.ok());
    auto donations_text = [](const HistoryBundle& b) {
        HistoryBundle copy = b;
        copy.exported_at.clear();
        copy.timer = {};
        return to_text(copy);
    };
    EXPECT_EQ(donations_text(*again), donations_text(*bundle));
    EXPECT_EQ(to.text("SELECT total_vnd FROM session_source_totals WHERE source=?", "streamlabs"), "50000");

    // The imported donation still waiting for review can be settled.
    auto approved = events::approve_event(*to.rt, waiting, {"200000", std::nullopt});
    ASSERT_TRUE(approved.ok()) << approved.error().full_text();
    EXPECT_EQ(approved->added_seconds, 1200);
}

TEST(History, ImportRefusesUnknownTypesAndUnreadableRuleSnapshots) {
    Install from;
    from.record(donation("a1", "50000", "VND"));
    auto bundle = *events::export_event_history(*from.rt);
    auto typed = bundle;
    typed.donations[0].event_type = "tip";
    auto snapshot = bundle;
    snapshot.donations[0].rule_snapshot = Json{{"vndPerUnit", 5}};
    for (const auto& b : {typed, snapshot}) {
        auto r = store::audit_history::validate_history_bundle(b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Nội dung donation trong file import không hợp lệ");
    }
    EXPECT_TRUE(store::audit_history::validate_history_bundle(bundle).ok());
}

TEST(History, RemovingAnItemRevertsExactlyItsEffect) {
    Install in;
    const auto kept = in.record(donation("a1", "50000", "VND"));
    const auto removed = in.record(donation("a2", "20000", "VND"));
    ASSERT_EQ(in.timer().remaining_seconds, 420);
    auto result = events::remove_history_item(*in.rt, "donation", *removed.donation_id);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    EXPECT_EQ(result->at("timerDeltaSeconds"), -120);
    EXPECT_EQ(in.timer().remaining_seconds, 300);
    EXPECT_EQ(in.text("SELECT total_vnd FROM session_source_totals WHERE source=?", "streamlabs"), "50000");
    auto twice = events::remove_history_item(*in.rt, "donation", *removed.donation_id);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "event history không tồn tại hoặc đã bị xóa");
    auto kind = events::remove_history_item(*in.rt, "Donation", *kept.donation_id);
    ASSERT_FALSE(kind.ok());
    EXPECT_EQ(kind.error().message(), "loại event history không hợp lệ");
}

TEST(History, ClearingArchivesAndStillBlocksARepeat) {
    Install in;
    in.record(donation("a1", "50000", "VND"));
    auto first = events::reset_event_history(*in.rt);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->at("archived").at("donations"), 1);
    EXPECT_EQ(events::reset_event_history(*in.rt)->at("archived").at("donations"), 0);
    EXPECT_EQ(in.record(donation("a1", "50000", "VND")).outcome, OutcomeKind::duplicate);
    EXPECT_EQ(in.timer().remaining_seconds, 300);
}


TEST(Migration, OlderExportLandsPausedOnceAndOnlyOnAFreshInstall) {
    Install from;
    from.record(donation("a1", "50000", "VND"));
    auto bundle = *events::export_event_history(*from.rt);
    bundle.timer = {3600, "running"};

    Install to;
    auto result = events::import_v382_export(*to.rt, bundle, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    EXPECT_EQ(result->at("timerChanged"), true);
    EXPECT_EQ(result->at("spinwheels"), 0);
    EXPECT_EQ(to.timer().mode, "paused");
    EXPECT_EQ(to.timer().remaining_seconds, 3600);
    EXPECT_EQ(to.text("SELECT delta_seconds||'|'||reason FROM timer_ledger WHERE event_id=?", bundle.donations[0].id),
              "300|migration v3.8.2");
    auto again = events::import_v382_export(*to.rt, bundle, std::nullopt);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "Import v3.8.2 chỉ dùng được trên bản mới chưa chỉnh timer hoặc spinwheel");
}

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
    const auto entry = zypage("music-1", MoneyEventType::donate_music, "50000.00", "vnd", "minh anh");
    auto linked = tt::link_zypage_music(*in.rt->store, in.rt->session_id, entry);
    ASSERT_TRUE(linked.ok()) << linked.error().full_text();
    EXPECT_EQ(linked->kind, tt::ZypageLinkResult::Kind::linked);
    EXPECT_EQ(linked->donation_id, *recorded.donation_id);
    EXPECT_EQ(in.text("SELECT event_type FROM donations WHERE id=?", *recorded.donation_id), "donate_music");
    EXPECT_EQ(in.text("SELECT json_extract(normalized,'$.type') FROM raw_events WHERE id=?", recorded.raw_event_id),
              "donate_music");
    EXPECT_EQ(tt::link_zypage_music(*in.rt->store, in.rt->session_id, entry)->kind,
              tt::ZypageLinkResult::Kind::already_handled);
    auto second = zypage("music-2", MoneyEventType::donate_music, "50000", "VND", "minh anh");
    EXPECT_EQ(tt::link_zypage_music(*in.rt->store, in.rt->session_id, second)->kind,
              tt::ZypageLinkResult::Kind::no_single_match);
    EXPECT_EQ(in.timer().remaining_seconds, 300);
}

std::optional<MoneyEvent> gold_mapper(const Json& payload) {
    MoneyEvent e;
    e.source = "youtube";
    e.external_id = payload.value("id", "");
    e.type = MoneyEventType::membership;
    e.membership_level = "Gold";
    return e;
}

TEST(Backfill, NumberedStreamlabsDraftTakesTheMappedLevelName) {
    Install in;
    MoneyEvent member;
    member.source = "youtube";
    member.external_id = "sl-1";
    member.type = MoneyEventType::membership;
    member.membership_level = "1";
    member.occurred_at = time::now_utc_precise();
    member.raw = Json{{"id", "sl-1"}, {"message", Json::array({Json{{"tier", 1}}})}};
    const auto waiting = in.record(member);
    ASSERT_EQ(waiting.outcome, OutcomeKind::needs_review);
    auto& store = *in.rt->store;
    EXPECT_EQ(*store::streamlabs_membership::backfill_membership_levels(store, in.rt->session_id), 0)
        << "no mapper registered yet";
    store::streamlabs_membership::set_streamlabs_mapper(&gold_mapper);
    EXPECT_EQ(*store::streamlabs_membership::backfill_membership_levels(store, in.rt->session_id), 0)
        << "no normalised Streamlabs raw log yet";
    ASSERT_TRUE(store::insert_connector_raw_log(store, in.rt->session_id, "streamlabs", "socket", std::nullopt,
                                                std::string("sl-1"), member.raw, true).ok());
    EXPECT_EQ(*store::streamlabs_membership::backfill_membership_levels(store, in.rt->session_id), 1);
    EXPECT_EQ(in.text("SELECT membership_level||'|'||review_reason FROM donations WHERE id=?", *waiting.donation_id),
              "Gold|membership_level_unconfigured:Gold");
    EXPECT_EQ(*store::streamlabs_membership::backfill_membership_levels(store, in.rt->session_id), 0);
    store::streamlabs_membership::set_streamlabs_mapper(nullptr);
}

}  // namespace
}  // namespace korvanel::runtime
