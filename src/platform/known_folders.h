// The user's standard folders (XDG base directories on Linux).
#pragma once

#include <filesystem>
#include <optional>

namespace korvanel::platform {

// $XDG_DATA_HOME, else $HOME/.local/share; nullopt when neither is usable
// (relative values are ignored, as the XDG rules say).
std::optional<std::filesystem::path> user_data_home();
// $HOME, else the password database entry.
std::optional<std::filesystem::path> home_folder();

}  // namespace korvanel::platform
