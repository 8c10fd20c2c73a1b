// The owned browser's profiles: the folder "youtube-web-session" in the data
// root that holds the streamer's signed-in browser profiles and belongs to
// this program alone.
//
// Because those folders hold a signed-in Google session and are handed to a
// browser as its user-data folder, every use is guarded: the data root must
// be a plain absolute path with no symbolic link on the way and must not be
// (or lie inside) a personal browser profile; the owned root is 0700 and
// ours; no file inside may be a link or have a second hard link; the owner
// record "owner.dpapi" holds this root's own path sealed for this user
// (platform/user_secret.h), so a root copied to another place, user or
// machine is refused; and "session.lock" is locked (flock) for as long as a
// browser runs, so two copies of the program never share a profile. All
// work on the owned root goes through the open folders (pinned), never by
// following a path again.
//
// Every function here does file work: call it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/pinned_folder.h"
#include "youtube_browser/family.h"

namespace korvanel::youtube_browser {

inline constexpr std::string_view kOwnedRootName = "youtube-web-session";
inline constexpr std::string_view kOwnerFile = "owner.dpapi";
inline constexpr std::string_view kSessionLockFile = "session.lock";
inline constexpr std::string_view kLogoutMarkerFile = "logout.pending";
inline constexpr std::string_view kChoiceFile = "browser.json";
inline constexpr std::string_view kLegacyProfileFolder = "profile";
inline constexpr std::string_view kOwnerDescription = "Korvanel owned browser profile";

// The content of browser.json: the family that last started, and whether it
// uses the plain "profile" folder (legacy) or the one named after it.
struct Choice {
    BrowserFamily family = BrowserFamily::chrome;
    bool legacy = false;
    bool operator==(const Choice&) const = default;
};

// The owned root opened and checked, without its lock.
struct OwnedRoot {
    std::filesystem::path data_root;   // canonical
    std::filesystem::path owned_root;  // data_root / "youtube-web-session"
    platform::PinnedFolder data_root_pin;
    platform::PinnedFolder owned_root_pin;
};

// The owned root locked for one browser (or one logout). Dropping it closes
// the pins and releases session.lock.
struct BrowserLease {
    std::filesystem::path profile_folder;
    OwnedRoot root;
    std::optional<platform::PinnedFolder> profile_pin;
    platform::FileLock session_lock;
    std::optional<Choice> choice;
};

// What the runtime learns at start-up, before any browser runs.
struct StartupProbe {
    // "youtube_web_session_logout_failed" when a logout is outstanding;
    // otherwise the code of the check that failed; none when all is well.
    std::optional<std::string> error_code;
    std::optional<Error> failure;  // that check's failure, for the log
    bool logout_outstanding = false;
    bool profile_present = false;
    bool browser_installed = false;
    std::uint64_t generation = 1;  // 1 to 2^48
};

namespace profile {

// "korvanel-youtube-browser-profile-v1\n" + the owned root's full path.
std::string owner_text(const std::filesystem::path& owned_root);

// A name the owned root's paths may use: valid UTF-8 without control
// characters, and not "." or "..".
bool is_safe_component(std::string_view name);

// The canonical data root, or "youtube_browser_profile_unsafe_root",
// "youtube_browser_personal_profile_forbidden",
// "youtube_browser_profile_reparse_forbidden",
// "youtube_browser_profile_path_invalid",
// "youtube_browser_profile_root_unavailable".
Result<std::filesystem::path> check_root(const std::filesystem::path& data_root);

// The entry `name` of `parent`: readable, no link, a folder when one is
// expected and not one otherwise; a file with exactly one hard link.
Status check_entry(const platform::PinnedFolder& parent, std::string_view name, bool expect_folder);

// Every entry below `name` of `parent` passes the entry check; at most
// 100,001 entries ("youtube_browser_profile_too_many_files").
Status check_tree(const platform::PinnedFolder& parent, std::string_view name);

// The lease's profile folder as the path to give the browser, checked to be
// canonical and still the very folder the lease holds open (device and
// inode). "youtube_browser_profile_path_invalid" otherwise.
Result<std::filesystem::path> validate_profile_path(const BrowserLease& lease);

// Opens and locks the owned root, creating it when `create`. None when it
// does not exist and `create` is false.
Result<std::optional<BrowserLease>> lock(const std::filesystem::path& data_root, bool create);
// Opens and checks an existing owned root without its lock; none when absent.
Result<std::optional<OwnedRoot>> open_existing_root(const std::filesystem::path& data_root);
// owner.dpapi holds this root's owner text, sealed for this user.
Status check_owner(const OwnedRoot& root);

// Codes of an owned root that is ours on disk but whose owner record this
// user cannot use here: the folder was copied or moved from another place,
// user or machine. Such a root holds nothing this user can sign in with;
// only a logout, which removes it, mends it.
bool owner_refused(std::string_view code);

Result<bool> logout_marker_present(const OwnedRoot& root);
// Also on a root whose owner record is refused (see owner_refused).
Status write_logout_marker(const std::filesystem::path& data_root);
// Removes every profile folder and browser.json, then the logout marker;
// the owned root, owner.dpapi and session.lock stay. A root whose owner
// record is refused goes whole instead: moved aside in one step, then
// removed (what an earlier cut-off left aside goes too).
Status forget_owned_profiles(const std::filesystem::path& data_root);

// Removes the browser's own singleton links from a profile folder that no
// browser of ours uses (they stay behind when a browser is killed), unless
// they name a process that still runs on this machine.
Status clear_stale_singletons(const platform::PinnedFolder& profile_folder);

// Takes no lock and changes nothing.
StartupProbe probe_at_startup(const std::filesystem::path& data_root);

}  // namespace profile

namespace profile_choice {

// "profile" when there is no browser.json or it says legacy; otherwise the
// family's own folder.
Result<std::string> profile_folder_name(const OwnedRoot& root);
Result<std::optional<Choice>> read_choice(const OwnedRoot& root);
// Writes the lease's choice (when it has one) over browser.json in one step.
Status save_choice(const BrowserLease& lease);
Status forget_choice(const OwnedRoot& root);
// The compact text of browser.json.
std::string choice_text(const Choice& choice);
// Decides family and folder for a start (see the profile folder rules) and
// returns the locked lease. `tried`: families that failed earlier in the
// same start.
Result<BrowserLease> choose(const std::filesystem::path& data_root, const std::vector<BrowserFamily>& tried);

}  // namespace profile_choice

}  // namespace korvanel::youtube_browser
