// The connector clients' front door: the task kit, the field helpers and the
// registration of the platform tasks with the supervision.
#pragma once

#include <span>
#include <string_view>

#include "connectors/tasks/fields.h"
#include "connectors/tasks/kit.h"

namespace korvanel::connectors {

// Offers every platform task of this build to the supervisor by source key.
// Called once at start-up before the first reconciliation. A source whose
// client is not in this build stays unregistered, and its status says
// "connector_not_available" when the settings select it.
void register_connector_tasks();

// One alert kind a source's events take: the source as its connection row
// names it, the platform whose alert profile shows the alert, and the kind
// (the variant key) it looks for there.
struct SourceAlertKind {
    std::string_view source;
    std::string_view platform;
    std::string_view kind;
};
// Every kind of every source, grouped by source.
std::span<const SourceAlertKind> source_alert_kinds();

}  // namespace korvanel::connectors
