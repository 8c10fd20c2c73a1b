/*
 * Runs the import through publish_in_turn: the store operation takes its turn inside its
 * transaction, and once it succeeds the timer, the wheel settings and the import result are
 * published at that turn. The features then learn that the ledger changed.
 */
#include "runtime/migration_import.h"

#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "runtime/review.h"
#include "store/feature_settings.h"
#include "store/history_import.h"

namespace korvanel::runtime::events {

Result<nlohmann::json> import_v382_export(AppRuntime& rt, const HistoryBundle& history,
                                          const std::optional<nlohmann::json>& spinwheel) {
    const nlohmann::json wheel =
        spinwheel && !spinwheel->is_null() ? *spinwheel : store::features::default_spinwheel_settings();
    auto import_bundle = [&](const store::InOrder& in_order) {
        return store::audit_history::import_spinwheel_history(*rt.store, rt.session_id, history, wheel, in_order);
    };
    auto publish = [&rt](const nlohmann::json& imported) {
        publish_timer_state_json(rt, imported["timer"]);
        publish_spinwheel_settings(rt, imported["spinwheel"]);
        publish_events_v382_imported(rt, imported);
    };
    KV_TRY(auto result, publish_in_turn(rt.realtime, import_bundle, publish));
    auto refreshed = rt.features->ledger_changed(rt);
    // The import is already stored and published here, so this error reports only the failed
    // refresh and undoes nothing.
    if (!refreshed.ok()) {
        return Error(std::string(review_errors::internal), "refresh failed").with_cause(refreshed.error());
    }
    return result;
}

}  // namespace korvanel::runtime::events
