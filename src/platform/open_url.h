// Opening an address in the user's default browser (xdg-open), started
// without a shell and not waited for.
#pragma once

#include <string_view>

#include "core/error.h"

namespace korvanel::platform {

// Only http:// and https:// URLs without control characters or spaces are
// opened; others fail with "open_url_refused". A failure to start the opener
// is "open_url_failed".
Status open_url(std::string_view url);

// The check open_url applies, for callers that want to tell the user first.
bool is_openable_url(std::string_view url);

}  // namespace korvanel::platform
