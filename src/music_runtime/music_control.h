// The music runtime's small front doors: its start at program start, the
// dashboard's preview of a music request, and the music section of a
// support report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::music {

// Starts the skip hotkey with the stored binding and, when music is on, the
// engine install. Settings that cannot be read start nothing. Blocking.
void start_music(AppRuntime& rt);

// Queues a sample donation with the message for the dashboard's preview
// player `owner`; none on success, else the text to show the streamer.
// Blocking (reads the settings).
std::optional<std::string> submit_preview(AppRuntime& rt, std::string_view message, std::string_view amount_vnd,
                                          std::string_view platform, std::string_view owner);

// The music section of a support report. Blocking.
nlohmann::json music_status(AppRuntime& rt);

}  // namespace korvanel::runtime::music
