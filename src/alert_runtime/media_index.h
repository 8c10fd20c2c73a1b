// The running program's side of the alert media library: the one portable
// media index (behind its own lock in the alert runtime), the merged view of stored and
// portable media, the lookup of a portable file by id, the rescan when the
// folders changed and the clean-up of settings that name vanished media.
//
// The index lock is held only to compare fingerprints, swap in a new index,
// merge and look up; never across a scan, a fingerprint or a store access.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "alert_media/media.h"
#include "alerts/settings.h"
#include "core/app_config.h"
#include "core/error.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::alerts {

class AlertRuntime;

inline constexpr const char* kPortableMediaLockPoisoned = "portable media lock poisoned";

// True for a configuration made without the two portable folders (a runtime
// for the engine alone): nothing is scanned and the index stays empty.
inline bool portable_media_folders_unset(const AppConfig& config) {
    return config.sticker_media_dir.empty() && config.sound_media_dir.empty();
}

// Held around every read-change-store of the stored media document (the
// upload, rename and delete routes, and the configuration restore), so two
// of them never lose each other's change.
std::mutex& media_document_lock();

// Blocking. The feature's first scan of the folders (nothing when they are
// unset); a failing scan fails the feature's start.
Status scan_portable_media(AlertRuntime& alerts, const AppConfig& config);
// The stored uploads with the index merged in (the uploads alone without the
// alerts feature). Fails with the store's error
// or "portable media lock poisoned".
Result<alert_media::AlertMediaLibrary> sync_portable_media_index(AppRuntime& runtime);
// The index's asset with exactly this id and its file; none when absent,
// without the alerts feature or when the lock is poisoned.
std::optional<std::pair<alert_media::AlertMediaAsset, std::filesystem::path>> find_portable_media(AppRuntime& runtime,
                                                                                               std::string_view id);
// Blocking. The merged view when the folders changed and the index was
// replaced; none when nothing changed (or another rescan got there first,
// or the runtime has no alerts feature).
Result<std::optional<alert_media::AlertMediaLibrary>> rescan_media_if_roots_changed(AppRuntime& runtime);
// Clears every media and chime reference that names neither a starter file
// nor an asset of the right kind in `library`; saves and answers the
// settings when that changed anything, none otherwise.
Result<std::optional<::korvanel::alerts::AlertSettings>> refresh_media_library(
    AppRuntime& runtime, const alert_media::AlertMediaLibrary& library);

}  // namespace korvanel::runtime::alerts
