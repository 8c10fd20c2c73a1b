/*
 * Finds, checks, leases and deletes the folder that holds the program's own browser profiles. A
 * data root passes check_root and is pinned open, and the owned root below it is reached through
 * that pin; an owner record then ties it to this user and this location. lock() turns a checked
 * root into a BrowserLease that carries the session lock. Logout keeps its state on disk:
 * write_logout_marker records that it was asked for, forget_owned_profiles deletes the profiles
 * and takes the marker away last, and probe_at_startup reports a marker left behind.
 */
#include "youtube_browser/profile.h"

#include <signal.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/text.h"
#include "platform/os_error.h"
#include "platform/secure_random.h"
#include "platform/user_secret.h"

namespace korvanel::youtube_browser::profile {

namespace {

using platform::EntryInfo;
using platform::EntryKind;
using platform::PinnedFolder;

// The largest owner record accepted. check_owner reads up to one byte more, so that a file of
// 16,385 bytes is seen as too long and not taken for a full one.
constexpr std::size_t kMaxOwnerBytes = 16'384;
constexpr std::size_t kMaxTreeEntries = 100'001;

// Where personal profiles of the supported browsers live on Linux (native,
// Snap and Flatpak packages). A data root inside one would hand the
// streamer's everyday profile to a program-driven browser.
constexpr std::array<std::string_view, 11> kPersonalProfileTexts = {
    "/.config/google-chrome",   "/.config/chromium",          "/.config/microsoft-edge",
    "/.config/opera",           "/.config/coccoc",            "/snap/chromium/",
    "/.var/app/com.google.chrome", "/.var/app/org.chromium.chromium", "/.var/app/com.microsoft.edge",
    "/.var/app/com.opera.opera", "/.config/vivaldi",
};
// Files that only a browser's own user-data folder holds.
constexpr std::array<std::string_view, 3> kPersonalProfileEntries = {"Local State", "Cookies", "Network/Cookies"};

// The links a Chromium browser keeps in its user-data folder while it runs.
constexpr std::array<std::string_view, 3> kSingletonLinks = {"SingletonLock", "SingletonSocket", "SingletonCookie"};

Error profile_err(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }
Error profile_err(std::string code, std::string message, const Error& cause) {
    return Error(std::move(code), std::move(message)).with_cause(cause);
}

// The path is lowercased, so the markers must be written in lower case. The added slash lets
// "/snap/chromium/" match a path that ends in that folder, while markers without a closing slash
// also match longer names, such as ".config/google-chrome-beta".
Status check_personal_text(const std::filesystem::path& p) {
    const std::string text = text::ascii_lower(p.string()) + "/";
    for (const auto marker : kPersonalProfileTexts) {
        if (text.find(marker) != std::string::npos) {
            return profile_err("youtube_browser_personal_profile_forbidden",
                               p.string() + " lies inside a personal browser profile");
        }
    }
    return ok_status();
}

// A pin failure: a link on the way is refused as such.
Error pin_failure(const Error& e, const std::filesystem::path& p) {
    if (e.code() == "pinned_folder_link") {
        return profile_err("youtube_browser_profile_reparse_forbidden", p.string() + " passes through a symbolic link", e);
    }
    return profile_err("youtube_browser_profile_pin_failed", "cannot hold " + p.string() + " open", e);
}

// Shared rule for single entries and whole trees. Links are refused before the kind is compared,
// so they get their own error code. A file must be a regular one with exactly one name, because a
// second hard link would make the same content reachable from outside the profile.
Status check_info(const EntryInfo& info, const std::string& shown, bool expect_folder) {
    if (info.kind == EntryKind::link) {
        return profile_err("youtube_browser_profile_reparse_forbidden", shown + " is a symbolic link");
    }
    if (expect_folder) {
        if (info.kind != EntryKind::folder) return profile_err("youtube_browser_profile_path_invalid", shown + " is not a folder");
        return ok_status();
    }
    if (info.kind == EntryKind::folder) return profile_err("youtube_browser_profile_path_invalid", shown + " is a folder");
    if (info.kind != EntryKind::file) {
        return profile_err("youtube_browser_profile_file_unavailable", shown + " is not a regular file");
    }
    if (info.links != 1) return profile_err("youtube_browser_profile_link_forbidden", shown + " has more than one hard link");
    return ok_status();
}

// Ours, and nobody else's to look into.
Status claim_owned_root(const PinnedFolder& owned) {
    KV_TRY(auto info, owned.info());
    if (info.owner != ::geteuid()) {
        return profile_err("youtube_browser_profile_owner_invalid", owned.path().string() + " belongs to another user");
    }
    // Tests the group and other bits: 0755 & 077 is 055, so the folder is set to 0700, while 0700
    // & 077 is 0 and nothing is changed. Ownership is tested first, since a folder of another user
    // is refused and not adjusted.
    if ((info.mode & 077) != 0) {
        auto tightened = owned.set_mode(0700);
        if (!tightened.ok()) {
            return profile_err("youtube_browser_profile_directory_failed", "cannot restrict " + owned.path().string(),
                               tightened.error());
        }
    }
    return ok_status();
}

Result<PinnedFolder> pin_data_root(const std::filesystem::path& canonical) {
    auto pinned = PinnedFolder::open_path(canonical);
    if (!pinned.ok()) return pin_failure(pinned.error(), canonical);
    return std::move(*pinned);
}

// Opens the existing owned root below a pinned data root and checks it.
Result<OwnedRoot> open_owned(const std::filesystem::path& canonical, PinnedFolder data_pin) {
    const std::filesystem::path owned_path = canonical / kOwnedRootName;
    // The entry is checked by name before it is opened, so a link or a plain file gets its exact
    // error. Owner and mode are then tested on the opened folder itself, not on the name.
    KV_TRY_STATUS(check_entry(data_pin, kOwnedRootName, true));
    auto owned_pin = data_pin.open_folder(kOwnedRootName);
    if (!owned_pin.ok()) return pin_failure(owned_pin.error(), owned_path);
    KV_TRY_STATUS(claim_owned_root(*owned_pin));
    // Both pins move into the result, so the data root stays held for as long as the OwnedRoot
    // lives; remove_refused_root and forget_owned_profiles work through it later.
    return OwnedRoot{canonical, owned_path, std::move(data_pin), std::move(*owned_pin)};
}

// Signal 0 delivers nothing and merely tests for existence, and EPERM means that the process
// exists under another user. The pid > 0 test matters because kill treats 0 and negative numbers
// as process groups; it also rejects the 0 that atoi gives for text without a number.
bool process_alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::string owner_text(const std::filesystem::path& owned_root) {
    // The path is part of the sealed text, so a copy of the folder placed elsewhere carries a
    // record that no longer matches. Changing this text makes existing records fail check_owner.
    return "korvanel-youtube-browser-profile-v1\n" + owned_root.string();
}

// Accepts one path part if it is well-formed UTF-8 without control characters. For "é", bytes C3
// A9, the lead byte gives 3 and a length of 2, and the next byte makes (3 << 6) | 0x29 = 0xE9,
// which passes.
bool is_safe_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // UTF-8 decoded by hand: a byte check alone would refuse every non-ASCII
    // name, since the continuation bytes look like C1 controls.
    for (std::size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        std::uint32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the name is refused here, before the loop below would
        // read past it.
        if (i + len > name.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(name[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values beyond Unicode. C0 AF decodes to 0x2F, a
        // slash in disguise, but two bytes must give at least 0x80.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // Control characters are judged by code point: C0 controls, DEL and the C1 range up to
        // 0x9F.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        i += len;
    }
    return true;
}

Result<std::filesystem::path> check_root(const std::filesystem::path& data_root) {
    if (!data_root.is_absolute()) {
        return profile_err("youtube_browser_profile_unsafe_root", data_root.string() + " is not an absolute path");
    }
    // Counts real names, leaving out "." and the empty part after a closing slash: "/data/" has
    // one and is refused, "/home/u" has two and passes.
    std::size_t named = 0;
    for (const auto& part : data_root.relative_path()) {
        if (part == "..") return profile_err("youtube_browser_profile_unsafe_root", data_root.string() + " climbs with \"..\"");
        if (!part.empty() && part != ".") ++named;
    }
    if (named < 2) {
        return profile_err("youtube_browser_profile_unsafe_root", data_root.string() + " lies too close to the root folder");
    }
    KV_TRY_STATUS(check_personal_text(data_root));
    for (const auto entry : kPersonalProfileEntries) {
        auto found = platform::entry_at(data_root / entry);
        // An entry that cannot be looked up is treated like one that was found, so doubt leads to
        // a refusal.
        if (!found.ok() || *found) {
            return profile_err("youtube_browser_personal_profile_forbidden",
                               data_root.string() + " holds a browser's own \"" + std::string(entry) + "\"");
        }
    }
    // Climbs from the data root to "/" and requires each step to be an existing folder and not a
    // link. The break is needed because the parent of "/" is "/" itself, which would never become
    // empty.
    for (auto folder = data_root; !folder.empty(); folder = folder.parent_path()) {
        auto info = platform::entry_at(folder);
        if (!info.ok()) return profile_err("youtube_browser_profile_path_invalid", "cannot read " + folder.string(), info.error());
        if (!*info) return profile_err("youtube_browser_profile_path_invalid", folder.string() + " does not exist");
        KV_TRY_STATUS(check_info(**info, folder.string(), true));
        if (folder == folder.root_path()) break;
    }
    char resolved[PATH_MAX];
    if (::realpath(data_root.c_str(), resolved) == nullptr) {
        return platform::os_error("youtube_browser_profile_root_unavailable", "cannot resolve " + data_root.string(),
                                  errno);
    }
    std::filesystem::path canonical(resolved);
    // The text is tested again in resolved form: "/h/.config/./google-chrome" shows no marker
    // until realpath drops the "." part.
    KV_TRY_STATUS(check_personal_text(canonical));
    return canonical;
}

// Looks the name up through the parent's pin, so a change to the path above it cannot redirect the
// check. A missing entry is an error here; callers for whom absence is normal ask entry() first.
Status check_entry(const PinnedFolder& parent, std::string_view name, bool expect_folder) {
    const std::string shown = (parent.path() / name).string();
    auto info = parent.entry(name);
    if (!info.ok()) return profile_err("youtube_browser_profile_path_invalid", "cannot read " + shown, info.error());
    if (!*info) return profile_err("youtube_browser_profile_path_invalid", shown + " does not exist");
    return check_info(**info, shown, expect_folder);
}

Status check_tree(const PinnedFolder& parent, std::string_view name) {
    const auto base = parent.path();
    // Passing the entry's own kind as the expectation accepts folders anywhere in the tree, while
    // links, special files and files with several hard links still end the walk.
    auto walked = parent.walk(name, kMaxTreeEntries, [&](const std::string& relative, const EntryInfo& info) -> Status {
        return check_info(info, (base / relative).string(), info.kind == EntryKind::folder);
    });
    if (walked.ok()) return ok_status();
    const Error& e = walked.error();
    if (e.code() == "pinned_folder_tree_too_large") {
        return profile_err("youtube_browser_profile_too_many_files", (base / name).string() + " holds too many files", e);
    }
    // These are check_info's refusals coming back through the walk; they already name the entry
    // and keep their code. Other failures are wrapped as a tree that could not be walked.
    if (e.code().starts_with("youtube_browser_profile_")) return e;
    return profile_err("youtube_browser_profile_tree_invalid", "cannot walk " + (base / name).string(), e);
}

// Run by both launches just before the browser starts. It needs lease.profile_pin, which lock()
// does not fill in, so the holder of the lease has to set it first.
Result<std::filesystem::path> validate_profile_path(const BrowserLease& lease) {
    const auto& p = lease.profile_folder;
    auto invalid = [&](const std::string& why) {
        return profile_err("youtube_browser_profile_path_invalid", p.string() + " " + why);
    };
    if (!p.is_absolute()) return invalid("is not an absolute path");
    for (const auto& part : p.relative_path()) {
        if (!is_safe_component(part.string())) return invalid("has an unusable name in it");
    }
    char resolved[PATH_MAX];
    // Comparing with realpath's answer refuses links, "." parts and doubled or closing slashes in
    // one step, and also a folder that does not exist.
    if (::realpath(p.c_str(), resolved) == nullptr || std::filesystem::path(resolved) != p) {
        return invalid("is not a canonical path");
    }
    if (!lease.profile_pin) return invalid("is not held open");
    KV_TRY(auto held, lease.profile_pin->info());
    auto reopened = PinnedFolder::open_path(p);
    if (!reopened.ok()) return profile_err("youtube_browser_profile_path_invalid", "cannot open " + p.string(), reopened.error());
    KV_TRY(auto now, reopened->info());
    // The browser opens the folder by its path: it must still be the folder
    // that was checked, not one put in its place since.
    if (!now.same_entry(held)) return invalid("was replaced after it was checked");
    return p;
}

// Succeeds when the record can be opened by this user and names this very path. owner_refused()
// picks out two of the codes returned here, and logout depends on that, so a changed code changes
// what a logout may delete.
Status check_owner(const OwnedRoot& root) {
    KV_TRY_STATUS(check_entry(root.owned_root_pin, kOwnerFile, false));
    const std::string shown = (root.owned_root / kOwnerFile).string();
    auto content = root.owned_root_pin.read_file(kOwnerFile, kMaxOwnerBytes + 1);
    if (!content.ok()) {
        if (content.error().code() == "pinned_folder_too_large") {
            return profile_err("youtube_browser_profile_owner_invalid", shown + " is too large");
        }
        return profile_err("youtube_browser_profile_file_unavailable", "cannot read " + shown, content.error());
    }
    if (!*content) return profile_err("youtube_browser_profile_path_invalid", shown + " does not exist");
    if ((*content)->empty() || (*content)->size() > kMaxOwnerBytes) {
        return profile_err("youtube_browser_profile_owner_invalid", shown + " is not an owner record");
    }
    auto plain = platform::user_secret::unprotect(**content, kOwnerDescription);
    if (!plain.ok()) {
        return profile_err("youtube_browser_profile_owner_unavailable", shown + " cannot be opened by this user",
                           plain.error());
    }
    // Compared first and wiped straight after, so the opened text is cleared on the mismatch path
    // too.
    const bool same = *plain == owner_text(root.owned_root);
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!same) {
        return profile_err("youtube_browser_profile_owner_invalid", shown + " belongs to another copy of this folder");
    }
    return ok_status();
}

namespace {

// The owned root under the data root, if there is one, before its owner
// record is read.
Result<std::optional<OwnedRoot>> open_root_unchecked(const std::filesystem::path& data_root) {
    KV_TRY(auto canonical, check_root(data_root));
    KV_TRY(auto data_pin, pin_data_root(canonical));
    auto there = data_pin.entry(kOwnedRootName);
    if (!there.ok()) {
        return profile_err("youtube_browser_profile_path_invalid", "cannot read " + (canonical / kOwnedRootName).string(),
                           there.error());
    }
    // No owned root is a normal answer, an empty optional; errors are kept for a root that is
    // there but cannot be used.
    if (!*there) return std::optional<OwnedRoot>();
    KV_TRY(auto root, open_owned(canonical, std::move(data_pin)));
    return std::optional<OwnedRoot>(std::move(root));
}

}  // namespace

// Takes no session lock, so it also works while a browser holds the profile; what it reports can
// change right after.
Result<std::optional<OwnedRoot>> open_existing_root(const std::filesystem::path& data_root) {
    KV_TRY(auto root, open_root_unchecked(data_root));
    if (root) KV_TRY_STATUS(check_owner(*root));
    return root;
}

// With create the owned root is made when missing; without it a missing root gives an empty
// optional. The order is fixed: check the owner, take the lock, then write the record of a new
// root or check an old one again.
Result<std::optional<BrowserLease>> lock(const std::filesystem::path& data_root, bool create) {
    using Made = PinnedFolder::Made;
    KV_TRY(auto canonical, check_root(data_root));
    KV_TRY(auto data_pin, pin_data_root(canonical));
    const std::filesystem::path owned_path = canonical / kOwnedRootName;
    bool fresh = false;
    if (create) {
        auto made = data_pin.make_folder(kOwnedRootName, 0700);
        if (!made.ok()) return profile_err("youtube_browser_profile_directory_failed", "cannot create " + owned_path.string(), made.error());
        // True for the call that really made the folder. That call writes the owner record; the
        // others expect to find one.
        fresh = *made == Made::created;
    } else {
        auto there = data_pin.entry(kOwnedRootName);
        if (!there.ok()) return profile_err("youtube_browser_profile_path_invalid", "cannot read " + owned_path.string(), there.error());
        if (!*there) return std::optional<BrowserLease>();
        // It was there a moment ago: creating it must fail for that reason.
        auto made = data_pin.make_folder(kOwnedRootName, 0700);
        // If this call creates the folder, the one seen a moment ago is gone, and an empty new one
        // must not pass for it.
        if (!made.ok() || *made == Made::created) {
            return profile_err("youtube_browser_profile_changed", owned_path.string() + " changed while it was opened");
        }
    }
    KV_TRY(auto root, open_owned(canonical, std::move(data_pin)));
    if (!fresh) KV_TRY_STATUS(check_owner(root));

    auto lock_there = root.owned_root_pin.entry(kSessionLockFile);
    // An existing lock file is checked before it is opened, so that a link or a second hard link
    // under this name is not followed.
    if (lock_there.ok() && *lock_there) KV_TRY_STATUS(check_entry(root.owned_root_pin, kSessionLockFile, false));
    auto locked = root.owned_root_pin.lock_file(kSessionLockFile, 0600);
    if (!locked.ok()) {
        return profile_err("youtube_browser_profile_lock_failed",
                           "cannot open " + (root.owned_root / kSessionLockFile).string(), locked.error());
    }
    // Another holder is reported at once instead of being waited for.
    if (locked->second == platform::LockOutcome::held_by_other) {
        return profile_err("youtube_browser_profile_busy", "the owned browser profile is in use");
    }

    if (fresh) {
        auto sealed = platform::user_secret::protect(owner_text(root.owned_root), kOwnerDescription);
        if (!sealed.ok()) {
            return profile_err("youtube_browser_profile_owner_unavailable", "cannot seal the owner record", sealed.error());
        }
        auto written = root.owned_root_pin.write_new_file(kOwnerFile, *sealed, 0600);
        if (!written.ok()) {
            return profile_err("youtube_browser_profile_directory_failed",
                               "cannot write " + (root.owned_root / kOwnerFile).string(), written.error());
        }
        // Nobody else should have written a record into a folder this call has just made, so
        // finding one means someone else is at work there.
        if (*written == Made::existed) {
            return profile_err("youtube_browser_profile_changed", root.owned_root.string() + " changed while it was created");
        }
    } else {
        // Again under the lock: another copy may have replaced it meanwhile.
        KV_TRY_STATUS(check_owner(root));
    }
    BrowserLease lease;
    // Built before root is moved into the lease on the next line, which would leave owned_root
    // empty. It names the legacy profile folder; a holder that uses another one has to replace it.
    lease.profile_folder = root.owned_root / kLegacyProfileFolder;
    lease.root = std::move(root);
    lease.session_lock = std::move(locked->first);
    return std::optional<BrowserLease>(std::move(lease));
}

// Absent is false, but an unreadable marker, a link or a folder of that name is an error, so that
// doubt does not pass for "no logout pending".
Result<bool> logout_marker_present(const OwnedRoot& root) {
    auto there = root.owned_root_pin.entry(kLogoutMarkerFile);
    if (!there.ok()) {
        return profile_err("youtube_browser_profile_logout_marker_invalid",
                           "cannot read " + (root.owned_root / kLogoutMarkerFile).string(), there.error());
    }
    if (!*there) return false;
    KV_TRY_STATUS(check_info(**there, (root.owned_root / kLogoutMarkerFile).string(), false));
    return true;
}

namespace {

// The existing owned root, checked like open_existing_root except that an
// owner record refused by owner_refused() is let through: a logout must
// still be able to mark and remove such a root.
Result<std::optional<OwnedRoot>> open_root_for_logout(const std::filesystem::path& data_root, bool& refused) {
    refused = false;
    KV_TRY(auto root, open_root_unchecked(data_root));
    if (!root) return root;
    if (auto owner = check_owner(*root); !owner.ok()) {
        // Just the two owner codes are let through. A missing owner record has the code
        // "youtube_browser_profile_path_invalid" and still stops the logout.
        if (!owner_refused(owner.error().code())) return owner.error();
        refused = true;
    }
    return root;
}

// move_aside gets this prefix and remove_set_aside searches for it, so a folder renamed before an
// interruption is found again by the next run.
constexpr std::string_view kAsidePrefix = "youtube-web-session.refused-";

// Removes what an earlier removal moved aside and could not finish.
Status remove_set_aside(const PinnedFolder& data_pin) {
    KV_TRY(auto names, data_pin.list(100'000));
    for (const auto& name : names) {
        if (!name.starts_with(kAsidePrefix)) continue;
        KV_TRY_STATUS(check_entry(data_pin, name, true));
        auto removed = data_pin.remove_tree(name);
        if (!removed.ok()) {
            return profile_err("youtube_browser_profile_forget_failed", "cannot remove " + (data_pin.path() / name).string(),
                               removed.error());
        }
    }
    return ok_status();
}

// A root whose owner record is refused: locked like any lease (no browser
// of another copy may be using it), its tree checked, then renamed aside in
// one step, so a cut-off leaves either the root or nothing in its place,
// and removed.
Status remove_refused_root(OwnedRoot root) {
    auto lock_there = root.owned_root_pin.entry(kSessionLockFile);
    if (lock_there.ok() && *lock_there) KV_TRY_STATUS(check_entry(root.owned_root_pin, kSessionLockFile, false));
    auto locked = root.owned_root_pin.lock_file(kSessionLockFile, 0600);
    if (!locked.ok()) {
        return profile_err("youtube_browser_profile_lock_failed",
                           "cannot open " + (root.owned_root / kSessionLockFile).string(), locked.error());
    }
    // The lock is held in a local until the function returns, so it covers the tree check, the
    // rename and the removal.
    if (locked->second == platform::LockOutcome::held_by_other) {
        return profile_err("youtube_browser_profile_busy", "the owned browser profile is in use");
    }
    KV_TRY_STATUS(check_tree(root.data_root_pin, kOwnedRootName));
    auto aside = root.data_root_pin.move_aside(kOwnedRootName, kAsidePrefix);
    if (!aside.ok()) {
        return platform::os_error("youtube_browser_profile_forget_failed", "cannot move " + root.owned_root.string() + " aside",
                                  platform::system_code_of(aside.error()).value_or(EIO));
    }
    // Removes the folder just renamed along with older leftovers, since all of them share the
    // prefix.
    return remove_set_aside(root.data_root_pin);
}

}  // namespace

bool owner_refused(std::string_view code) {
    return code == "youtube_browser_profile_owner_invalid" || code == "youtube_browser_profile_owner_unavailable";
}

// Takes no session lock, so a logout can be recorded while the browser still runs. No owned root
// means nothing to log out of, and an existing marker is left as it is; both count as success.
Status write_logout_marker(const std::filesystem::path& data_root) {
    bool refused = false;
    KV_TRY(auto root, open_root_for_logout(data_root, refused));
    if (!root) return ok_status();
    KV_TRY(auto present, logout_marker_present(*root));
    if (present) return ok_status();
    // The file is empty because its presence alone carries the meaning.
    auto written = root->owned_root_pin.write_new_file(kLogoutMarkerFile, "", 0600);
    if (!written.ok()) {
        return profile_err("youtube_browser_profile_logout_marker_failed", "cannot write the logout marker", written.error());
    }
    if (*written == PinnedFolder::Made::existed) {
        // Someone else wrote the marker in between. That serves the same purpose, provided it
        // passes the usual checks and is still there.
        KV_TRY(auto now, logout_marker_present(*root));
        if (!now) return profile_err("youtube_browser_profile_logout_marker_failed", "the logout marker vanished");
    }
    return ok_status();
}

// Works in two passes: the first looks for a browser that still runs and then returns with all
// links untouched, the second removes the links. Entries of these names that are not links are
// left for check_tree to judge. forget_owned_profiles needs this before check_tree, which refuses
// any link.
Status clear_stale_singletons(const PinnedFolder& profile_folder) {
    // Zero-filled and one byte longer than the size passed on, so the name ends in a NUL even if
    // it was cut.
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    for (const auto name : kSingletonLinks) {
        auto info = profile_folder.entry(name);
        if (!info.ok() || !*info || (*info)->kind != EntryKind::link) continue;
        if (name == "SingletonLock") {
            // "<host>-<pid>": a browser that still runs keeps its lock.
            char target[512];
            const std::string n(name);
            // readlinkat adds no NUL, so the text is built from the returned length.
            const ssize_t len = ::readlinkat(profile_folder.fd(), n.c_str(), target, sizeof target - 1);
            if (len > 0) {
                const std::string_view text(target, static_cast<std::size_t>(len));
                // The last dash is the separator, because host names may hold dashes:
                // "my-desk-4711" gives host "my-desk" and pid 4711. A lock that names another host
                // is taken as stale.
                const auto dash = text.rfind('-');
                if (dash != std::string_view::npos && text.substr(0, dash) == host &&
                    process_alive(std::atoi(std::string(text.substr(dash + 1)).c_str()))) {
                    return ok_status();
                }
            }
        }
    }
    for (const auto name : kSingletonLinks) {
        auto info = profile_folder.entry(name);
        if (!info.ok() || !*info || (*info)->kind != EntryKind::link) continue;
        auto removed = profile_folder.remove_file(name);
        if (!removed.ok()) {
            return profile_err("youtube_browser_profile_tree_invalid",
                               "cannot remove " + (profile_folder.path() / name).string(), removed.error());
        }
    }
    return ok_status();
}

// Deletes in stages so that a failure leaves a state the next run can finish. A refused root is
// removed whole; otherwise the lease is taken, all candidates are checked before the first is
// deleted, and the marker goes last. The owned root, its owner record and its lock file remain.
Status forget_owned_profiles(const std::filesystem::path& data_root) {
    {
        bool refused = false;
        KV_TRY(auto root, open_root_for_logout(data_root, refused));
        if (root && refused) return remove_refused_root(std::move(*root));
        // Leftovers of an earlier removal lie beside the owned root, not in it, so they are
        // cleared through the data root's pin.
        if (root) KV_TRY_STATUS(remove_set_aside(root->data_root_pin));
    }
    KV_TRY(auto lease, lock(data_root, false));
    if (!lease) return ok_status();
    if (lease->profile_folder.filename() != kLegacyProfileFolder ||
        lease->profile_folder.parent_path().filename() != kOwnedRootName) {
        return profile_err("youtube_browser_profile_delete_target_invalid", lease->profile_folder.string() + " is misplaced");
    }
    const OwnedRoot& root = lease->root;
    KV_TRY_STATUS(check_owner(root));
    KV_TRY(auto marker, logout_marker_present(root));
    // The value is not used, but a stored choice that cannot be read ends the call here, before a
    // profile is deleted.
    KV_TRY(auto choice, profile_choice::read_choice(root));
    (void)choice;

    // One fixed name for each profile folder that may exist; a folder with a name not listed here
    // is left alone.
    constexpr std::array<std::string_view, 6> kCandidates = {
        "profile", "profile-chrome", "profile-coccoc", "profile-opera", "profile-opera-gx", "profile-edge"};
    KV_TRY(auto owned_now, root.owned_root_pin.current_path());
    std::vector<std::string_view> present;
    for (const auto name : kCandidates) {
        auto there = root.owned_root_pin.entry(name);
        if (!there.ok()) {
            return profile_err("youtube_browser_profile_path_invalid", "cannot read " + (root.owned_root / name).string(),
                               there.error());
        }
        if (!*there) continue;
        KV_TRY_STATUS(check_entry(root.owned_root_pin, name, true));
        auto folder = root.owned_root_pin.open_folder(name);
        if (!folder.ok()) return pin_failure(folder.error(), root.owned_root / name);
        KV_TRY(auto opened, folder->info());
        auto where = folder->current_path();
        // The opened folder must be the entry that was looked up and must still lie directly under
        // the owned root. This catches a folder swapped or moved between the lookup and the
        // opening.
        if (!opened.same_entry(**there) || !where.ok() || *where != owned_now / name) {
            return profile_err("youtube_browser_profile_delete_target_invalid",
                               (root.owned_root / name).string() + " is not where it should be");
        }
        // If a browser still runs, its links stay and the tree check on the next line refuses
        // them, so the call ends before a profile is removed.
        KV_TRY_STATUS(clear_stale_singletons(*folder));
        KV_TRY_STATUS(check_tree(root.owned_root_pin, name));
        present.push_back(name);
    }
    // Runs once all candidates have passed, so a bad fourth folder does not leave the first three
    // already deleted.
    for (const auto name : present) {
        auto removed = root.owned_root_pin.remove_tree(name);
        if (!removed.ok()) {
            return profile_err("youtube_browser_profile_forget_failed", "cannot remove " + (root.owned_root / name).string(),
                               removed.error());
        }
    }
    KV_TRY_STATUS(profile_choice::forget_choice(root));
    // Last on purpose: if an earlier step fails, the marker stays and probe_at_startup goes on
    // reporting an unfinished logout.
    if (marker) {
        auto removed = root.owned_root_pin.remove_file(kLogoutMarkerFile);
        if (!removed.ok()) {
            return profile_err("youtube_browser_profile_logout_marker_failed", "cannot remove the logout marker",
                               removed.error());
        }
    }
    return ok_status();
}

// Gathers what startup needs to know without taking the lock or stopping at an error; failures end
// up in the result.
StartupProbe probe_at_startup(const std::filesystem::path& data_root) {
    StartupProbe out;
    // The profile probe.
    auto profile = [&]() -> Result<bool> {
        KV_TRY(auto canonical, check_root(data_root));
        KV_TRY(auto data_pin, pin_data_root(canonical));
        auto there = data_pin.entry(kOwnedRootName);
        if (!there.ok()) {
            return profile_err("youtube_browser_profile_path_invalid", "cannot read " + (canonical / kOwnedRootName).string(),
                               there.error());
        }
        if (!*there) return false;
        KV_TRY(auto root, open_owned(canonical, std::move(data_pin)));
        KV_TRY_STATUS(check_owner(root));
        KV_TRY(auto folder, profile_choice::profile_folder_name(root));
        auto found = root.owned_root_pin.entry(folder);
        if (!found.ok()) {
            return profile_err("youtube_browser_profile_path_invalid", "cannot read " + (root.owned_root / folder).string(),
                               found.error());
        }
        // An owned root without the chosen profile folder counts as no profile, not as a failure.
        if (!*found) return false;
        KV_TRY_STATUS(check_entry(root.owned_root_pin, folder, true));
        return true;
    }();
    // The marker probe, on its own: a root that fails its checks may still
    // hold a marker that says a logout did not finish.
    auto marker = [&]() -> Result<bool> {
        // Goes through the same root and owner checks as the profile probe, so it adds an answer
        // where that one failed later, at the stored choice or the profile folder.
        KV_TRY(auto root, open_existing_root(data_root));
        if (!root) return false;
        return logout_marker_present(*root);
    }();
    if (!profile.ok()) {
        out.failure = profile.error();
        out.error_code = profile.error().code();
        // A marker that was clearly seen outranks the profile's own error code, while out.failure
        // keeps the original error.
        if (marker.ok() && *marker) out.error_code = "youtube_web_session_logout_failed";
    } else {
        out.profile_present = *profile;
        // With a good profile, a marker that could not be read is reported like one that is
        // present, so a logout that may be unfinished is not overlooked.
        if (!marker.ok() || *marker) out.error_code = "youtube_web_session_logout_failed";
        if (!marker.ok()) out.failure = marker.error();
    }
    out.logout_outstanding = out.error_code == "youtube_web_session_logout_failed";
    out.browser_installed = process::require_installed().ok();
    std::uint64_t random = 0;
    auto bytes = platform::secure_random_bytes(sizeof random);
    if (bytes.ok()) {
        // Joins the bytes with the first one highest: 01 02 becomes 0x0102.
        for (auto b : *bytes) random = (random << 8) | b;
    } else {
        random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // Dropping 16 bits and adding 1 keeps the number between 1 and 2^48, so it is never 0: a
    // random value of 0 gives 1, and 0x20000 gives 3.
    out.generation = (random >> 16) + 1;
    return out;
}

}  // namespace korvanel::youtube_browser::profile
