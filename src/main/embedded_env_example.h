// The text of the .env.example shipped at the top of the source tree,
// compiled in so that an installed binary can write the first .env of a
// root that has no .env.example.
#pragma once

#include <string_view>

namespace korvanel::main {
extern const std::string_view kEmbeddedEnvExample;
}
