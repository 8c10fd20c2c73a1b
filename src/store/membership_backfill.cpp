/*
 * Finds the waiting YouTube membership drafts whose level is a bare number, hands them one by one
 * to the caller's rename function and writes back the name it returns. Selection and writes share
 * one store transaction. All drafts are read into a vector first, so the SELECT has ended before
 * the rows it matched are updated.
 */
#include "store/membership_backfill.h"

#include <vector>

#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store {

namespace {

// The GLOB pattern matches text holding a non-digit, so negating it, together with the non-empty
// test, keeps digits only: '2' passes, 'Tier 2' does not. The literal prefix is exactly 30
// characters, hence the substr length. Casting to BLOB makes length count bytes instead of
// characters. The column order must match the member order of NumberedMembershipDraft.
constexpr const char* kNumberedDrafts =
    "SELECT d.id,r.id,d.external_id,d.membership_level,d.quantity,d.event_type,r.normalized,r.payload FROM donations d "
    "JOIN raw_events r ON r.id=d.raw_event_id WHERE d.session_id=? AND d.source='youtube' AND r.source='youtube' AND "
    "d.status='needs_review' AND r.status='needs_review' AND d.archived_at IS NULL AND r.archived_at IS NULL AND "
    "d.event_type IN ('membership','gift_membership') AND substr(d.review_reason,1,30)='membership_level_unconfigured:' "
    "AND d.membership_level<>'' AND d.membership_level NOT GLOB '*[^0-9]*' AND length(CAST(r.payload AS BLOB))<=65536 "
    "AND length(CAST(r.normalized AS BLOB))<=65536 AND EXISTS (SELECT 1 FROM connector_raw_logs c WHERE "
    "c.session_id=d.session_id AND c.source='streamlabs' AND c.external_id=d.external_id AND c.normalized=1)";

Result<std::vector<NumberedMembershipDraft>> numbered_membership_drafts(Db& db, std::string_view session_id) {
    KV_TRY(auto st, db.prepare(kNumberedDrafts));
    st.bind_text(1, session_id);
    std::vector<NumberedMembershipDraft> drafts;
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        drafts.push_back(NumberedMembershipDraft{st.column_text(0), st.column_text(1), st.column_text(2),
                                                 st.column_text(3), st.column_int64(4), st.column_text(5),
                                                 st.column_text(6), st.column_text(7)});
    }
    return drafts;
}

Status write_draft_name(Db& db, const NumberedMembershipDraft& draft, const RenamedMembershipDraft& renamed) {
    const std::string now = now_timestamp();
    {
        KV_TRY(auto st, db.prepare("UPDATE donations SET membership_level=?,review_reason=?,updated_at=? WHERE id=?"));
        KV_TRY_STATUS(st.bind_text(1, renamed.level)
                          .bind_text(2, renamed.review_reason)
                          .bind_text(3, now)
                          .bind_text(4, draft.donation_id)
                          .run());
    }
    // The raw event takes the same review reason as the donation, so both rows still agree after
    // the rename.
    KV_TRY(auto st, db.prepare("UPDATE raw_events SET normalized=?,error=? WHERE id=?"));
    return st.bind_text(1, renamed.normalized).bind_text(2, renamed.review_reason).bind_text(3, draft.raw_event_id).run();
}

}  // namespace

Result<std::int64_t> rename_numbered_membership_drafts(Store& store, std::string_view session_id,
                                                       const RenameMembershipDraft& rename) {
    return store.transaction([&](Db& db) -> Result<std::int64_t> {
        KV_TRY(auto drafts, numbered_membership_drafts(db, session_id));
        std::int64_t changed = 0;
        for (const auto& draft : drafts) {
            auto renamed = rename(draft);
            // A draft without a new name keeps both its rows untouched and is not counted.
            if (!renamed) continue;
            KV_TRY_STATUS(write_draft_name(db, draft, *renamed));
            ++changed;
        }
        return changed;
    });
}

}  // namespace korvanel::store
