// The self-update while the program runs: one Updater per process, built when
// the HTTP server's state is built, with the status the dashboard reads, the
// release the last check found and one operation at a time (check, download,
// install).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_config.h"
#include "core/async/shutdown.h"
#include "core/error.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::system {

// What the dashboard shows; every key is always written (null when unknown).
struct UpdaterStatus {
    bool configured = false;
    std::string distribution = "portable";  // or "microsoft_store" (the Flatpak edition)
    std::string current_version;
    std::string display_version;
    std::string channel = "stable";
    std::string phase = "disabled";
    std::optional<std::string> latest_version;
    std::optional<std::string> published_at;
    std::optional<std::string> notes;
    bool critical = false;
    std::optional<std::string> minimum_version;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint8_t progress_percent = 0;
    std::optional<std::string> checked_at;
    std::optional<std::string> error;
    std::optional<std::string> install_failure;
    // The codes of the two texts above, by which the dashboard finds its own
    // words for them: written beside them, null when they are.
    std::optional<std::string> error_code;
    std::optional<std::string> install_failure_code;
};

// The status as a JSON object with its members in ascending byte order.
std::string update_status_text(const UpdaterStatus& status);

class Updater;

// Builds the one Updater: a manifest location that is set but not a public
// https URL fails ("update_manifest_url_invalid" /
// "update_manifest_url_must_be_public_https"), and so the server cannot start.
Result<std::shared_ptr<Updater>> update_client(const AppConfig& config, async::IoRuntime& io);

UpdaterStatus update_status(const Updater& updater);

// Fetches and verifies the manifest; a failed check is in the status, never
// an error of its own.
boost::asio::awaitable<UpdaterStatus> check_for_update(Updater& updater);

// Streams the pending release's archive to disk, checks its size and digest,
// and extracts it into a fresh staged folder. A failure is also written into
// the status (as a user text).
boost::asio::awaitable<Result<UpdaterStatus>> download_update(Updater& updater);

// Hands the staged release to the apply helper and raises `shutdown` 700 ms
// after answering, so that the helper can take over the folder.
boost::asio::awaitable<Result<UpdaterStatus>> install_update(Updater& updater, async::ShutdownSignal shutdown);

// The user text of an update failure and its code, which the status and a
// refused download carry beside the text.
struct UpdateFailureText {
    std::string_view code;
    std::string_view text;
};

// The user text shown for an update failure's own message, and its code.
const UpdateFailureText& update_failure_text(std::string_view message);
std::string update_error_message(std::string_view message);

// What the status says of a failed install of an earlier run, whatever the
// failure record's message: the previous release came back.
inline constexpr std::string_view kRolledBackCode = "update_rolled_back";

// The refusal of every update operation in the packaged (Flatpak) edition.
inline constexpr std::string_view kPackagedCode = "update_packaged";
inline constexpr std::string_view kPackagedRefusal = "Bản Flatpak được cập nhật qua Flatpak, không dùng gói ZIP.";

}  // namespace korvanel::system
