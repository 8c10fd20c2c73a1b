#include "connectors/connectors.h"

namespace korvanel::connectors {

void register_connector_tasks() {
    // Each platform client adds its line here as it lands, for example
    //   runtime::connectors::register_task_factory("wescan", &tasks::wescan::run);
}

}  // namespace korvanel::connectors
