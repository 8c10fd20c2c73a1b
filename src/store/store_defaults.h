// Starter files of the packaged edition: copied once per profile from the
// read-only install folder into the writable root after every file has been
// checked against the digests of the manifest. The user's own files are never
// replaced.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace korvanel {
struct AppConfig;
}

namespace korvanel::store::store_defaults {

struct Locations {
    bool packaged = false;
    std::filesystem::path root;           // install folder, holds "StoreDefaults"
    std::filesystem::path writable_root;  // where the profile's files live
};

// Does nothing in the portable edition or once the marker
// "data/store-defaults-v1.complete" exists.
Status install(const Locations& locations);
// From the configuration: packaged, root and writable_root.
Status install(const AppConfig& config);
// Fails with "Store defaults cannot use links" when the path or an existing
// folder above it is a symbolic link. The walk stops at stop_at (inclusive)
// when given: the folders above the install folder and the writable root are
// the system's and the user's own layout (a home folder that is itself a link
// is common on Linux), not something a package can plant.
Status check_no_reparse_points(const std::filesystem::path& path,
                               const std::filesystem::path& stop_at = {});

}  // namespace korvanel::store::store_defaults
