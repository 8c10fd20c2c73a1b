// Whether the dashboard offers the alert kind a mapped event takes: the
// alert of the event looks for that kind on its platform's profile, so a
// kind a mapping sends and the source's row lacks would show nothing. Every
// mapping's table test asks it of each event it maps.
#pragma once

#include <algorithm>
#include <string_view>

#include "connectors/connectors.h"
#include "engine_records/money_event.h"
#include "runtime/connectors/settings.h"
#include "runtime/events.h"

namespace korvanel::connectors {

// An alert-only event (a gift received) names its kind beside the event.
inline bool alert_kind_listed(std::string_view source, const runtime::MoneyEvent& event, std::string_view kind) {
    const auto platform = runtime::connectors::canonical_source_name(event.source);
    const auto rows = source_alert_kinds();
    return platform && std::any_of(rows.begin(), rows.end(), [&](const SourceAlertKind& row) {
               return row.source == source && row.platform == *platform && row.kind == kind;
           });
}

inline bool alert_kind_listed(std::string_view source, const runtime::MoneyEvent& event) {
    return alert_kind_listed(source, event, runtime::events::event_kind_name(event));
}

}  // namespace korvanel::connectors
