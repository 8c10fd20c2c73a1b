// Spins, the spin history, goal checkpoints and the leaderboard standings.
#include "store/overlay_features.h"

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store {

namespace {

// session_setting_key joins each prefix to the session id, so every session has its own wheel,
// goal and leaderboard document. Renaming a prefix would leave the stored documents unread, and
// the sessions would fall back to the defaults.
constexpr std::string_view kSpinwheelPrefix = "spinwheel_settings";
constexpr std::string_view kGoalPrefix = "goal_settings";
constexpr std::string_view kLeaderboardPrefix = "leaderboard.settings.v1";

// insert_spin_row binds these twelve placeholders by position. A new column needs its name here,
// one more question mark and a bind with the matching number.
constexpr const char* kInsertSpin =
    "INSERT INTO spinwheel_spins(id,session_id,wheel_id,donation_id,amount_vnd,preview,selected_item_id,"
    "selected_item_label,selected_item_color,selected_slot,wheel_snapshot,created_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)";
// The LEFT JOIN keeps a spin whose donation is absent; its donor_name then reads as null. Spins of
// the same millisecond are put in order by rowid, the later insert first. spin_history reads the
// columns by index, so their order is part of the contract.
constexpr const char* kSpinHistory =
    "SELECT s.id,s.wheel_id,s.amount_vnd,s.selected_item_id,s.selected_item_label,s.selected_item_color,"
    "s.selected_slot,s.wheel_snapshot,s.created_at,d.donor_name,s.donation_id FROM spinwheel_spins s "
    "LEFT JOIN donations d ON d.id=s.donation_id WHERE s.session_id=? AND s.preview=0 "
    "ORDER BY s.created_at DESC,s.rowid DESC LIMIT ?";
// The conditions on status, archived_at, donor_name and amount_vnd are repeated in kNotedRows.
// They have to stay the same in both, or running totals would drift from totals built from all
// rows. The column order is the one collect_donation_rows reads.
constexpr const char* kLeaderboardRows =
    "SELECT donor_name,source,amount_vnd,created_at,rowid FROM donations WHERE session_id=? AND status='accepted' "
    "AND archived_at IS NULL AND donor_name IS NOT NULL AND amount_vnd IS NOT NULL ORDER BY created_at";

// A stored document that does not read or pass keeps its own code, and the
// message names the key: the streamer's log then says which document to mend.
Error stored_document_error(std::string_view key, const Error& cause) {
    return Error(cause.code(), "stored setting " + std::string(key) + " is unusable").with_cause(cause);
}

// The spins' store timestamps carry milliseconds, as every column does.
std::string spin_timestamp(const std::string& created_at) {
    // A timestamp that does not parse is replaced by the current time, so it does not stop the
    // spin from being stored.
    auto parsed = time::parse_rfc3339(created_at);
    if (!parsed.ok()) return now_timestamp();
    // The fixed width also keeps text order equal to time order. With the shortest form, "00.5Z"
    // would sort after "00.51Z", because "Z" is greater than "1"; as "00.500Z" and "00.510Z" they
    // sort correctly.
    return time::format_rfc3339_fixed(*parsed, 3);
}

// The session is part of the condition, so a donation id that belongs to another session answers
// none, just like an unknown id.
Result<std::optional<std::string>> donor_name_on(Db& db, std::string_view donation_id, std::string_view session_id) {
    KV_TRY(auto st, db.prepare("SELECT donor_name FROM donations WHERE id=? AND session_id=?"));
    st.bind_text(1, donation_id).bind_text(2, session_id);
    KV_TRY(bool row, st.step());
    if (!row || st.column_is_null(0)) return std::optional<std::string>{};
    std::string name = text::trim_unicode(st.column_text(0));
    if (name.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(name));
}

// The first column of every row of a statement bound to the session.
Result<std::vector<std::string>> texts_of(Db& db, const char* sql, std::string_view session_id) {
    // The statement must have one placeholder, for the session id. If a step fails midway the
    // error is returned and the rows gathered so far are dropped.
    KV_TRY(auto st, db.prepare(sql));
    st.bind_text(1, session_id);
    std::vector<std::string> out;
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) return out;
        out.push_back(st.column_text(0));
    }
}

Result<bool> insert_spin_row(Db& db, std::string_view session_id, const spinwheel::SpinRecord& r) {
    KV_TRY(auto st, db.prepare(kInsertSpin));
    st.bind_text(1, r.id)
        .bind_text(2, session_id)
        .bind_text(3, r.wheel_id)
        .bind_optional_text(4, r.donation_id)
        .bind_text(5, r.amount_vnd)
        .bind_int64(6, r.preview ? 1 : 0)
        .bind_text(7, r.selected_item_id)
        .bind_text(8, r.selected_item_label)
        .bind_text(9, r.selected_item_color)
        .bind_int64(10, static_cast<std::int64_t>(r.selected_slot))
        .bind_text(11, spinwheel::wheel_snapshot_text(r))
        .bind_text(12, spin_timestamp(r.created_at));
    auto ran = st.run();
    if (ran.ok()) return true;
    // The database's own constraint decides whether the donation already has a spin, so no lookup
    // is needed beforehand and two attempts cannot both succeed. Without a donation id a
    // uniqueness violation means something else, such as a repeated spin id, and is passed on as
    // an error.
    if (r.donation_id && is_unique_violation(ran.error())) return false;
    return ran.error();
}

Result<leaderboard::LeaderboardSettings> load_leaderboard_settings(Db& db, std::string_view session_id) {
    const std::string key = session_setting_key(kLeaderboardPrefix, session_id);
    KV_TRY(auto text, get_setting_text(db, key));
    // The defaults are returned as they are; the two checks below apply to a stored document, and
    // their errors carry its key.
    if (!text) return leaderboard::default_settings();
    auto settings = leaderboard::read_settings_text(*text);
    if (!settings.ok()) return stored_document_error(key, settings.error());
    auto checked = leaderboard::validate_settings(*settings);
    if (!checked.ok()) return stored_document_error(key, checked.error());
    return std::move(*settings);
}

}  // namespace

Result<bool> insert_spin(Store& store, std::string_view session_id, const spinwheel::SpinRecord& record) {
    return store.connection([&](Db& db) { return insert_spin_row(db, session_id, record); });
}

Result<std::optional<std::string>> donor_name(Store& store, std::string_view donation_id, std::string_view session_id) {
    return store.connection([&](Db& db) { return donor_name_on(db, donation_id, session_id); });
}

Result<std::vector<spinwheel::SpinHistoryEntry>> spin_history(Store& store, std::string_view session_id,
                                                              std::int64_t limit) {
    // 0 and negative limits become 1, and 10000 becomes 500. The lower bound matters because
    // SQLite treats a negative LIMIT as no limit at all.
    const std::int64_t bounded = std::clamp<std::int64_t>(limit, 1, 500);
    return store.connection([&](Db& db) -> Result<std::vector<spinwheel::SpinHistoryEntry>> {
        // The thresholds come from the settings as they are now, not as they were when a spin was
        // drawn. A stored wheel document that cannot be used therefore fails the history too, even
        // when the session has no spins.
        KV_TRY(auto settings, features::load_spinwheel(db, session_id));
        const auto thresholds = spinwheel::wheel_thresholds(settings);
        KV_TRY(auto st, db.prepare(kSpinHistory));
        st.bind_text(1, session_id).bind_int64(2, bounded);
        std::vector<spinwheel::SpinHistoryEntry> out;
        while (true) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            spinwheel::SpinRow r;
            r.id = st.column_text(0);
            r.wheel_id = st.column_text(1);
            r.amount_vnd = st.column_text(2);
            r.selected_item_id = st.column_text(3);
            r.selected_item_label = st.column_text(4);
            r.selected_item_color = st.column_text(5);
            r.selected_slot = st.column_int64(6);
            r.wheel_snapshot = st.column_text(7);
            r.created_at = st.column_text(8);
            r.donor_name = st.column_optional_text(9);
            r.donation_id = st.column_optional_text(10);
            // One row that cannot be turned into an entry fails the whole call; no partial history
            // is returned.
            KV_TRY(auto entry, spinwheel::history_entry_from_row(r, thresholds));
            out.push_back(std::move(entry));
        }
        return out;
    });
}

}  // namespace korvanel::store

namespace korvanel::store::features {

Result<spinwheel::SpinWheelSettings> load_spinwheel(Db& db, std::string_view session_id) {
    KV_TRY(auto text, get_setting_text(db, session_setting_key(kSpinwheelPrefix, session_id)));
    return spinwheel_from_text(session_id, text);
}

Result<std::optional<std::string>> spinwheel_text(Store& store, std::string_view session_id) {
    return get_setting_text(store, session_setting_key(kSpinwheelPrefix, session_id));
}

Result<spinwheel::SpinWheelSettings> spinwheel_from_text(std::string_view session_id,
                                                         const std::optional<std::string>& text) {
    // The default goes through the same validation as a stored document, so callers get the
    // validated form either way. An error here has no key added, since no stored document caused
    // it.
    if (!text) return spinwheel::validate_settings(spinwheel::default_settings());
    const std::string key = session_setting_key(kSpinwheelPrefix, session_id);
    auto read = spinwheel::read_settings_text(*text);
    if (!read.ok()) return stored_document_error(key, read.error());
    auto valid = spinwheel::validate_settings(std::move(*read));
    if (!valid.ok()) return stored_document_error(key, valid.error());
    return std::move(*valid);
}

Result<spinwheel::SpinWheelSettings> save_spinwheel(Store& store, std::string_view session_id,
                                                    spinwheel::SpinWheelSettings settings) {
    KV_TRY(auto valid, spinwheel::validate_settings(std::move(settings)));
    // The text is made from the validated settings, which are also what the caller gets back, so
    // the answer and the stored document describe the same wheel.
    const std::string text = spinwheel::to_text(valid);
    KV_TRY_STATUS(put_setting_text(store, session_setting_key(kSpinwheelPrefix, session_id), text));
    return valid;
}

Result<std::optional<spinwheel::SpinRecord>> record_donation_spin(Store& store, std::string_view session_id,
                                                                   std::string_view donation_id,
                                                                   std::string_view amount_vnd) {
    // The connection is released before the other overload runs, which takes it again for the name
    // and for the insert. Those steps are not one transaction; the insert alone decides whether
    // this donation gets the spin.
    KV_TRY(auto settings, store.connection([&](Db& db) { return load_spinwheel(db, session_id); }));
    return record_donation_spin(store, session_id, settings, donation_id, amount_vnd);
}

Result<std::optional<spinwheel::SpinRecord>> record_donation_spin(Store& store, std::string_view session_id,
                                                                   const spinwheel::SpinWheelSettings& settings,
                                                                   std::string_view donation_id,
                                                                   std::string_view amount_vnd) {
    using Answer = std::optional<spinwheel::SpinRecord>;
    KV_TRY(auto wheel, spinwheel::wheel_for_amount(settings, amount_vnd));
    if (!wheel) return Answer{};
    KV_TRY(auto name, donor_name(store, donation_id, session_id));
    // The draw happens before it is known whether the donation already has a spin. On a repeated
    // donation a new item is drawn, the insert answers false, and the new record is discarded, so
    // the first stored result stands.
    KV_TRY(auto record, spinwheel::select_item(*wheel, amount_vnd, std::string(donation_id), std::move(name), false));
    KV_TRY(bool inserted, insert_spin(store, session_id, record));
    if (!inserted) return Answer{};
    return Answer(std::move(record));
}

Result<std::optional<spinwheel::SpinRecord>> record_spin(Store& store, std::string_view session_id,
                                                          std::string_view wheel_id) {
    using Answer = std::optional<spinwheel::SpinRecord>;
    KV_TRY(auto settings, store.connection([&](Db& db) { return load_spinwheel(db, session_id); }));
    const auto wheel = spinwheel::preview_wheel(settings, wheel_id);
    if (!wheel) return Answer{};
    // A preview has no donation, so the wheel's own threshold serves as the amount: a wheel at
    // 50000 records a spin of 50000. The last argument marks it as a preview, which keeps it out
    // of spin_history.
    KV_TRY(auto record, spinwheel::select_item(*wheel, wheel->threshold_vnd, std::nullopt, std::nullopt, true));
    // The true or false answer can be ignored: insert_spin_row returns false only for a record
    // with a donation id, so here a failed insert arrives as an error.
    KV_TRY_STATUS(insert_spin(store, session_id, record));
    return Answer(std::move(record));
}

// Brings the stored checkpoints in line with the current settings and totals: it loads the
// settings, compares the totals with the stored ids, deletes and inserts the differences, then
// reads the table back. The caller must hold a transaction, or a failure between the writes would
// leave the table half updated.
Result<goals::GoalProgress> evaluate_goal_checkpoints(Db& db, std::string_view session_id) {
    const std::string key = session_setting_key(kGoalPrefix, session_id);
    KV_TRY(auto text, get_setting_text(db, key));
    goals::GoalSettings read = goals::default_goal_settings();
    if (text) {
        auto parsed = goals::read_goal_settings_text(*text);
        if (!parsed.ok()) return stored_document_error(key, parsed.error());
        read = std::move(*parsed);
    }
    auto valid = goals::validate_goal_settings(std::move(read));
    // The key is named only when a stored document was read; otherwise the default settings failed
    // and their error is returned unchanged.
    if (!valid.ok()) return text ? stored_document_error(key, valid.error()) : valid.error();

    KV_TRY(auto totals, texts_of(db, "SELECT total_vnd FROM session_source_totals WHERE session_id=?", session_id));
    KV_TRY(auto stored,
           texts_of(db, "SELECT checkpoint_id FROM goal_checkpoint_state WHERE session_id=?", session_id));
    // The totals are one text per source row and the stored ids are the checkpoints recorded
    // earlier. The result separates ids to remove from ids to record and carries the current
    // total. It must be computed before the settings are moved into the progress below.
    KV_TRY(auto standing, goals::checkpoint_standing(*valid, totals, stored));
    for (const auto& id : standing.forgotten) {
        KV_TRY(auto st, db.prepare("DELETE FROM goal_checkpoint_state WHERE session_id=? AND checkpoint_id=?"));
        KV_TRY_STATUS(st.bind_text(1, session_id).bind_text(2, id).run());
    }
    // All checkpoints recorded in this pass share one time. If a single donation passes two of
    // them, both get the same reached_at, and the final query orders those two by checkpoint_id.
    const std::string now = now_timestamp();
    for (const auto& id : standing.reached) {
        // OR IGNORE leaves a row that is already there untouched, so recording a checkpoint again
        // does not move its first reached_at.
        KV_TRY(auto st, db.prepare("INSERT OR IGNORE INTO goal_checkpoint_state(session_id,checkpoint_id,reached_at) "
                                   "VALUES(?,?,?)"));
        KV_TRY_STATUS(st.bind_text(1, session_id).bind_text(2, id).bind_text(3, now).run());
    }
    goals::GoalProgress progress;
    progress.settings = std::move(*valid);
    progress.current_total_vnd = std::move(standing.current_total_vnd);
    // Read back after the deletes and inserts, so the answer shows the table as it now stands,
    // including the times of checkpoints reached earlier.
    KV_TRY(auto st, db.prepare("SELECT checkpoint_id,reached_at FROM goal_checkpoint_state WHERE session_id=? "
                               "ORDER BY reached_at,checkpoint_id"));
    st.bind_text(1, session_id);
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        progress.checkpoint_states.push_back({st.column_text(0), st.column_text(1)});
    }
    return progress;
}

Result<goals::GoalProgress> load_goal_state(Store& store, std::string_view session_id) {
    // Loading can write as well, since checkpoints may be added or removed on the way, so it needs
    // a transaction and not just a connection.
    return store.transaction([&](Db& db) { return evaluate_goal_checkpoints(db, session_id); });
}

Result<goals::GoalProgress> save_goal_settings(Store& store, std::string_view session_id,
                                               goals::GoalSettings settings) {
    KV_TRY(auto valid, goals::validate_goal_settings(std::move(settings)));
    const std::string text = goals::to_text(valid);
    // Validation and conversion to text are done before the transaction starts. The checkpoints
    // are evaluated inside it against the settings just written, so an evaluation that fails takes
    // the new settings back with it.
    return store.transaction([&](Db& db) -> Result<goals::GoalProgress> {
        KV_TRY_STATUS(put_setting_text(db, session_setting_key(kGoalPrefix, session_id), text));
        return evaluate_goal_checkpoints(db, session_id);
    });
}

namespace {

// Carries what was read under the lock to the ranking, which needs no database.
struct LeaderboardRows {
    leaderboard::LeaderboardSettings settings;
    std::vector<leaderboard::DonationRow> rows;
};

// Columns donor_name, source, amount_vnd, created_at, rowid.
Status collect_donation_rows(Statement& st, std::vector<leaderboard::DonationRow>& out) {
    // Rows are appended to out, and those read before a failing step stay in it, so callers must
    // drop out on an error.
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) return ok_status();
        out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_int64(4)});
    }
}

Status read_counted_rows(Db& db, std::string_view session_id, std::vector<leaderboard::DonationRow>& out) {
    KV_TRY(auto st, db.prepare(kLeaderboardRows));
    st.bind_text(1, session_id);
    return collect_donation_rows(st, out);
}

// The settings and the counted rows in one read, so they come from one state.
Result<LeaderboardRows> read_leaderboard_rows(Db& db, std::string_view session_id) {
    LeaderboardRows out;
    KV_TRY(out.settings, load_leaderboard_settings(db, session_id));
    KV_TRY_STATUS(read_counted_rows(db, session_id, out.rows));
    return out;
}

// The notes of the running standings live in this connection's temporary
// schema: nothing of them reaches the database file, a backup or an export,
// and they are written inside the writer's own transaction, so a write that
// rolls back leaves no note. An inserted donation is noted by its id; an
// update of a column the standings read, or a delete, counts one change of
// the history (the totals are then built again). The tables are made once
// per connection; a connection name tells a keeper's mark from another
// connection's.
constexpr std::string_view kNoteObjects[] = {"leaderboard_notes_mark", "leaderboard_donation_notes",
                                             "leaderboard_donation_inserted", "leaderboard_donation_updated",
                                             "leaderboard_donation_deleted"};
// Temporary triggers fire for this connection's writes; commits by others are noticed through
// data_version instead. AUTOINCREMENT is essential: notes are deleted once read, and a plain key
// could start again at 1 in the emptied table, putting a new note below a keeper's last_note where
// it would be missed.
constexpr const char* kNoteSchema =
    "CREATE TEMP TABLE IF NOT EXISTS leaderboard_notes_mark(connection TEXT NOT NULL, trimmed INTEGER NOT NULL, "
    "changes INTEGER NOT NULL);"
    "CREATE TEMP TABLE IF NOT EXISTS leaderboard_donation_notes(seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "donation_id TEXT NOT NULL);"
    "CREATE TEMP TRIGGER IF NOT EXISTS leaderboard_donation_inserted AFTER INSERT ON main.donations BEGIN "
    "INSERT INTO leaderboard_donation_notes(donation_id) VALUES(new.id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS leaderboard_donation_updated AFTER UPDATE OF "
    "session_id,source,donor_name,amount_vnd,status,archived_at,created_at ON main.donations BEGIN "
    "UPDATE leaderboard_notes_mark SET changes=changes+1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS leaderboard_donation_deleted AFTER DELETE ON main.donations BEGIN "
    "UPDATE leaderboard_notes_mark SET changes=changes+1; END;";
// In SQLite, CROSS JOIN fixes the order: the few notes are walked first and each donation is
// looked up by id. The range excludes its start and includes its end, so last_note 7 with newest 9
// reads notes 8 and 9. Notes of other sessions' donations yield no row.
constexpr const char* kNotedRows =
    "SELECT d.donor_name,d.source,d.amount_vnd,d.created_at,d.rowid FROM leaderboard_donation_notes n "
    "CROSS JOIN main.donations d ON d.id=n.donation_id WHERE n.seq>? AND n.seq<=? AND d.session_id=? "
    "AND d.status='accepted' AND d.archived_at IS NULL AND d.donor_name IS NOT NULL AND d.amount_vnd IS NOT NULL";

struct NoteMark {
    std::string connection;
    std::int64_t trimmed = 0;  // notes up to this one are gone
    // The triggers run per row, so an update of three donations adds 3. The number is compared for
    // equality only, and its size has no meaning.
    std::int64_t changes = 0;
};

Result<NoteMark> ensure_note_schema(Db& db) {
    {
        // Counting the five objects first spares the schema statements on every later read. Adding
        // a table or trigger means changing the name list, the placeholders, the loop bound and
        // the comparison with 5 together.
        KV_TRY(auto st, db.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name IN (?,?,?,?,?)"));
        for (int i = 0; i < 5; ++i) st.bind_text(i + 1, kNoteObjects[i]);
        KV_TRY(bool row, st.step());
        if (!row || st.column_int64(0) != 5) {
            KV_TRY_STATUS(db.exec(kNoteSchema));
            // Inserts the single mark row with a new id for this connection. If the row exists
            // already it is kept, because a new id would invalidate every keeper's mark.
            KV_TRY(auto named, db.prepare("INSERT INTO leaderboard_notes_mark(connection,trimmed,changes) "
                                          "SELECT ?,0,0 WHERE NOT EXISTS(SELECT 1 FROM leaderboard_notes_mark)"));
            KV_TRY_STATUS(named.bind_text(1, new_id()).run());
        }
    }
    KV_TRY(auto st, db.prepare("SELECT connection,trimmed,changes FROM leaderboard_notes_mark"));
    KV_TRY(bool row, st.step());
    if (!row) return Error("leaderboard_notes_missing", "the leaderboard's note mark is missing");
    return NoteMark{st.column_text(0), st.column_int64(1), st.column_int64(2)};
}

Result<std::int64_t> single_int(Db& db, const char* sql, std::optional<std::int64_t> bound = std::nullopt) {
    KV_TRY(auto st, db.prepare(sql));
    if (bound) st.bind_int64(1, *bound);
    KV_TRY(bool row, st.step());
    if (!row) return Error("sqlite_no_row", std::string("no row from ") + sql);
    return st.column_int64(0);
}

Result<features::LeaderboardChanges> read_changes_on(Db& db, std::string_view session_id,
                                                     const std::optional<features::LeaderboardReadMark>& since) {
    features::LeaderboardChanges out;
    KV_TRY(auto notes, ensure_note_schema(db));
    // SQLite changes this value when another connection commits. It is read before the rows, so a
    // commit landing in between leaves an older version in the mark and the next read starts over
    // instead of missing it.
    KV_TRY(std::int64_t data_version, single_int(db, "PRAGMA data_version"));
    // With no notes left the answer is the trimmed position, not 0. If notes up to 12 are gone,
    // newest stays 12; a mark of 0 would be behind the trimmed notes and force a full read next
    // time.
    KV_TRY(std::int64_t newest,
           single_int(db, "SELECT coalesce(max(seq),?) FROM leaderboard_donation_notes", notes.trimmed));
    // A mark behind the trimmed notes lost some to another keeper.
    out.from_start = !since || since->connection != notes.connection || since->data_version != data_version ||
                     since->history_changes != notes.changes || since->session_id != session_id ||
                     since->last_note < notes.trimmed;
    if (out.from_start) {
        // The full read already contains the donations noted so far. Their notes are still removed
        // below and the mark placed after them, or the next read would count them a second time.
        KV_TRY_STATUS(read_counted_rows(db, session_id, out.rows));
    } else {
        KV_TRY(auto st, db.prepare(kNotedRows));
        st.bind_int64(1, since->last_note).bind_int64(2, newest).bind_text(3, session_id);
        KV_TRY_STATUS(collect_donation_rows(st, out.rows));
    }
    {
        KV_TRY(auto st, db.prepare("DELETE FROM leaderboard_donation_notes WHERE seq<=?"));
        KV_TRY_STATUS(st.bind_int64(1, newest).run());
        // The position only moves forward. Take two keepers at note 5 when notes 6 and 7 arrive:
        // the first reads them and sets trimmed to 7, so the second, still at 5, is behind it and
        // reads all rows again.
        KV_TRY(auto up, db.prepare("UPDATE leaderboard_notes_mark SET trimmed=? WHERE trimmed<?"));
        KV_TRY_STATUS(up.bind_int64(1, newest).bind_int64(2, newest).run());
    }
    // Settings are not noted, so they are read afresh every time. If this fails the caller gets no
    // new mark; an old mark that lost notes above is then behind the trimmed position, and the
    // next read starts over.
    KV_TRY(out.settings, load_leaderboard_settings(db, session_id));
    out.mark = {notes.connection, data_version, notes.changes, std::string(session_id), newest};
    return out;
}

Result<leaderboard::Leaderboard> ranked(LeaderboardRows read) {
    return leaderboard::rank_board(std::move(read.settings), read.rows);
}

}  // namespace

// This overload ranks while the caller still holds the connection. save_leaderboard_settings
// relies on that: a failed ranking is then still inside its transaction and undoes the write.
Result<leaderboard::Leaderboard> load_leaderboard(Db& db, std::string_view session_id) {
    KV_TRY(auto read, read_leaderboard_rows(db, session_id));
    return ranked(std::move(read));
}

// The ranking (ICU case mapping of every name, exact sums, the sort) runs
// after the lock is released: on a long session it costs more than the read,
// and the donation road waits for that lock.
Result<leaderboard::Leaderboard> load_leaderboard(Store& store, std::string_view session_id) {
    KV_TRY(auto read, store.connection([&](Db& db) { return read_leaderboard_rows(db, session_id); }));
    return ranked(std::move(read));
}

Result<leaderboard::Leaderboard> save_leaderboard_settings(Store& store, std::string_view session_id,
                                                           const leaderboard::LeaderboardSettings& settings) {
    // The validation gives only a status here, so the text is made from the settings exactly as
    // passed in, unlike the spin wheel and the goal, which store what validation returns.
    KV_TRY_STATUS(leaderboard::validate_settings(settings));
    const std::string text = leaderboard::to_text(settings);
    return store.transaction([&](Db& db) -> Result<leaderboard::Leaderboard> {
        KV_TRY_STATUS(put_setting_text(db, session_setting_key(kLeaderboardPrefix, session_id), text));
        return load_leaderboard(db, session_id);
    });
}

// A keeper passes no mark at first and afterwards the mark of the previous answer. When from_start
// is true it must replace its totals with the rows; otherwise it adds them. Although it is a read,
// it writes to the temporary note tables, so asking again with an older mark can bring a full
// answer.
Result<LeaderboardChanges> read_leaderboard_changes(Store& store, std::string_view session_id,
                                                    const std::optional<LeaderboardReadMark>& since) {
    return store.connection([&](Db& db) { return read_changes_on(db, session_id, since); });
}

}  // namespace korvanel::store::features
