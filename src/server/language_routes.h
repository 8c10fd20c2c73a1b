// The user-interface language, one global setting ("vi" or "en").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::server::language_routes {

// "vi" unless "en" is stored; never fails (read errors give "vi").
std::string current_ui_language(runtime::AppRuntime* runtime);
// {"type": "ui.language", "payload": {"language": L}}; never fails.
nlohmann::json load_ui_language(runtime::AppRuntime* runtime);

}  // namespace korvanel::server::language_routes
