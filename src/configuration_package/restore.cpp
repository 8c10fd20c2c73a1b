/*
 * Applies a staged configuration package at the next start, in steps that a cut-off leaves ready
 * to be finished or undone. stage_restore puts the request and the package into the restore
 * folder; apply_pending_restore later hands them to fresh_commit, or to recover when a journal is
 * already there. A commit copies the originals, writes the journal, replaces the asset files and
 * then stores the rows together with the journal's id. That id, read back from the database, tells
 * recover whether to finish the cleanup or put the copies back. The outcome is written before the
 * journal is removed, and the journal goes last.
 */
#include "configuration_package/restore.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/app_config.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/user_secret.h"
#include "runtime/connectors/sealed.h"
#include "runtime/connectors/settings.h"
#include "store/configuration_rows.h"
#include "store/store.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::configuration_package::restore {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "korvanel::configuration_package::restore";
constexpr std::string_view kAlreadyStaged = "Đã có một lần khôi phục đang chờ. Hãy mở lại app trước.";
constexpr std::string_view kInterrupted =
    "Khôi phục bị gián đoạn và chưa hoàn tác xong. Giữ nguyên thư mục, kiểm tra dung lượng/quyền ghi rồi mở lại app.";
constexpr std::string_view kRestored = "Đã khôi phục cấu hình và tài nguyên.";
constexpr std::string_view kNotRestored =
    "Không khôi phục được; đã giữ lại cấu hình cũ. Kiểm tra file, dung lượng trống và quyền ghi rồi nhập lại.";
// A commit cut off (the program killed, the power gone) and undone at the
// next start: nothing was wrong with the file, the space or the rights.
constexpr std::string_view kCutOffUndone =
    "Lần khôi phục trước bị gián đoạn (app đã tắt giữa chừng) nên đã được hoàn tác: cấu hình và tài nguyên vẫn như "
    "trước, không có gì thay đổi. Hãy nhập lại gói nếu vẫn muốn khôi phục.";

// not_restored is a commit that failed while the program ran; cut_off is one that a later start
// found unfinished and undid. The two give the user different messages.
enum class Outcome { restored, not_restored, cut_off };

Error restore_failure(std::string_view text) { return Error("configuration_restore_failed", std::string(text)); }

// The system's number stays with the error: a full disk is told apart.
Error os_failure(const fs::path& path, int err) {
    return Error("configuration_restore_failed", path.string() + ": " + std::strerror(err)).with_os_code(err);
}

// lstat does not follow links, so a dangling link counts as present. A failure of lstat for
// whatever reason counts as absent.
bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A link to a regular file is not a plain file here.
bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Can be repeated after a cut-off: a missing file is a success. Something that is not a regular
// file, such as a folder, is left where it is and also reported as success.
Status remove_regular(const fs::path& path) {
    KV_TRY_STATUS(reject_links(path));
    if (!is_plain_file(path)) return ok_status();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure(path, errno);
    return ok_status();
}

// Test builds only: a commit SIGKILLed at a named point, to prove that the
// next start finishes or undoes it.
void maybe_killed_at(std::string_view point) {
#ifdef KORVANEL_TEST_SEAM
    const char* wanted = std::getenv("KORVANEL_TEST_RESTORE_KILL");
    // SIGKILL cannot be caught, so no destructor or handler gets to tidy up before the next start.
    if (wanted != nullptr && point == wanted) ::kill(::getpid(), SIGKILL);
#else
    (void)point;
#endif
}

// One asset file the commit replaces or creates. The key is its package path and the destination
// is where that path led at commit time. With existed false there is no copy, and undoing means
// removing the file.
struct Original {
    std::string key;
    std::string destination;
    bool existed = false;
};

// An entry's position is its number in "original-<n>" and in the temporary's name, so the order
// must not change once the journal is written. The id is also what the transaction stores as its
// marker.
struct Journal {
    std::string id;
    std::vector<Original> entries;
};

std::string journal_text(const Journal& journal) {
    OrderedJson entries = OrderedJson::array();
    for (const auto& e : journal.entries) {
        entries.push_back(OrderedJson{{"key", e.key}, {"destination", e.destination}, {"existed", e.existed}});
    }
    return write_ordered(OrderedJson{{"id", journal.id}, {"entries", std::move(entries)}});
}

// Checks the shape alone. Whether the id is a UUID and the targets are allowed is for recover to
// judge.
Result<Journal> read_journal(const fs::path& path) {
    KV_TRY(auto text, read_bounded_file(path, 2'097'152));
    KV_TRY(auto doc, parse_json(text));
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string() || !doc.contains("entries") ||
        !doc["entries"].is_array()) {
        return restore_failure("invalid restore journal");
    }
    Journal out;
    out.id = doc["id"].get<std::string>();
    for (const auto& e : doc["entries"]) {
        if (!e.is_object() || !e.contains("key") || !e["key"].is_string() || !e.contains("destination") ||
            !e["destination"].is_string() || !e.contains("existed") || !e["existed"].is_boolean()) {
            return restore_failure("invalid restore journal");
        }
        out.entries.push_back({e["key"].get<std::string>(), e["destination"].get<std::string>(),
                               e["existed"].get<bool>()});
    }
    return out;
}

// Numbers follow the journal and may have gaps: if entries 0 and 2 existed and 1 did not, the
// folder holds original-0 and original-2.
fs::path original_path(const fs::path& folder, std::size_t n) { return folder / ("original-" + std::to_string(n)); }

// The temporary beside the n-th journaled asset, named so that a start which
// finds the journal knows what a write cut off in the streamer's folders
// left there.
std::string asset_temp_name(std::size_t n) { return ".tmpkorvanel-restore-" + std::to_string(n); }

// Has to name the same file write_asset uses as its temporary, or cleanup_journal would miss the
// leftover. For "/media/al/a.png" and 3 it is "/media/al/.tmpkorvanel-restore-3".
fs::path asset_temp_path(const std::string& destination, std::size_t n) {
    return fs::path(destination).parent_path() / asset_temp_name(n);
}

Status write_asset(const fs::path& target, std::string_view bytes, std::size_t n) {
    return write_file_atomically(target, bytes, asset_temp_name(n));
}

// A temporary of this folder's own writes, whole or not, that a cut-off left
// under a name: ".tmp..." or the platform's ".<name>.<random>.tmp".
bool is_temporary_name(const std::string& name) {
    // ".tmpkorvanel-restore-3" fits the first form and ".journal.json.x1.tmp" the second;
    // "journal.json" fits neither.
    return name.starts_with(".tmp") || (name.starts_with(".") && name.ends_with(".tmp"));
}

// Best effort: a leftover is litter, not a reason to stop the start.
void remove_leftover_temporaries(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    // The names are gathered first and removed afterwards, because removing entries during a
    // directory walk leaves it open what the walk still sees. A folder that is missing or cannot
    // be read simply ends the walk.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_temporary_name(it->path().filename().string())) leftovers.push_back(it->path());
    }
    for (const auto& leftover : leftovers) {
        if (auto removed = remove_regular(leftover); !removed.ok()) {
            log::warn(kTarget, "Restore leftover not removed", {{"error", removed.error().message()}});
        }
    }
}

bool is_copy_name(const std::string& name) {
    constexpr std::string_view kPrefix = "original-";
    // "original-12" is a copy; "original-" and "original-1a" are not, and stay.
    return name.size() > kPrefix.size() && name.starts_with(kPrefix) &&
           name.find_first_not_of("0123456789", kPrefix.size()) == std::string::npos;
}

// The journal goes last: as long as it is there, the next start finishes
// this cleanup, so a cut-off never strands the copies or the package. It is
// first written again without its entries: the files are settled, and a
// start that finds it so must not put anything back from copies that may
// already be gone.
Status cleanup_journal(const fs::path& folder, const Journal& journal) {
    // Before the entries go: they say where a cut-off write left its file.
    for (std::size_t i = 0; i < journal.entries.size(); ++i) {
        KV_TRY_STATUS(remove_regular(asset_temp_path(journal.entries[i].destination, i)));
    }
    // A journal without entries was settled by an earlier cleanup, so the run goes straight on to
    // the removals.
    if (!journal.entries.empty()) {
        KV_TRY_STATUS(write_file_atomically(folder / "journal.json", journal_text(Journal{journal.id, {}})));
        maybe_killed_at("after_journal_settled");
    }
    // Every copy in the folder, also those an earlier cut-off left behind.
    std::error_code ec;
    std::vector<fs::path> copies;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_copy_name(it->path().filename().string())) copies.push_back(it->path());
    }
    // Unlike the sweep for temporaries, a failed walk stops here: the package and journal stay,
    // and the next start tries again.
    if (ec) return Error("configuration_restore_failed", folder.string() + ": " + ec.message());
    for (const auto& copy : copies) KV_TRY_STATUS(remove_regular(copy));
    maybe_killed_at("after_copies_removed");
    // Must go before the journal: a start that found the package without a journal would commit it
    // afresh.
    KV_TRY_STATUS(remove_regular(folder / "pending.korvanel"));
    maybe_killed_at("after_package_removed");
    KV_TRY_STATUS(remove_regular(folder / "journal.json"));
    maybe_killed_at("after_journal_removed");
    return ok_status();
}

// The outcome the dashboard shows. Written before the journal's cleanup:
// once the journal is gone nothing tells a later start what happened, so a
// cut-off between the two must find the outcome already there.
Status record_outcome(const fs::path& folder, const std::string& request_id, Outcome outcome) {
    // The id written is the staging request's, not the journal's. Both not_restored and cut_off
    // count as no success; "interrupted" sets them apart.
    const bool success = outcome == Outcome::restored;
    const std::string_view message = success ? kRestored : outcome == Outcome::cut_off ? kCutOffUndone : kNotRestored;
    const Json status{
        {"id", request_id}, {"success", success}, {"message", message}, {"interrupted", outcome == Outcome::cut_off}};
    KV_TRY_STATUS(write_file_atomically(folder / "status.json", write_sorted(status)));
    maybe_killed_at("after_outcome");
    return ok_status();
}

// Puts every replaced file back (files the commit created are removed).
Status put_back(const AppConfig& config, const fs::path& folder, const Journal& journal) {
    // Last entry first. The test reads i before the decrement, so three entries give 2, 1, 0 and
    // an empty journal gives no round, without the unsigned index wrapping inside the loop.
    for (std::size_t i = journal.entries.size(); i-- > 0;) {
        const auto& entry = journal.entries[i];
        KV_TRY(auto target, resolve_asset_path(config, entry.key));
        // If the folder settings changed since the commit, the copy would land in the new folder
        // while the replaced file stayed in the old one. Stopping keeps the journal, so the undo
        // can run once the old path is back.
        if (target.string() != entry.destination) {
            return restore_failure("Thư mục đã đổi sau khi khôi phục bị gián đoạn. Hãy dùng lại đường dẫn cũ để hoàn tác.");
        }
        // Repeating this is harmless: the copies stay until cleanup_journal, so an undo that was
        // itself cut off can start over from the last entry.
        if (entry.existed) {
            KV_TRY(auto bytes, read_bounded_file(original_path(folder, i), kAssetFileLimit));
            KV_TRY_STATUS(write_asset(target, bytes, i));
        } else {
            KV_TRY_STATUS(remove_regular(target));
        }
    }
    maybe_killed_at("after_undo_files");
    return ok_status();
}

// The order matters: files, then outcome, then cleanup. An error in the first two leaves the
// journal untouched, and the next start takes the undo up again.
Status undo_restore(const AppConfig& config, const fs::path& folder, const Journal& journal,
                    const std::string& request_id, Outcome outcome) {
    KV_TRY_STATUS(put_back(config, folder, journal));
    KV_TRY_STATUS(record_outcome(folder, request_id, outcome));
    return cleanup_journal(folder, journal);
}

// The restored sign-in is sealed again for the user who restores it.
Result<std::string> file_bytes_for_target(std::string_view key, const std::string& bytes) {
    if (key != "connections/google.dpapi") return bytes;
    return platform::user_secret::protect(bytes, youtube_oauth::kTokenDescription);
}

// Secrets in the package travel open; here they are sealed with this PC's
// settings key before the transaction stores them.
Status seal_secrets(Snapshot& snapshot, const runtime::connectors::SettingsKey& key) {
    auto& settings = snapshot.settings;
    if (auto it = settings.find("connector_runtime_settings"); it != settings.end()) {
        // A setting that is not an object or lacks "plaintext" becomes null, and that null is
        // sealed like other content.
        Json plaintext = it->second.is_object() && it->second.contains("plaintext") ? it->second["plaintext"]
                                                                                    : Json(nullptr);
        // The document is parsed and normalised for the sake of two fields; the remaining ones go
        // on exactly as the package had them.
        if (plaintext.is_object() && plaintext.contains("youtubeProvider") && plaintext["youtubeProvider"] == "youtube") {
            KV_TRY(auto document, runtime::connectors::parse_connector_settings(write_sorted(plaintext)));
            runtime::connectors::normalize_connector_settings(document);
            plaintext["youtubeProvider"] = document.youtube_provider;
            plaintext["youtubeWebUrl"] = document.youtube_web_url ? Json(*document.youtube_web_url) : Json(nullptr);
        }
        KV_TRY(auto sealed, runtime::connectors::encrypt_packaged_secret(key, plaintext));
        it->second = Json{{"encrypted", sealed}, {"plaintext", nullptr}, {"version", 7}};
    }
    // The folders are this PC's own; a package naming others would send the
    // media scan wherever it says.
    if (auto it = settings.find("donation_alert_media.v1"); it != settings.end() && it->second.is_object()) {
        it->second.erase("imageDirectory");
        it->second.erase("audioDirectory");
    }
    if (auto it = settings.find("throwing_sticker_auth_token.v1"); it != settings.end()) {
        // The setting may be missing, but once present it must hold a text token. A refusal here
        // comes before fresh_commit writes its journal, so there is nothing to undo.
        if (!it->second.is_object() || !it->second.contains("portableToken") ||
            !it->second["portableToken"].is_string()) {
            return restore_failure("invalid VTS token");
        }
        std::string token = it->second["portableToken"].get<std::string>();
        auto sealed = runtime::connectors::encrypt_packaged_secret_entry(key, token);
        // Wiped before the result is looked at, so a failed sealing clears this copy too.
        wipe(token);
        if (!sealed.ok()) return sealed.error();
        it->second = Json(*sealed);
    }
    return ok_status();
}

// Throwing assets pass as id, name and kind; their bytes go to the store separately, in the map
// commit_database builds.
store::ConfigurationRows rows_of(const Snapshot& snapshot) {
    store::ConfigurationRows rows;
    rows.settings = snapshot.settings;
    rows.scoped = snapshot.scoped;
    rows.timer_rule = snapshot.timer_rule;
    for (const auto& m : snapshot.memberships) rows.memberships.push_back({m.platform, m.level_name, m.amount_vnd});
    for (const auto& a : snapshot.throwing_assets) rows.throwing_assets.push_back({a.id, a.name, a.kind});
    return rows;
}

// Files first, rows last. The journal's id goes in with the rows, so finding it in the database
// later means that the files had already been written.
Status commit_database(const Journal& journal, const AppConfig& config, const ConfigurationPackage& package,
                       store::Store& store, const std::string& session_id, const Snapshot& converted) {
    for (std::size_t i = 0; i < journal.entries.size(); ++i) {
        const auto& entry = journal.entries[i];
        // Resolved again instead of using the journal's destination, so the system-path and link
        // checks run once more right before the write.
        KV_TRY(auto target, resolve_asset_path(config, entry.key));
        // The journal was built from the keys of package.assets, so at() finds each one.
        KV_TRY(auto bytes, file_bytes_for_target(entry.key, package.assets.at(entry.key)));
        KV_TRY_STATUS(write_asset(target, bytes, i));
        if (i == 0) maybe_killed_at("after_first_asset");
    }
    std::map<std::string, std::string> throwing;
    for (const auto& asset : converted.throwing_assets) {
        // An asset the package holds no bytes for is left out of this map, though its row is still
        // passed on.
        if (auto it = package.assets.find("throwing/" + asset.id); it != package.assets.end()) {
            throwing.emplace(asset.id, it->second);
        }
    }
    KV_TRY_STATUS(store::configuration_checkpoint::apply_configuration(store, session_id, rows_of(converted), throwing,
                                                                        journal.id));
    maybe_killed_at("after_transaction");
    return ok_status();
}

Result<std::optional<std::string>> read_marker(store::Store& store) {
    return store::features::read_text_setting(store, store::configuration_checkpoint::kRestoreMarkerKey);
}

// Until the journal is written, the asset folders are untouched and an error can simply be
// returned. After that a failure has to go through undo_restore.
Result<Outcome> fresh_commit(const AppConfig& config, const fs::path& folder, store::Store& store,
                             const std::string& request_id) {
    KV_TRY(auto key_text, load_key_text(config));
    KV_TRY(auto file, read_bounded_file(folder / "pending.korvanel", kMaxFileSize));
    auto read = read_package(file, key_text);
    // Wiped before the result is checked, so the key text does not outlive a package that could
    // not be read.
    wipe(key_text);
    if (!read.ok()) return read.error();
    ConfigurationPackage package = std::move(*read);
    KV_TRY(auto session_id, store::ensure_session(store, config.session_name));
    KV_TRY_STATUS(validate_package(package));
    KV_TRY_STATUS(reject_links(folder));
    // Secrets are sealed in this copy; the package keeps its snapshot as read and is passed on for
    // its asset bytes.
    Snapshot converted = package.snapshot;
    {
        KV_TRY(auto key, runtime::connectors::load_token_encryption_key(config.token_encryption_key_file));
        KV_TRY_STATUS(seal_secrets(converted, key));
    }
    Journal journal;
    // A new id for each commit, so a marker left by an earlier restore cannot pass for this one.
    journal.id = new_uuid_v4();
    std::set<std::string> targets;
    for (const auto& [path, bytes] : package.assets) {
        // These end up in the database through the transaction, which needs no file copy and no
        // journal entry.
        if (path.starts_with("throwing/")) continue;
        KV_TRY(auto target, resolve_asset_path(config, path));
        // Two roots may point at one folder: with alerts and stickers both at "/m", "alerts/a.png"
        // and "stickers/A.png" give the same lowered path. One file would then have two entries,
        // and the later write would win.
        if (!targets.insert(text::to_lower_full(text::to_utf8_lossy(target.string()))).second) {
            return restore_failure("Các thư mục tài nguyên bị trùng đường dẫn; hãy tách riêng trước khi nhập.");
        }
        struct stat st {};
        const bool exists = ::lstat(target.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) return restore_failure("asset target is not a file");
        // The number this entry gets when it is pushed below; put_back looks for the copy under
        // the same one.
        const std::size_t n = journal.entries.size();
        if (exists) {
            // The limit is the one put_back reads with. An existing file above it stops the
            // restore here, before it is replaced by something that could not be undone.
            KV_TRY(auto original, read_bounded_file(target, kAssetFileLimit));
            KV_TRY_STATUS(write_file_atomically(original_path(folder, n), original));
        }
        // The journal is JSON and recover compares the destination as text, so a path that is not
        // UTF-8 could not be recorded faithfully.
        if (!text::is_valid_utf8(target.string())) return restore_failure("path contains invalid UTF-8 characters");
        journal.entries.push_back({path, target.string(), exists});
    }
    // Must come after the last copy and before the first asset is written. A cut-off before this
    // line leaves the originals in place and the next start begins afresh; one after it finds what
    // it needs to undo.
    KV_TRY_STATUS(write_file_atomically(folder / "journal.json", journal_text(journal)));
    if (auto committed = commit_database(journal, config, package, store, session_id, converted); !committed.ok()) {
        log::warn(kTarget, "Configuration restore failed; undoing it", {{"error", committed.error().message()}});
        // If the undo fails too, its error is returned and the journal stays, which
        // apply_pending_restore reports as an interrupted restore.
        KV_TRY_STATUS(undo_restore(config, folder, journal, request_id, Outcome::not_restored));
        return committed.error();
    }
    // An error here leaves the journal with the marker already stored, so the next start still
    // finishes this as restored.
    KV_TRY_STATUS(record_outcome(folder, request_id, Outcome::restored));
    // Files and rows are in force by now, so a failed cleanup does not turn the restore into a
    // failure.
    if (!cleanup_journal(folder, journal).ok()) {
        log::warn(kTarget, "Configuration restored; cleanup deferred to next startup");
    }
    return Outcome::restored;
}

// With the marker equal to the journal's id, files and rows are both in place, leaving just the
// outcome and the cleanup. With another marker or none, the transaction did not go through and the
// files are put back.
Result<Outcome> recover(const AppConfig& config, const fs::path& folder, store::Store& store,
                        const std::string& request_id) {
    KV_TRY(auto journal, read_journal(folder / "journal.json"));
    KV_TRY(auto marker, read_marker(store));
    const bool committed = marker && *marker == journal.id;
    if (!is_hyphenated_uuid(journal.id) || journal.entries.size() > kMaxAssets) return restore_failure("invalid restore journal");
    // Every entry is judged before the first file is touched, so a bad journal or a moved folder
    // does not leave the undo half done. Throwing assets are refused because a commit does not
    // journal them.
    for (const auto& entry : journal.entries) {
        if (!is_allowed_package_path(entry.key) || entry.key.starts_with("throwing/")) {
            return restore_failure("invalid journal target");
        }
        KV_TRY(auto target, resolve_asset_path(config, entry.key));
        if (target.string() != entry.destination) return restore_failure("restore roots changed");
    }
    KV_TRY(auto again, read_marker(store));
    if (again && *again == journal.id) {
        KV_TRY_STATUS(record_outcome(folder, request_id, Outcome::restored));
        KV_TRY_STATUS(cleanup_journal(folder, journal));
    } else {
        KV_TRY_STATUS(undo_restore(config, folder, journal, request_id, Outcome::cut_off));
    }
    return committed ? Outcome::restored : Outcome::cut_off;
}

}  // namespace

// resolve_asset_path spells out the same folder name to keep assets out of it, so the two must
// change together.
fs::path restore_folder(const AppConfig& config) { return config.data_root / "configuration-restore"; }

// stage_restore writes this file last, so its presence means that the request was written before
// it.
bool has_pending_restore(const AppConfig& config) {
    return is_plain_file(restore_folder(config) / "pending.korvanel");
}

// Staging and commit must get the same text, as one writes the package with it and the other reads
// it back. The caller wipes what it receives.
Result<std::string> load_key_text(const AppConfig& config) {
    // The loader makes the file when it is missing and refuses a short key.
    {
        auto key = runtime::connectors::load_token_encryption_key(config.token_encryption_key_file);
        if (!key.ok()) return key.error();
    }
    KV_TRY(auto raw, read_bounded_file(config.token_encryption_key_file, 65'536));
    // A line break at the end of the key file does not become part of the text.
    std::string text = text::trim_unicode(raw);
    wipe(raw);
    return text;
}

// Turns the platform's error codes into this restore's own refusals. With an empty temp_name the
// choice of a temporary's name is left to the platform.
Status write_file_atomically(const fs::path& path, std::string_view bytes, std::string temp_name) {
    KV_TRY_STATUS(reject_links(path));
    // The check above refuses a link already there; the write itself opens
    // each folder without following one, so a link swapped in after the
    // check is refused too rather than written through.
    platform::AtomicWriteOptions options;
    // Readable and writable by the owner alone, for restored assets as much as for the journal and
    // the package.
    options.mode = 0600;
    options.temp_name = std::move(temp_name);
    // An asset such as "fonts/a/b.ttf" may belong in a folder this PC does not have yet.
    options.create_parent_folders = true;
    options.refuse_linked_folders = true;
    const Status written = platform::write_file_atomically(path, bytes, options);
    if (written.ok()) return ok_status();
    if (written.error().code() == "atomic_write_linked_folder") {
        return restore_failure("Không hỗ trợ thư mục/tài nguyên liên kết. Hãy dùng file local thực.");
    }
    if (written.error().code() == "atomic_write_no_parent") return restore_failure("missing file parent");
    if (const auto err = written.error().find_os_code()) return os_failure(path, *err);
    return restore_failure(path.string() + ": " + written.error().message());
}

// Touches no setting or asset: the package takes effect when apply_pending_restore runs.
Status stage_restore(const AppConfig& config, const ConfigurationPackage& package, std::string_view id) {
    const fs::path folder = restore_folder(config);
    KV_TRY_STATUS(reject_links(folder));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return os_failure(folder, ec.value());
    // A journal blocks staging even without a package, since it marks a commit whose cleanup or
    // undo is still owed.
    if (has_pending_restore(config) || entry_exists(folder / "journal.json")) return restore_failure(kAlreadyStaged);
    KV_TRY(auto key_text, load_key_text(config));
    // Written with this PC's key text, which fresh_commit can load by itself, so the start has no
    // password to ask for.
    auto written = write_package(package, key_text);
    wipe(key_text);
    if (!written.ok()) return written.error();
    if (!is_hyphenated_uuid(id)) return restore_failure("invalid restore id");
    // Before the package, because the package is what makes a start act, and that start needs the
    // id. A cut-off between the two leaves a lone request that starts pass over and the next
    // staging replaces.
    KV_TRY_STATUS(write_file_atomically(folder / "request.json", write_sorted(Json{{"id", std::string(id)}})));
    return write_file_atomically(folder / "pending.korvanel", *written);
}

// "lastRestore" is null while no outcome has been recorded. A link in the file's place counts as
// existing, so it is refused on reading instead of being reported as no restore.
Result<Json> read_status(const AppConfig& config) {
    const fs::path path = restore_folder(config) / "status.json";
    Json last = nullptr;
    if (entry_exists(path)) {
        KV_TRY(auto text, read_bounded_file(path, 4096));
        KV_TRY(last, parse_json(text));
    }
    return Json{{"lastRestore", last}, {"pending", has_pending_restore(config)}};
}

Status apply_pending_restore(const AppConfig& config) {
    const fs::path folder = restore_folder(config);
    KV_TRY_STATUS(reject_links(folder));
    // Nothing else writes here while the start runs: what a cut-off write
    // (a staging, a commit) left under a temporary name is no one's.
    remove_leftover_temporaries(folder);
    // Either file is enough: a cleanup cut off after the package was removed leaves the journal
    // alone.
    if (!is_plain_file(folder / "pending.korvanel") && !entry_exists(folder / "journal.json")) return ok_status();
    KV_TRY(auto request_text, read_bounded_file(folder / "request.json", 4096));
    KV_TRY(auto request, parse_json(request_text));
    if (!request.is_object() || !request.contains("id") || !request["id"].is_string() ||
        !is_hyphenated_uuid(request["id"].get<std::string>())) {
        return restore_failure("invalid restore request");
    }
    const std::string request_id = request["id"].get<std::string>();
    KV_TRY(auto store, store::Store::open(config.sqlite_path));

    // The journal takes precedence over the package, as a half-done commit has to be settled
    // before the package could be tried again.
    const bool recovering = entry_exists(folder / "journal.json");
    Result<Outcome> outcome =
        recovering ? recover(config, folder, *store, request_id) : fresh_commit(config, folder, *store, request_id);
    Outcome result = Outcome::not_restored;
    if (outcome.ok()) {
        result = *outcome;
    } else {
        // A journal still here means that files may be half replaced, so the start gets an error.
        // Without one the old configuration stands, and the start goes on with a warning.
        if (entry_exists(folder / "journal.json")) return restore_failure(kInterrupted);
        log::warn(kTarget, "Configuration restore was not applied", {{"error", outcome.error().message()}});
    }
    // Still here, for instance, when the package could not be read. It is moved aside so the next
    // start does not try it again, and one failed package is kept at a time.
    if (is_plain_file(folder / "pending.korvanel")) {
        const fs::path failed = folder / "failed.korvanel";
        KV_TRY_STATUS(reject_links(failed));
        if (entry_exists(failed) && ::unlink(failed.c_str()) != 0) return os_failure(failed, errno);
        if (auto moved = platform::move_into_place(folder / "pending.korvanel", failed); !moved.ok()) {
            // EIO stands in when the move's error carries no system number.
            return os_failure(failed, platform::system_code_of(moved.error()).value_or(EIO));
        }
    }
    // Repeats the record that a commit, undo or recovery already made under this id. For a package
    // refused before its journal was written, this is the one that tells the user.
    return record_outcome(folder, request_id, result);
}

}  // namespace korvanel::configuration_package::restore
