#include <algorithm>

#include "core/json.h"
#include "youtube_browser/profile.h"

namespace korvanel::youtube_browser::profile_choice {

namespace {

constexpr std::size_t kMaxChoiceBytes = 1'024;

Error choice_invalid(const std::string& why) { return Error("youtube_browser_profile_browser_invalid", why); }

bool tried_already(const std::vector<BrowserFamily>& tried, BrowserFamily f) {
    return std::find(tried.begin(), tried.end(), f) != tried.end();
}

Result<Choice> parse_choice(std::string_view text) {
    auto doc = parse_json_document(text, 4);
    if (!doc.ok()) return choice_invalid("browser.json is not JSON").with_cause(doc.error());
    const Json& v = doc->value;
    if (!v.is_object()) return choice_invalid("browser.json is not an object");
    if (!doc->duplicates.empty()) return choice_invalid("browser.json names a member twice");
    if (v.size() != 2 || !v.contains("family") || !v.contains("legacy")) {
        return choice_invalid("browser.json must hold exactly family and legacy");
    }
    const Json& family = v["family"];
    const Json& legacy = v["legacy"];
    if (!family.is_string() || !legacy.is_boolean()) return choice_invalid("browser.json holds a member of the wrong type");
    const auto f = family_from_name(family.get<std::string>());
    if (!f) return choice_invalid("browser.json names an unknown browser");
    return Choice{*f, legacy.get<bool>()};
}

}  // namespace

std::string choice_text(const Choice& choice) {
    return std::string("{\"family\":\"") + std::string(family_name(choice.family)) +
           "\",\"legacy\":" + (choice.legacy ? "true" : "false") + "}";
}

Result<std::optional<Choice>> read_choice(const OwnedRoot& root) {
    auto there = root.owned_root_pin.entry(kChoiceFile);
    if (!there.ok()) {
        return Error("youtube_browser_profile_path_invalid", "cannot read browser.json").with_cause(there.error());
    }
    if (!*there) return std::optional<Choice>();
    KV_TRY_STATUS(profile::check_entry(root.owned_root_pin, kChoiceFile, false));
    auto text = root.owned_root_pin.read_file(kChoiceFile, kMaxChoiceBytes);
    if (!text.ok()) {
        if (text.error().code() == "pinned_folder_too_large") return choice_invalid("browser.json is too large");
        return Error("youtube_browser_profile_file_unavailable", "cannot read browser.json").with_cause(text.error());
    }
    if (!*text) return std::optional<Choice>();
    KV_TRY(auto choice, parse_choice(**text));
    return std::optional<Choice>(choice);
}

Result<std::string> profile_folder_name(const OwnedRoot& root) {
    KV_TRY(auto choice, read_choice(root));
    if (!choice || choice->legacy) return std::string(kLegacyProfileFolder);
    return std::string(family_profile_folder(choice->family));
}

Status save_choice(const BrowserLease& lease) {
    if (!lease.choice) return ok_status();
    KV_TRY(auto current, read_choice(lease.root));
    (void)current;
    auto written = lease.root.owned_root_pin.replace_file(kChoiceFile, choice_text(*lease.choice), 0600);
    if (!written.ok()) {
        return Error("youtube_browser_profile_browser_save_failed", "cannot save browser.json").with_cause(written.error());
    }
    return ok_status();
}

Status forget_choice(const OwnedRoot& root) {
    KV_TRY(auto current, read_choice(root));
    if (!current) return ok_status();
    auto removed = root.owned_root_pin.remove_file(kChoiceFile);
    if (!removed.ok()) {
        return Error("youtube_browser_profile_forget_failed", "cannot remove browser.json").with_cause(removed.error());
    }
    return ok_status();
}

Result<BrowserLease> choose(const std::filesystem::path& data_root, const std::vector<BrowserFamily>& tried) {
    KV_TRY(auto locked, profile::lock(data_root, true));
    if (!locked) return Error("youtube_browser_profile_unavailable", "the owned browser profile cannot be opened");
    BrowserLease lease = std::move(*locked);
    const OwnedRoot& root = lease.root;
    auto pending = [&]() -> Status {
        KV_TRY(auto marker, profile::logout_marker_present(root));
        if (marker) return Error("youtube_browser_profile_logout_pending", "a logout of the owned profile is pending");
        return ok_status();
    };
    KV_TRY_STATUS(pending());

    const auto installed = process::find_installed();
    KV_TRY(auto stored, read_choice(root));
    auto is_installed = [&](BrowserFamily f) {
        return std::any_of(installed.begin(), installed.end(), [&](const InstalledBrowser& b) { return b.family == f; });
    };
    auto legacy_there = root.owned_root_pin.entry(kLegacyProfileFolder);
    if (!legacy_there.ok()) {
        return Error("youtube_browser_profile_path_invalid", "cannot read the profile folder").with_cause(legacy_there.error());
    }

    std::optional<Choice> decided;
    if (stored && is_installed(stored->family) && !tried_already(tried, stored->family)) {
        decided = *stored;
    }
    if (!decided && !stored && *legacy_there) {
        // An old "profile" folder without browser.json was Chrome's or Edge's.
        KV_TRY_STATUS(profile::check_entry(root.owned_root_pin, kLegacyProfileFolder, true));
        for (const auto& b : installed) {
            if ((b.family == BrowserFamily::chrome || b.family == BrowserFamily::edge) && !tried_already(tried, b.family)) {
                decided = Choice{b.family, true};
                break;
            }
        }
    }
    if (!decided) {
        for (const BrowserFamily f : kFallbackOrder) {
            if (!is_installed(f) || tried_already(tried, f)) continue;
            // Two browsers never share one folder: after a stored choice or a
            // failed family, each gets the folder named after it.
            const bool legacy = !stored && tried.empty() && !*legacy_there;
            decided = Choice{f, legacy};
            break;
        }
    }
    if (!decided) {
        return Error("youtube_browser_supported_browser_not_installed", "no installed browser is left to start");
    }
    KV_TRY_STATUS(pending());

    const std::string folder =
        decided->legacy ? std::string(kLegacyProfileFolder) : std::string(family_profile_folder(decided->family));
    auto made = root.owned_root_pin.make_folder(folder, 0700);
    if (!made.ok()) {
        return Error("youtube_browser_profile_create_failed", "cannot create the profile folder " + folder)
            .with_cause(made.error());
    }
    KV_TRY_STATUS(profile::check_entry(root.owned_root_pin, folder, true));
    auto pin = root.owned_root_pin.open_folder(folder);
    if (!pin.ok()) {
        return Error("youtube_browser_profile_pin_failed", "cannot hold the profile folder open").with_cause(pin.error());
    }
    KV_TRY_STATUS(profile::clear_stale_singletons(*pin));
    KV_TRY_STATUS(profile::check_tree(root.owned_root_pin, folder));
    lease.profile_folder = root.owned_root / folder;
    lease.profile_pin = std::move(*pin);
    lease.choice = *decided;

    KV_TRY(auto again, read_choice(root));
    if (!again) KV_TRY_STATUS(save_choice(lease));
    return lease;
}

}  // namespace korvanel::youtube_browser::profile_choice
