// What the platform's durable writes share (internal to the platform layer):
// the temporary names and the flush of a folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/atomic_file.h"

namespace korvanel::platform::detail {

// `bytes` random bytes as lower-case hex. Error "secure_random_failed".
Result<std::string> random_hex(std::size_t bytes);

// "." + name + "." + random hex + ".tmp": free in practice, and created with
// O_EXCL so a clash is noticed rather than shared.
std::string fresh_temp_name(std::string_view name);

// fsync of an open folder; a file system or handle that cannot flush a
// folder (EINVAL, or EBADF for an O_PATH handle) counts as flushed. 0 or
// the system error number.
int flush_folder(int dir);

}  // namespace korvanel::platform::detail
