/*
 * Runs the four operations on a session's event history: reset, export, import and removal of one
 * item. Apart from the export, which only hands the rows back, each changes the store, then
 * publishes, then has the features refresh what they show. Import and removal give publish_in_turn
 * both their store call and their publish step, while the reset calls its store function and
 * publishes directly.
 */
#include "runtime/event_history.h"

#include "core/json.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "runtime/review.h"
#include "store/audit_history.h"
#include "store/history_import.h"
#include "store/store.h"

namespace korvanel::runtime::events {

namespace {

// Goals and the leaderboard follow the history; their failure comes after
// the commit and is answered as an internal error.
Status refresh_after_commit(AppRuntime& rt) {
    auto refreshed = rt.features->ledger_changed(rt);
    if (refreshed.ok()) return refreshed;
    return Error(std::string(review_errors::internal), "refresh failed").with_cause(refreshed.error());
}

}  // namespace

Result<Json> reset_event_history(AppRuntime& rt) {
    auto archived_counts = store::timer_transactions::archive_session_history(*rt.store, rt.session_id);
    // Returning here keeps a failed archive from being published or refreshed; the store's own
    // error travels along as the cause.
    if (!archived_counts.ok()) {
        return Error(std::string(review_errors::internal), "archive failed").with_cause(archived_counts.error());
    }
    const auto& counts = *archived_counts;
    const Json archived = store::timer_transactions::to_json(counts);
    publish_events_history_reset(rt, archived);
    // By now the rows are archived and the reset is published, so an error returned from here does
    // not mean that nothing changed.
    KV_TRY_STATUS(refresh_after_commit(rt));
    return Json{{"ok", true}, {"archived", archived}, {"timerChanged", false}};
}

Result<HistoryBundle> export_event_history(AppRuntime& rt) {
    auto bundle = store::export_history_rows(*rt.store, rt.session_id);
    if (!bundle.ok()) return Error(std::string(review_errors::internal), "export failed").with_cause(bundle.error());
    return bundle;
}

Result<Json> import_event_history(AppRuntime& rt, const HistoryBundle& bundle) {
    // The timer state the result carries keeps its place among the others.
    auto import_bundle = [&](const store::InOrder& in_order) {
        return store::audit_history::import_history_transaction(*rt.store, rt.session_id, bundle, in_order);
    };
    auto publish = [&rt](const Json& imported) { publish_events_history_imported(rt, imported); };
    KV_TRY(auto result, publish_in_turn(rt.realtime, import_bundle, publish));
    KV_TRY_STATUS(refresh_after_commit(rt));
    return result;
}

Result<Json> remove_history_item(AppRuntime& rt, std::string_view kind, std::string_view id) {
    auto remove = [&](const store::InOrder& in_order) {
        return store::audit_history::delete_history_item(*rt.store, rt.session_id, kind, id, in_order);
    };
    auto publish = [&rt](const Json& removed) {
        // The timer goes out before the removal, both within the same turn. Indexing a const Json
        // inserts nothing, so the removal's result has to carry a "timer" member.
        publish_timer_state_json(rt, removed["timer"]);
        publish_events_history_removed(rt, removed);
    };
    KV_TRY(auto result, publish_in_turn(rt.realtime, remove, publish));
    KV_TRY_STATUS(refresh_after_commit(rt));
    return result;
}

}  // namespace korvanel::runtime::events
