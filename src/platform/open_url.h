// Opening an address in the user's default browser and a folder in the file
// manager. Both go through the desktop's opener (xdg-open, looked up on
// PATH), started without a shell with the address or the folder as its one
// argument, so nothing in either is read as an option or a command.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace korvanel::platform {

// Only http:// and https:// URLs without control characters or spaces are
// opened; others fail with "open_url_refused". A failure to start the opener
// is "open_url_failed". Not waited for.
Status open_url(std::string_view url);

// open_url, then waits for the opener's verdict, so that a desktop without
// a browser is reported ("open_url_failed", the opener's end as cause)
// instead of passing silently. An opener still running after
// `hand_off_limit` counts as a success: without a desktop handler, xdg-open
// runs the browser itself and lives as long as it does.
Status open_url_and_wait(std::string_view url,
                         std::chrono::milliseconds hand_off_limit = std::chrono::milliseconds(5000));

// The check open_url applies, for callers that want to tell the user first.
bool is_openable_url(std::string_view url);

// Shows a folder in the file manager, waited for up to `hand_off_limit` for
// the opener's verdict as open_url_and_wait is. "open_folder_refused" for a
// path that is not absolute or not a folder; "open_folder_failed" when the
// opener cannot start or reports failure.
Status open_folder(const std::filesystem::path& folder,
                   std::chrono::milliseconds hand_off_limit = std::chrono::milliseconds(5000));

}  // namespace korvanel::platform
