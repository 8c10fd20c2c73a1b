#include "connectors/connectors.h"

#include "connectors/gank_task.h"
#include "connectors/onecomme_task.h"

namespace korvanel::connectors {

void register_connector_tasks() {
    // Each platform client adds its line here as it lands, for example
    //   runtime::connectors::register_task_factory("wescan", &tasks::wescan::run);
    tasks::gank::register_gank();
    tasks::onecomme::register_onecomme();
}

}  // namespace korvanel::connectors
