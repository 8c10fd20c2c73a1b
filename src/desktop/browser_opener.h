// The tray's "Open": the dashboard in the user's default browser, through
// the desktop's own opener (xdg-open).
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace korvanel::desktop {

// Waits for the opener's verdict, so that a desktop without a browser is
// reported ("open_url_failed") instead of passing silently. An opener still
// running after `hand_off_limit` counts as a success: without a desktop
// handler, xdg-open runs the browser itself and lives as long as it does.
Status open_dashboard_in_browser(const std::string& url,
                                 std::chrono::milliseconds hand_off_limit = std::chrono::seconds(5));

}  // namespace korvanel::desktop
