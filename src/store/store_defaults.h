// Starter files of the packaged edition: copied once per profile from the
// read-only install folder into the writable root after every file has been
// checked against the digests of the manifest. The user's own files are never
// replaced.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace korvanel::store::store_defaults {

struct Locations {
    bool packaged = false;
    std::filesystem::path root;           // install folder, holds "StoreDefaults"
    std::filesystem::path writable_root;  // where the profile's files live
};

// Does nothing in the portable edition or once the marker
// "data/store-defaults-v1.complete" exists.
Status install(const Locations& locations);
// Fails when the path or any existing folder above it is a link.
Status check_no_reparse_points(const std::filesystem::path& path);

}  // namespace korvanel::store::store_defaults
