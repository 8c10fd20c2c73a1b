// The process's limit on open descriptors. Every connection of a page, every
// file served and every socket of a source takes one, and the customary soft
// limit of 1,024 is far below what the hard limit allows.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace korvanel::platform {

struct OpenFileLimit {
    std::uint64_t soft = 0;  // in force: an open fails once this many are open
    std::uint64_t hard = 0;  // how far the soft limit may be raised
};

// The limit in force. Error "open_file_limit_failed".
Result<OpenFileLimit> open_file_limit();

// Raises the soft limit to the hard one and answers the limit in force after
// it; a limit already at its ceiling is left as it is. An unlimited hard limit
// is taken as the most the kernel lets one process open. Error
// "open_file_limit_failed" with the system error as cause.
Result<OpenFileLimit> raise_open_file_limit();

}  // namespace korvanel::platform
