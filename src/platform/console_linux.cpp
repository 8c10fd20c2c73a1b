/*
 * Asks isatty about standard input, then output; standard error is not consulted.
 */
#include "platform/console.h"

#include <unistd.h>

namespace korvanel::platform {

bool has_terminal() { return ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1; }

}  // namespace korvanel::platform
