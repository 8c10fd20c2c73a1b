#include "alerts/settings.h"
#include "core/json.h"

namespace korvanel::alerts {

Result<AlertSettings> restore_alert_settings(const Json& entry) {
    KV_TRY(auto settings, read_alert_settings_value(entry));
    return validate_alert_settings(std::move(settings));
}

}  // namespace korvanel::alerts
