/*
 * Keeps one in-memory index of the portable media folders and joins it with the stored uploads on
 * request. The feature's start fills the index through the first scan; later rescans compare
 * fingerprints and replace it as a whole when the folders differ. Lookups and merges read it under
 * the lock in the alert runtime, so they see either the old index or the new one. A merged library
 * can then be passed to refresh_media_library, which drops settings references that no longer
 * resolve.
 */
#include "alert_runtime/media_index.h"

#include "alert_runtime/alert_runtime.h"
#include "core/guarded.h"
#include "runtime/app_runtime.h"
#include "starter_art/starter_art.h"
#include "store/feature_settings.h"

namespace korvanel::runtime::alerts {

namespace {

// Both must match: an id that belongs to an audio asset does not satisfy an image reference.
bool has_asset(const alert_media::AlertMediaLibrary& library, std::string_view id, std::string_view kind) {
    for (const auto& a : library.assets) {
        if (a.id == id && a.kind == kind) return true;
    }
    return false;
}

}  // namespace

std::mutex& media_document_lock() {
    static std::mutex lock;
    return lock;
}

Status scan_portable_media(AlertRuntime& alerts, const AppConfig& config) {
    if (portable_media_folders_unset(config)) return ok_status();
    KV_TRY(auto media,
           alert_media::scan_media_roots(config.sticker_media_dir, config.sound_media_dir, config.alert_media_root));
    // Taken after the scan, so readers do not wait on the disk. A failed scan has already returned
    // and leaves the index as it was.
    KV_TRY(auto guard, alerts.portable_media.lock());
    *guard = std::move(media);
    return ok_status();
}

Result<alert_media::AlertMediaLibrary> sync_portable_media_index(AppRuntime& rt) {
    // Reads through rt.store unchecked, so the caller must have a store.
    KV_TRY(auto stored, store::features::load_alert_media(*rt.store));
    AlertRuntime* alerts = alert_runtime(rt);
    // Merging with an empty index gives the uploads the same treatment as in the normal case.
    if (alerts == nullptr) return alert_media::apply_media_records(stored, alert_media::PortableMediaIndex{});
    KV_TRY(auto guard, alerts->portable_media.lock());
    return alert_media::apply_media_records(stored, *guard);
}

std::optional<std::pair<alert_media::AlertMediaAsset, std::filesystem::path>> find_portable_media(AppRuntime& rt,
                                                                                               std::string_view id) {
    AlertRuntime* alerts = alert_runtime(rt);
    if (alerts == nullptr) return std::nullopt;
    auto guard = alerts->portable_media.lock();
    if (!guard.ok()) return std::nullopt;
    const auto& index = **guard;
    for (const auto& a : index.assets) {
        if (a.id != id) continue;
        const auto path = index.paths.find(id);
        // An asset listed without a file path counts as not found.
        if (path == index.paths.end()) return std::nullopt;
        return std::make_pair(a, path->second);
    }
    return std::nullopt;
}

Result<std::optional<alert_media::AlertMediaLibrary>> rescan_media_if_roots_changed(AppRuntime& rt) {
    AlertRuntime* alerts = alert_runtime(rt);
    if (alerts == nullptr || portable_media_folders_unset(rt.config)) {
        return std::optional<alert_media::AlertMediaLibrary>{};
    }
    // The fingerprint is compared first so that unchanged folders skip the full scan.
    KV_TRY(auto fingerprint, alert_media::media_roots_fingerprint(
                                 rt.config.sticker_media_dir, rt.config.sound_media_dir, rt.config.alert_media_root));
    {
        KV_TRY(auto guard, alerts->portable_media.lock());
        if (guard->fingerprint == fingerprint) return std::optional<alert_media::AlertMediaLibrary>{};
    }
    KV_TRY(auto scanned, alert_media::scan_media_roots(rt.config.sticker_media_dir, rt.config.sound_media_dir,
                                                       rt.config.alert_media_root));
    {
        KV_TRY(auto guard, alerts->portable_media.lock());
        // The lock was free during the scan, so another rescan may have stored the same state
        // meanwhile. Comparing again makes one of the two report the change, not both.
        if (guard->fingerprint == scanned.fingerprint) return std::optional<alert_media::AlertMediaLibrary>{};
        *guard = std::move(scanned);
    }
    // Runs after the guard's block has ended, because sync_portable_media_index takes the same
    // lock.
    KV_TRY(auto merged, sync_portable_media_index(rt));
    return std::optional<alert_media::AlertMediaLibrary>(std::move(merged));
}

Result<std::optional<::korvanel::alerts::AlertSettings>> refresh_media_library(
    AppRuntime& rt, const alert_media::AlertMediaLibrary& library) {
    KV_TRY(auto loaded, store::features::load_alert_settings(*rt.store, rt.session_id));
    // The edits go to a copy, so comparing it with the loaded settings shows whether a save is
    // needed.
    auto copy = loaded;
    ::korvanel::alerts::for_each_profile(copy, [&](std::string_view, ::korvanel::alerts::AlertProfile& p) {
        for (auto& [key, v] : p.variants) {
            // Starter ids are checked first because they are not looked up in the library; without
            // that test they could be cleared as vanished.
            if (v.media_asset_id && !starter_art::is_known_starter_image_id(*v.media_asset_id) &&
                !has_asset(library, *v.media_asset_id, "image")) {
                v.media_asset_id.reset();
            }
            if (v.chime_asset_id && !starter_art::find_starter_sound(*v.chime_asset_id) &&
                !has_asset(library, *v.chime_asset_id, "audio")) {
                v.chime_asset_id.reset();
            }
        }
    });
    if (copy == loaded) return std::optional<::korvanel::alerts::AlertSettings>{};
    KV_TRY(auto saved, store::features::save_alert_settings(*rt.store, rt.session_id, std::move(copy)));
    return std::optional<::korvanel::alerts::AlertSettings>(std::move(saved));
}

}  // namespace korvanel::runtime::alerts
