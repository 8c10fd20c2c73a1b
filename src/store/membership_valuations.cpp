/*
 * Keeps prices in membership_valuations and settles waiting drafts when a price is set. Both
 * pricing paths have the same shape: inside one transaction they run in_order, upsert the price,
 * collect the drafts, let the caller's settle decide, and pass its answer to write_settlement,
 * which accepts the drafts and then moves the timer once. Level prices and the gift price share
 * the table and the upsert, but differ in platform value and draft query.
 */
#include "store/membership_valuations.h"

#include "core/json.h"
#include "core/time.h"
#include "engine_records/event_seconds.h"
#include "store/refusals.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::store {

namespace {

// Selects the drafts waiting for any level's price, not just the one being set; picking those that
// match is left to settle. The prefix compared is exactly 30 characters long, colon included, so
// the level after it plays no part here.
constexpr const char* kWaitingLevelDrafts =
    "SELECT d.id,d.raw_event_id,d.quantity,d.membership_level,d.rule_snapshot,r.normalized FROM donations d JOIN "
    "raw_events r ON r.id=d.raw_event_id WHERE d.session_id=? AND d.source='youtube' AND d.status='needs_review' "
    "AND d.archived_at IS NULL AND d.event_type IN ('membership','gift_membership') AND "
    "substr(d.review_reason,1,30)='membership_level_unconfigured:' ORDER BY d.created_at";

// Setting a price again keeps its row's id and creation time.
Status upsert_price_row(Db& db, std::string_view platform, std::string_view level_name, std::string_view level_key,
                        std::string_view amount_vnd, const std::string& now) {
    // The conflict target needs a unique index on (platform, level_key). The fresh id and
    // created_at reach the table only when the row is new; on a conflict the update list leaves
    // both out.
    KV_TRY(auto st, db.prepare("INSERT INTO membership_valuations(id,platform,level_name,level_key,amount_vnd,"
                               "created_at,updated_at) VALUES(?,?,?,?,?,?,?) ON CONFLICT(platform,level_key) DO "
                               "UPDATE SET level_name=excluded.level_name,amount_vnd=excluded.amount_vnd,"
                               "updated_at=excluded.updated_at"));
    return st.bind_text(1, new_id())
        .bind_text(2, platform)
        .bind_text(3, level_name)
        .bind_text(4, level_key)
        .bind_text(5, amount_vnd)
        .bind_text(6, now)
        .bind_text(7, now)
        .run();
}

// Reads every row before returning, so the SELECT is over when write_accepted_draft starts
// changing the same tables. A NULL level or rule snapshot stays distinct from an empty text.
Result<std::vector<MembershipDraft>> waiting_level_drafts(Db& db, std::string_view session_id) {
    KV_TRY(auto st, db.prepare(kWaitingLevelDrafts));
    st.bind_text(1, session_id);
    std::vector<MembershipDraft> drafts;
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        drafts.push_back(MembershipDraft{st.column_text(0), st.column_text(1), st.column_int64(2),
                                         st.column_optional_text(3), st.column_optional_text(4), st.column_text(5)});
    }
    return drafts;
}

// Writes the donation, its raw event, a ledger row and the session total, in that order. It opens
// no transaction itself: the caller must hold one, or a failure halfway would leave an accepted
// donation without its ledger row or total.
Status write_accepted_draft(Db& db, std::string_view session_id, const AcceptedDraft& d, const std::string& now) {
    {
        // A draft accepted without a level binds NULL, and coalesce then keeps the stored level.
        // The new status also takes the row out of both waiting queries, so setting the price
        // again cannot settle it twice.
        KV_TRY(auto st, db.prepare("UPDATE donations SET membership_level=coalesce(?,membership_level),amount_vnd=?,"
                                   "valuation_method=?,status='accepted',review_reason=NULL,added_seconds=?,"
                                   "updated_at=? WHERE id=?"));
        KV_TRY_STATUS(st.bind_optional_text(1, d.level)
                          .bind_text(2, d.valuation.amount_vnd)
                          .bind_text(3, d.valuation.method)
                          .bind_int64(4, d.seconds)
                          .bind_text(5, now)
                          .bind_text(6, d.donation_id)
                          .run());
    }
    {
        KV_TRY(auto st, db.prepare("UPDATE raw_events SET normalized=?,status='processed',error=NULL WHERE id=?"));
        KV_TRY_STATUS(st.bind_text(1, write_sorted(runtime::normalized_document(d.event, d.valuation)))
                          .bind_text(2, d.raw_event_id)
                          .run());
    }
    // The ledger records this draft's own seconds; the timer itself is not moved here but once for
    // the whole settlement.
    KV_TRY_STATUS(timer_transactions::insert_ledger_row(db, new_id(), session_id, d.donation_id, d.seconds,
                                                        d.ledger_reason, "admin", now));
    return timer_transactions::add_session_total(db, session_id, "youtube", d.valuation.amount_vnd);
}

// The accepted drafts' writes, then the timer's one move.
Result<std::optional<runtime::TimerState>> write_settlement(Db& db, std::string_view session_id,
                                                            const DraftSettlement& settlement,
                                                            const std::string& now) {
    for (const auto& draft : settlement.accepted) KV_TRY_STATUS(write_accepted_draft(db, session_id, draft, now));
    // With nothing accepted the timer is neither loaded nor moved, and the empty result tells the
    // caller that there is no new state.
    if (settlement.accepted.empty()) return std::optional<runtime::TimerState>{};
    KV_TRY(auto current, timer_transactions::load_timer_state(db, session_id));
    // The delta is applied as settle gave it and is not compared with the drafts' seconds: drafts
    // of 60 and 120 seconds write two ledger rows, and settle has to give 180 for the timer to
    // match them.
    KV_TRY(auto after, timer_transactions::apply_timer_delta(db, current, settlement.timer_seconds));
    return std::optional<runtime::TimerState>(runtime::timer_state_at(after, time::now_utc_precise()));
}

}  // namespace

Result<std::optional<std::string>> membership_valuation(Store& store, std::string_view platform,
                                                        std::string_view level_name) {
    // The key must come from the same function that price_membership_level uses, or a stored price
    // would not be found.
    const std::string key = membership_level_key(level_name);
    return store.connection([&](Db& db) -> Result<std::optional<std::string>> {
        KV_TRY(auto st, db.prepare("SELECT amount_vnd FROM membership_valuations WHERE platform=? AND level_key=?"));
        st.bind_text(1, platform).bind_text(2, key);
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<std::string>{};
        return std::optional<std::string>(st.column_text(0));
    });
}

// Removes the price row alone; donations already accepted at that price keep their amounts and
// seconds.
Status delete_membership_valuation(Store& store, std::string_view id) {
    return store.with_connection([&](Db& db) -> Status {
        KV_TRY(auto st, db.prepare("DELETE FROM membership_valuations WHERE id=?"));
        return st.bind_text(1, id).run();
    });
}

Result<std::optional<runtime::TimerState>> price_membership_level(Store& store, std::string_view session_id,
                                                                  std::string_view level_name,
                                                                  std::string_view amount_vnd,
                                                                  const SettleDrafts<MembershipDraft>& settle,
                                                                  const InOrder& in_order) {
    const std::string key = membership_level_key(level_name);
    return store.transaction([&](Db& db) -> Result<std::optional<runtime::TimerState>> {
        // Runs before the first write, so the caller's place in the order is taken even if a later
        // step fails.
        if (in_order) in_order();
        const std::string now = now_timestamp();
        KV_TRY_STATUS(upsert_price_row(db, "youtube", level_name, key, amount_vnd, now));
        KV_TRY(auto drafts, waiting_level_drafts(db, session_id));
        KV_TRY(auto settlement, settle(drafts));
        return write_settlement(db, session_id, settlement, now);
    });
}

}  // namespace korvanel::store

namespace korvanel::store::youtube_web_gifts {

Result<Decimal> validate_gift_price(std::string_view text) {
    KV_TRY(auto price, Decimal::parse_digit_grouped(text));
    // The size limit counts the bytes of the text as typed, grouping marks included, and is tested
    // after parsing, so unreadable text gets the parser's error instead. Zero parses but is
    // refused here.
    if (text.size() > 30 || price.is_negative() || price.is_zero() || !price.is_integer()) {
        return Error("gift_price_invalid", "YouTube Web gift price must be a positive integer VND amount");
    }
    return price;
}

// The gift constant serves as both level name and key without passing through
// membership_level_key; gift_summary looks the row up by the same constant. Taking a Db lets
// price_gift_drafts run this inside its own transaction.
Status upsert_gift_price_row(Db& db, const Decimal& price) {
    return upsert_price_row(db, platform, gift_level, gift_level, price.to_string(), now_timestamp());
}

// Stores the price without settling anything; drafts already waiting stay in review.
Status store_gift_price(Store& store, const Decimal& price) {
    return store.with_connection([&](Db& db) { return upsert_gift_price_row(db, price); });
}

// The exact review reason keeps these rows apart from those of waiting_level_drafts, which need
// the unconfigured prefix. A level of spaces counts as missing, like NULL. SQL narrows by columns,
// then the stored documents are checked row by row.
Result<std::vector<PendingGiftRow>> pending_gift_rows(Db& db, std::string_view session_id) {
    KV_TRY(auto st, db.prepare("SELECT d.id,d.raw_event_id,d.quantity,r.normalized,r.payload,d.rule_snapshot,"
                               "d.external_id FROM donations d JOIN raw_events r ON r.id=d.raw_event_id WHERE "
                               "d.session_id=? AND d.source='youtube' AND d.event_type='gift_membership' AND "
                               "d.status='needs_review' AND d.archived_at IS NULL AND "
                               "d.review_reason='membership_level_missing' AND (d.membership_level IS NULL OR "
                               "trim(d.membership_level)='') ORDER BY d.created_at"));
    st.bind_text(1, session_id);
    std::vector<PendingGiftRow> rows;
    for (;;) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        // Rows whose stored documents do not read back as this very gift are
        // left for the streamer's review instead of being priced blindly.
        auto event = runtime::read_money_event(st.column_text(3));
        if (!event.ok()) continue;
        auto payload = parse_json(st.column_text(4));
        if (!payload.ok()) continue;
        event->raw = std::move(*payload);
        // The donation's columns must agree with the document: a row with quantity 5 whose
        // document says 10 is skipped, since settle reads the quantity from the event.
        if (st.column_int64(2) != event->quantity || st.column_text(6) != event->external_id) continue;
        if (!runtime::is_youtube_web_gift_purchase(*event)) continue;
        rows.push_back(PendingGiftRow{st.column_text(0), st.column_text(1), std::move(*event),
                                      st.column_optional_text(5)});
    }
    return rows;
}

Result<std::optional<runtime::TimerState>> price_gift_drafts(Store& store, std::string_view session_id,
                                                             const Decimal& price,
                                                             const SettleDrafts<PendingGiftRow>& settle,
                                                             const InOrder& in_order) {
    return store.transaction([&](Db& db) -> Result<std::optional<runtime::TimerState>> {
        if (in_order) in_order();
        KV_TRY_STATUS(upsert_gift_price_row(db, price));
        KV_TRY(auto drafts, pending_gift_rows(db, session_id));
        // Stamps the accepted drafts only; the price row above has already taken its own time.
        const std::string now = monotonic_timestamp();
        KV_TRY(auto settlement, settle(drafts));
        return write_settlement(db, session_id, settlement, now);
    });
}

Result<Json> gift_summary(Db& db, std::string_view session_id) {
    // All four keys are set up front, so the object has the same shape when no price row exists.
    Json out = {{"amountVnd", nullptr}, {"valuationId", nullptr}, {"pendingEventCount", 0}, {"pendingQuantity", 0}};
    {
        KV_TRY(auto st, db.prepare("SELECT id,amount_vnd FROM membership_valuations WHERE platform=? AND level_key=?"));
        st.bind_text(1, platform).bind_text(2, gift_level);
        KV_TRY(bool row, st.step());
        if (row) {
            out["valuationId"] = st.column_text(0);
            out["amountVnd"] = st.column_text(1);
        }
    }
    // The same rows the approval takes, so the count is what approve approves.
    KV_TRY(auto pending, pending_gift_rows(db, session_id));
    std::int64_t quantity = 0;
    for (const auto& row : pending) {
        // The builtin returns true when the sum does not fit, so the summary fails instead of
        // reporting a wrapped number. Two rows of 5 and 10 give a count of 2 and a quantity of 15.
        if (__builtin_add_overflow(quantity, row.event.quantity, &quantity)) {
            return Error("gift_quantity_overflow", std::string(refusals::kGiftQuantityOverflow));
        }
    }
    out["pendingEventCount"] = pending.size();
    out["pendingQuantity"] = quantity;
    return out;
}

}  // namespace korvanel::store::youtube_web_gifts
