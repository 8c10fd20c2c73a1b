#include "system/manual_diagnostics.h"

namespace korvanel::system::manual_diagnostics {

std::optional<std::pair<std::string, Json>> copy_listed_key(const Json& source, std::string_view key) {
    if (!source.is_object()) return std::nullopt;
    const auto it = source.find(key);
    if (it == source.end()) return std::nullopt;
    return std::pair<std::string, Json>(std::string(key), *it);
}

}  // namespace korvanel::system::manual_diagnostics
