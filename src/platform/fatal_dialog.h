// The last word of a start-up that failed: the text always goes to standard
// error; on a desktop session with zenity available it is also shown in an
// error dialog. The dialog is waited for at most `dialog_limit`, so a stuck
// desktop never keeps the process alive.
#pragma once

#include <chrono>
#include <string_view>

namespace korvanel::platform {

void show_fatal_error(std::string_view title, std::string_view message, bool allow_dialog = true,
                      std::chrono::seconds dialog_limit = std::chrono::seconds(120));

}  // namespace korvanel::platform
