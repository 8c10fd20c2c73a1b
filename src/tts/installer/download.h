// The installer's one download: resumable through a ".part" file, retried
// with growing delays or the server's Retry-After, and checked by size and
// SHA-256 before it takes the target's name. No file is held in memory whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/net/http_client.h"

namespace korvanel::tts::installer {

inline constexpr std::string_view installer_user_agent = "Korvanel-AI-Vocal-Engine-Installer";
inline constexpr std::chrono::seconds installer_connect_timeout{20};
inline constexpr std::chrono::seconds installer_request_timeout{900};
inline constexpr std::size_t download_attempts = 8;

// The client every download of one install shares.
net::HttpClient make_installer_client();

struct DownloadSpec {
    std::string url;                    // https only; redirects stay https
    std::optional<std::string> bearer;  // sent to the URL's host only, never logged
    std::filesystem::path target;
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 hexadecimal digits, either case
};

struct DownloadHooks {
    // Bytes of this file present so far (resumed plus written).
    std::function<void(std::uint64_t bytes)> progress;
    // Before each wait between attempts: the failed attempt's error text.
    std::function<void(const std::string& error, std::chrono::seconds delay)> retry_notice;
    // The wait itself; the real one sleeps the thread.
    std::function<void(std::chrono::seconds delay)> sleep;
    // True once the program stops: the transfer and any wait end with
    // "download_cancelled:<label>", the part file kept for the next run.
    std::function<bool()> cancelled;
};

// "uv.zip" -> "uv.zip.part"; a target without an extension -> "name.bin.part".
std::filesystem::path part_path_for(const std::filesystem::path& target);

// Errors carry the text as code and message: "download_transport_failed:",
// "download_http_status:", "download_range_rejected:",
// "download_stream_failed:", "download_checksum_mismatch:" and
// "download_size_mismatch:" each followed by the label (the target's file
// name) and details; file errors as they came.
Status download_file(const net::HttpClient& client, const DownloadSpec& spec, const DownloadHooks& hooks = {});

// A file on the model hub at a pinned commit:
// base + "/" + repository + "/resolve/" + revision + "/" + path + "?download=true".
std::string model_file_url(std::string_view hub_base, std::string_view repository, std::string_view revision,
                           std::string_view path_in_repository);

struct ModelDownload {
    std::string url;
    std::filesystem::path target;  // below the engine root
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Each row in order, without a token, stopping at the first failure.
// `hooks.progress` sees the bytes of all rows so far (finished rows plus the
// current one's).
Status download_model_files(const net::HttpClient& client, const std::filesystem::path& engine_root,
                            std::span<const ModelDownload> rows, const DownloadHooks& hooks = {});

}  // namespace korvanel::tts::installer
