/*
 * Looks up and rewrites the rows that tie a ZyPage music entry to a donation. link_music_entry
 * drives the rest inside one store transaction: it asks whether the external id is known, loads
 * the candidates, lets the caller's function pick one, and then marks that donation. The helpers
 * take the transaction's Db, so the check, the choice and the writes work on the same connection.
 */
#include "store/zypage_music.h"

#include "core/json.h"
#include "core/time.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store {

namespace {

using timer_transactions::ZypageLinkResult;

// Rows already turned into 'donate_music' fail the event_type test, so a donation joined to one
// entry is not offered to another. created_at is compared as text, which orders by time only while
// both sides share one timestamp format. music_entry_candidates reads the columns by position, so
// their order here matters.
constexpr const char* kMusicEntryCandidates =
    "SELECT id,raw_event_id,donor_name,original_amount,original_currency FROM donations WHERE "
    "session_id=? AND source='zypage' AND event_type='donation' AND status='accepted' AND archived_at IS NULL AND "
    "created_at>=? ORDER BY created_at DESC LIMIT 64";

// Adds the two counts, so a hit in either table is enough: one link and no raw event gives 1,
// which means handled.
Result<bool> music_entry_handled(Db& db, std::string_view external_id) {
    KV_TRY(auto st, db.prepare("SELECT (SELECT count(*) FROM connector_event_links WHERE source='zypage' AND "
                               "external_id=?)+(SELECT count(*) FROM raw_events WHERE source='zypage' AND "
                               "external_id=?)"));
    st.bind_text(1, external_id).bind_text(2, external_id);
    KV_TRY(bool row, st.step());
    return row && st.column_int64(0) > 0;
}

Result<std::vector<MusicEntryCandidate>> music_entry_candidates(Db& db, std::string_view session_id,
                                                                std::chrono::seconds window) {
    // The cutoff is inclusive: with a window of 600 seconds at 12:10:00, a donation created at
    // exactly 12:00:00 still qualifies.
    const auto cutoff = time::now_utc() - window;
    KV_TRY(auto st, db.prepare(kMusicEntryCandidates));
    st.bind_text(1, session_id).bind_text(2, time::format_rfc3339_millis(cutoff));
    std::vector<MusicEntryCandidate> out;
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        out.push_back(MusicEntryCandidate{st.column_text(0), st.column_text(1), st.column_optional_text(2),
                                          st.column_optional_text(3), st.column_optional_text(4)});
    }
    return out;
}

// Makes three writes that belong together, so it must run inside the caller's transaction. The
// type is kept both in the event_type columns and inside the normalized JSON, and both have to
// change.
Status mark_donation_music(Db& db, std::string_view session_id, std::string_view external_id,
                           const MusicEntryCandidate& chosen) {
    std::string normalized;
    {
        KV_TRY(auto st, db.prepare("SELECT normalized FROM raw_events WHERE id=?"));
        st.bind_text(1, chosen.raw_event_id);
        KV_TRY(bool row, st.step());
        if (row) normalized = st.column_text(0);
    }
    KV_TRY(auto document, parse_json(normalized, 128));
    // A document that is not an object is written back without a type, while the event_type
    // columns still change.
    if (document.is_object()) document["type"] = "donate_music";
    const std::string row_time = monotonic_timestamp();
    {
        KV_TRY(auto st, db.prepare("UPDATE donations SET event_type='donate_music',updated_at=? WHERE id=?"));
        KV_TRY_STATUS(st.bind_text(1, row_time).bind_text(2, chosen.donation_id).run());
    }
    {
        KV_TRY(auto st, db.prepare("UPDATE raw_events SET event_type='donate_music',normalized=? WHERE id=?"));
        KV_TRY_STATUS(st.bind_text(1, write_sorted(document)).bind_text(2, chosen.raw_event_id).run());
    }
    // This row is what makes music_entry_handled answer true when the same external id comes
    // again.
    KV_TRY(auto st, db.prepare("INSERT INTO connector_event_links(session_id,source,external_id,"
                               "target_raw_event_id,relation,created_at) VALUES(?,'zypage',?,?,"
                               "'music_metadata',?)"));
    return st.bind_text(1, session_id)
        .bind_text(2, external_id)
        .bind_text(3, chosen.raw_event_id)
        .bind_text(4, row_time)
        .run();
}

}  // namespace

Result<ZypageLinkResult> link_music_entry(Store& store, std::string_view session_id, std::string_view external_id,
                                          std::chrono::seconds window, const ChooseMusicDonation& choose) {
    return store.transaction([&](Db& db) -> Result<ZypageLinkResult> {
        ZypageLinkResult result;
        KV_TRY(bool handled, music_entry_handled(db, external_id));
        if (handled) {
            result.kind = ZypageLinkResult::Kind::already_handled;
            return result;
        }
        KV_TRY(auto candidates, music_entry_candidates(db, session_id, window));
        const auto chosen = choose(candidates);
        // The result still holds its default kind, no_single_match. The bounds test guards the
        // indexing below: with three candidates, an index of 3 is refused.
        if (!chosen || *chosen >= candidates.size()) return result;
        KV_TRY_STATUS(mark_donation_music(db, session_id, external_id, candidates[*chosen]));
        result.kind = ZypageLinkResult::Kind::linked;
        result.donation_id = candidates[*chosen].donation_id;
        return result;
    });
}

}  // namespace korvanel::store
