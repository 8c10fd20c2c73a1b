// Keeping the installed bridge plug-in at this release's version: a check
// that rewrites the file only when it is still the program's own and
// unchanged since it was written, a confirmation once the new bridge reports
// its version, and a roll-back to the previous file when it does not. The
// receipt carries an update across restarts. Blocking jobs, serialised with
// the install by the install lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "throwing_sticker/state.h"

namespace korvanel::throwing_sticker::warudo::install {
class WarudoLocator;
}

namespace korvanel::throwing_sticker::warudo::updater {

// Update states: "idle", "checking", "waiting", "updating", "newer",
// "current", "failed" (with a reason).
void set_update_state(ThrowingStickerState& state, std::string_view name, std::string_view reason);
void set_update_state(StateData& data, std::string_view name, std::string_view reason);

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;  // dot-separated identifiers, empty for a release
};
std::optional<Version> parse_version(std::string_view text);
// Semantic Versioning precedence: negative, zero or positive.
int compare_versions(const Version& a, const Version& b);
std::optional<Version> read_plugin_version(std::string_view plugin_text);

// True when a new file was written or a written update still waits for its
// confirmation; the error's code is the failed state's reason where it is
// one ("warudo_update_location", "warudo_update_modified",
// "warudo_update_rolled_back").
Result<bool> check_and_update(ThrowingStickerState& state, const install::WarudoLocator& locator);
Result<bool> check_and_update(ThrowingStickerState& state);
Result<bool> verify_installed(ThrowingStickerState& state, std::string_view reported_version);
Status roll_back(ThrowingStickerState& state);

// The failed state's reason for a check's error.
std::string_view failure_reason(const Error& error);

}  // namespace korvanel::throwing_sticker::warudo::updater
