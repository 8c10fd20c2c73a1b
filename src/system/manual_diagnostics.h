// The support report's summaries copy a fixed list of keys out of a record;
// this is the step that copies one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace korvanel::system::manual_diagnostics {

// The key and a deep copy of its value (null included) when `source` is an
// object holding the key; otherwise nothing.
std::optional<std::pair<std::string, Json>> copy_listed_key(const Json& source, std::string_view key);

}  // namespace korvanel::system::manual_diagnostics
