// Replacing a whole file so that a reader sees the old or the new content,
// never a mix, even after a crash.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace korvanel::system {

// Creates the target's folder when missing, writes a temporary file of its own
// beside the target, flushes it to disk, renames it over the target and flushes the
// folder. The old file stays until the rename replaces it, so a crash at any
// point leaves one whole file. Error "output path has no parent" for a target
// without a folder; otherwise the file-system error.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace korvanel::system
