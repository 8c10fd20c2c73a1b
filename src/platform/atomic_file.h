// Replacing a file so that a reader sees either the old or the new content,
// never a mix, even after a crash: write a temporary file in the same folder,
// flush it to disk, rename it over the target, flush the folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel::platform {

struct AtomicWriteOptions {
    unsigned mode = 0600;  // permission bits of the new file
    // Temporary file name in the target's folder; empty: "." + target name +
    // "." + pid + ".tmp".
    std::string temp_name;
    bool create_parent_folders = false;
    // Every folder from the root down is opened without following a link,
    // each relative to the one before it, so a link (also one swapped in
    // while writing) is refused rather than written through; the target is
    // read as an absolute path.
    bool refuse_linked_folders = false;
};

// Errors: "atomic_write_no_parent", "atomic_write_linked_folder",
// "atomic_write_failed" (with the system error as cause). A temporary file left by a failed write is removed when it
// was created by this call.
Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             const AtomicWriteOptions& options = {});

}  // namespace korvanel::platform
