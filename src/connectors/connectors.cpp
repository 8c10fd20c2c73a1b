/*
 * Start-up wiring that connects the platform clients to the supervisor by calling their
 * registration functions one after another.
 */
#include "connectors/connectors.h"

#include "connectors/gank_task.h"
#include "connectors/onecomme_task.h"
#include "connectors/streamelements_task.h"
#include "connectors/streamlabs_task.h"
#include "connectors/tasks/youtube_web/youtube_web_task.h"
#include "connectors/wescan_task.h"
#include "connectors/youtube_web/youtube_web.h"
#include "connectors/zypage_task.h"

namespace korvanel::connectors {

// Gank's call covers more than its socket task: register_gank also registers map_membership as the
// payload mapper for "gank_webhook".
void register_connector_tasks() {
    // A new platform client adds its registration here.
    tasks::gank::register_gank();
    tasks::onecomme::register_onecomme();
    tasks::streamelements::register_streamelements_tasks();
    tasks::streamlabs::register_streamlabs_tasks();
    tasks::wescan::register_wescan();
    tasks::zypage::register_zypage();
    youtube_web::register_youtube_web_readers();
    tasks::youtube_web::register_youtube_web_task();
}

}  // namespace korvanel::connectors
