#include "store/membership_valuations.h"

#include "core/json.h"
#include "engine_records/event_seconds.h"
#include "store/refusals.h"
#include "store/store.h"

namespace korvanel::store {

Result<std::optional<std::string>> membership_valuation(Store& store, std::string_view platform,
                                                        std::string_view level_name) {
    const std::string key = membership_level_key(level_name);
    return store.connection([&](Db& db) -> Result<std::optional<std::string>> {
        KV_TRY(auto st, db.prepare("SELECT amount_vnd FROM membership_valuations WHERE platform=? AND level_key=?"));
        st.bind_text(1, platform).bind_text(2, key);
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<std::string>{};
        return std::optional<std::string>(st.column_text(0));
    });
}

Status delete_membership_valuation(Store& store, std::string_view id) {
    return store.with_connection([&](Db& db) -> Status {
        KV_TRY(auto st, db.prepare("DELETE FROM membership_valuations WHERE id=?"));
        return st.bind_text(1, id).run();
    });
}

}  // namespace korvanel::store

namespace korvanel::store::youtube_web_gifts {

Result<Decimal> validate_gift_price(std::string_view text) {
    KV_TRY(auto price, Decimal::parse_digit_grouped(text));
    if (text.size() > 30 || price.is_negative() || price.is_zero() || !price.is_integer()) {
        return Error("gift_price_invalid", "YouTube Web gift price must be a positive integer VND amount");
    }
    return price;
}

Status upsert_gift_price_row(Db& db, const Decimal& price) {
    const std::string now = now_timestamp();
    KV_TRY(auto st, db.prepare("INSERT INTO membership_valuations(id,platform,level_name,level_key,amount_vnd,"
                               "created_at,updated_at) VALUES(?,?,?,?,?,?,?) ON CONFLICT(platform,level_key) DO "
                               "UPDATE SET level_name=excluded.level_name,amount_vnd=excluded.amount_vnd,"
                               "updated_at=excluded.updated_at"));
    return st.bind_text(1, new_id())
        .bind_text(2, platform)
        .bind_text(3, gift_level)
        .bind_text(4, gift_level)
        .bind_text(5, price.to_string())
        .bind_text(6, now)
        .bind_text(7, now)
        .run();
}

Status store_gift_price(Store& store, const Decimal& price) {
    return store.with_connection([&](Db& db) { return upsert_gift_price_row(db, price); });
}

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
        if (st.column_int64(2) != event->quantity || st.column_text(6) != event->external_id) continue;
        if (!runtime::is_youtube_web_gift_purchase(*event)) continue;
        rows.push_back(PendingGiftRow{st.column_text(0), st.column_text(1), std::move(*event),
                                      st.column_optional_text(5)});
    }
    return rows;
}

Result<Json> gift_summary(Db& db, std::string_view session_id) {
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
        if (__builtin_add_overflow(quantity, row.event.quantity, &quantity)) {
            return Error("gift_quantity_overflow", std::string(refusals::kGiftQuantityOverflow));
        }
    }
    out["pendingEventCount"] = pending.size();
    out["pendingQuantity"] = quantity;
    return out;
}

}  // namespace korvanel::store::youtube_web_gifts
