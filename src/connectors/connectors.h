// The connector clients' front door: the task kit, the field helpers and the
// registration of the platform tasks with the supervision.
#pragma once

#include "connectors/tasks/fields.h"
#include "connectors/tasks/kit.h"

namespace korvanel::connectors {

// Offers every platform task of this build to the supervisor by source key.
// Called once at start-up before the first reconciliation. A source whose
// client is not in this build stays unregistered, and its status says
// "connector_not_available" when the settings select it.
void register_connector_tasks();

}  // namespace korvanel::connectors
