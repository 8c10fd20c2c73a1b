// The music engine: the downloader and its script runtime, installed on
// demand into one engine directory under the data root from two pinned
// release archives verified by their SHA-256 digests, with the install's
// byte progress as a status the dashboard polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::async {
class IoRuntime;
class TaskHandle;
}

namespace korvanel::donation_music::engine {

// Names the engine directory, is the installed marker's content and the
// resolver reports' engineRevision.
inline constexpr std::string_view kEngineRevision = "ytdlp-2026.08.19-deno-2.9.6";

struct PinnedArchive {
    std::string directory;  // inside the engine directory: "resolver", "javascript"
    std::string program;    // the program inside that directory: "yt-dlp", "deno"
    std::string url;        // a release download over https
    std::string sha256;     // 64 lower-case hexadecimal digits
};

struct EnginePins {
    std::vector<PinnedArchive> archives;  // downloaded in this order
    std::uint64_t total_bytes = 0;        // the progress total the dashboard shows
};

// The program's own pins, fixed at compile time.
EnginePins production_pins();

struct EngineInstallStatus {
    std::string state = "not_installed";  // installing, extracting, ready, failed
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> error;
    friend bool operator==(const EngineInstallStatus&, const EngineInstallStatus&) = default;
};
// {"state", "downloadedBytes", "totalBytes", "error"} in that order.
nlohmann::ordered_json to_ordered_json(const EngineInstallStatus& status);

class MusicEngine {
public:
    // Touches nothing on disk. `pins` other than the production ones are
    // for in-process tests only.
    explicit MusicEngine(const std::filesystem::path& data_root, EnginePins pins = production_pins());
    ~MusicEngine();

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& parent() const { return parent_; }
    const EnginePins& pins() const { return pins_; }

    EngineInstallStatus stored_status() const;
    // Stops a running install (at shutdown); its staging directory goes.
    void stop();

private:
    friend void request_engine_install(const std::shared_ptr<MusicEngine>&, async::IoRuntime&, bool);
    friend struct InstallTask;

    std::filesystem::path parent_;
    std::filesystem::path directory_;
    EnginePins pins_;
    mutable std::mutex mutex_;
    EngineInstallStatus status_;
    std::atomic<bool> permit_taken_{false};
    std::unique_ptr<async::TaskHandle> task_;
};

std::shared_ptr<MusicEngine> engine_directory(const std::filesystem::path& data_root);
// The marker, the downloader and the script runtime are all regular files.
bool engine_paths(const MusicEngine& engine);
// The stored status, read as "ready" while no install runs and the engine
// is installed (after a restart too).
EngineInstallStatus engine_status(const MusicEngine& engine);
// Starts an install when one is due; returns at once, never fails. A failed
// install is tried again only with `retry_failed`.
void request_engine_install(const std::shared_ptr<MusicEngine>& engine, async::IoRuntime& io, bool retry_failed);
// Removes staging directories an interrupted process left behind; at start.
void remove_stale_staging(const MusicEngine& engine);

// "music_engine_checksum_failed" unless the bytes' digest is `pinned`.
Status verify_archive_digest(std::string_view bytes, std::string_view pinned);
// Blocking. "music_engine_install_failed" for an archive that breaks a rule;
// what was written before stays for the caller to remove.
Status extract_engine_archive(std::string_view bytes, const std::filesystem::path& destination);

}  // namespace korvanel::donation_music::engine
