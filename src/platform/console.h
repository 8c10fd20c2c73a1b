// Whether the process has a terminal to talk to.
#pragma once

namespace korvanel::platform {

// Standard input or standard output is a terminal.
bool has_terminal();

}  // namespace korvanel::platform
