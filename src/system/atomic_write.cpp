#include "system/atomic_write.h"

#include "platform/atomic_file.h"

namespace korvanel::system {

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    if (!target.has_parent_path() || !target.has_filename()) {
        return Error("output_path_no_parent", "output path has no parent");
    }
    platform::AtomicWriteOptions options;
    options.create_parent_folders = true;
    options.mode = 0600;
    return platform::write_file_atomically(target, bytes, options);
}

}  // namespace korvanel::system
