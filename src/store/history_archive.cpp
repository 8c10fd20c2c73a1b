/*
 * Stamps a session's unarchived rows in three tables with one shared time and drops its source
 * totals, counting the rows each update touched for to_json to report.
 */
#include "store/history_archive.h"

#include "core/json.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store::timer_transactions {

Json to_json(const HistoryArchiveCounts& counts) {
    return Json{{"donations", counts.donations}, {"rawEvents", counts.raw_events}, {"timerEvents", counts.timer_events}};
}

Result<HistoryArchiveCounts> archive_session_history(Store& store, std::string_view session_id) {
    return store.transaction([&](Db& db) -> Result<HistoryArchiveCounts> {
        const std::string now = now_timestamp();
        HistoryArchiveCounts counts;
        // The flag is for SQL that sets two timestamps, which moves the session id from parameter
        // 2 to 3.
        auto archive = [&](const char* sql, bool twice) -> Result<std::int64_t> {
            KV_TRY(auto st, db.prepare(sql));
            st.bind_text(1, now);
            if (twice) {
                st.bind_text(2, now).bind_text(3, session_id);
            } else {
                st.bind_text(2, session_id);
            }
            KV_TRY_STATUS(st.run());
            // Read straight after the run, before another statement replaces the count.
            return db.changes();
        };
        // Rows archived earlier keep their time and are not counted, so a repeated call with no
        // new rows returns zeros.
        KV_TRY(counts.donations, archive("UPDATE donations SET archived_at=?,updated_at=? WHERE session_id=? AND "
                                         "archived_at IS NULL", true));
        KV_TRY(counts.raw_events, archive("UPDATE raw_events SET archived_at=? WHERE session_id=? AND archived_at IS NULL",
                                          false));
        KV_TRY(counts.timer_events, archive("UPDATE timer_manual_events SET archived_at=? WHERE session_id=? AND "
                                            "archived_at IS NULL", false));
        // Left in place, the totals would still include the donations archived above.
        KV_TRY(auto st, db.prepare("DELETE FROM session_source_totals WHERE session_id=?"));
        KV_TRY_STATUS(st.bind_text(1, session_id).run());
        return counts;
    });
}

}  // namespace korvanel::store::timer_transactions
