#include "store/audit_history.h"

#include "core/json.h"
#include "core/time.h"
#include "store/store.h"
#include "store/timer_transactions.h"

namespace korvanel::store {

namespace {

constexpr const char* kExportDonations =
    "SELECT d.id,d.raw_event_id,l.id,d.source,d.external_id,d.event_type,d.donor_name,d.message,d.quantity,"
    "d.membership_level,d.original_amount,d.original_currency,d.amount_vnd,d.valuation_method,d.status,"
    "d.review_reason,d.added_seconds,d.rule_snapshot,d.occurred_at,d.created_at FROM donations d LEFT JOIN "
    "timer_ledger l ON l.event_id=d.id WHERE d.session_id=? AND d.archived_at IS NULL ORDER BY d.created_at";

constexpr const char* kExportTimerEvents =
    "SELECT l.id,m.operation,m.requested_seconds,m.before_seconds,m.after_seconds,l.delta_seconds,l.reason,"
    "l.actor,l.created_at FROM timer_manual_events m JOIN timer_ledger l ON l.id=m.ledger_id WHERE "
    "m.session_id=? AND m.archived_at IS NULL ORDER BY l.created_at";

Error column_conversion(int column, const Error& cause) {
    return Error("column_conversion", "error converting column " + std::to_string(column)).with_cause(cause);
}

}  // namespace

Result<runtime::HistoryBundle> export_history_rows(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) -> Result<runtime::HistoryBundle> {
        runtime::HistoryBundle bundle;
        KV_TRY(auto stored, timer_transactions::load_timer_state(db, session_id));
        const auto timer = runtime::timer_state_at(stored, time::now_utc_precise());
        {
            KV_TRY(auto st, db.prepare(kExportDonations));
            st.bind_text(1, session_id);
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                runtime::HistoryDonation d;
                d.id = st.column_text(0);
                d.raw_event_id = st.column_text(1);
                d.ledger_id = st.column_optional_text(2);
                d.source = st.column_text(3);
                d.external_id = st.column_text(4);
                d.event_type = st.column_text(5);
                d.donor_name = st.column_optional_text(6);
                d.message = st.column_optional_text(7);
                d.quantity = st.column_int64(8);
                d.membership_level = st.column_optional_text(9);
                d.original_amount = st.column_optional_text(10);
                d.original_currency = st.column_optional_text(11);
                d.amount_vnd = st.column_optional_text(12);
                d.valuation_method = st.column_optional_text(13);
                d.status = st.column_text(14);
                d.review_reason = st.column_optional_text(15);
                d.added_seconds = st.column_int64(16);
                if (auto snapshot = st.column_optional_text(17)) {
                    auto parsed = parse_json(*snapshot, 128);
                    if (!parsed.ok()) return column_conversion(17, parsed.error());
                    d.rule_snapshot = std::move(*parsed);
                }
                d.occurred_at = st.column_text(18);
                d.created_at = st.column_text(19);
                bundle.donations.push_back(std::move(d));
            }
        }
        {
            KV_TRY(auto st, db.prepare(kExportTimerEvents));
            st.bind_text(1, session_id);
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                runtime::HistoryTimerEvent e;
                e.id = st.column_text(0);
                e.operation = st.column_text(1);
                e.requested_seconds = st.column_optional_int64(2);
                e.before_seconds = st.column_optional_int64(3);
                e.after_seconds = st.column_optional_int64(4);
                e.delta_seconds = st.column_int64(5);
                e.reason = st.column_text(6);
                e.actor = st.column_text(7);
                e.created_at = st.column_text(8);
                bundle.timer_events.push_back(std::move(e));
            }
        }
        bundle.schema_version = 1;
        bundle.exported_at = time::format_rfc3339_millis(time::now_utc());
        bundle.timer.mode = timer.mode;
        bundle.timer.remaining_seconds = timer.computed_remaining_seconds;
        return bundle;
    });
}

}  // namespace korvanel::store
