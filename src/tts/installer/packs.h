// Unpacking the two prepared archives the AI voice installer accepts: the
// runtime pack (a whole engine tree) and the voice pack (the voice-quality
// models with their manifest). Both are tar over zstd, walked once; trees are
// built in a staging folder and moved into place as the last step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tts/installer/tar_reader.h"

namespace korvanel::tts::installer {

inline constexpr std::size_t runtime_pack_max_entries = 12'000;
inline constexpr std::uint64_t runtime_pack_max_bytes = 734'003'200;
inline constexpr std::size_t voice_pack_max_entries = 32;
inline constexpr std::uint64_t voice_pack_max_bytes = 536'870'912;
inline constexpr std::uint64_t voice_pack_manifest_max_bytes = 262'144;

struct PackAsset {
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 hexadecimal digits, either case
};

// Normalized asset path ("/" separators) to what the file must be.
using PackAssetIndex = std::map<std::string, PackAsset>;

// Reads and validates a voice pack's manifest from its exact bytes and gives
// its asset index, or the error that fails the unpack.
using VoicePackManifestCheck = std::function<Result<PackAssetIndex>(std::string_view manifest)>;

// Unpacks a runtime pack into `staging` (removed first when left over) and
// gives the file bytes written. `progress` sees the running file total after
// each file. Errors carry the "vieneu_runtime_pack_" codes, I/O errors as
// they came; on an unpack error the staging folder is removed.
Result<std::uint64_t> unpack_runtime_pack(const std::filesystem::path& archive, const std::filesystem::path& staging,
                                          const std::function<void(std::uint64_t)>& progress = {});

// The runtime pack's staging folder: a sibling of the engine root whose
// extension is "installing".
std::filesystem::path runtime_staging_path(const std::filesystem::path& engine_root);

// Unpacks a runtime pack beside `engine_root`, lets `complete_staging` finish
// the staging tree (scripts, Python home) and requires `is_complete` of it
// (else "vieneu_runtime_pack_manifest_or_assets_invalid"), then replaces the
// engine root with it and runs `settle` on the final place.
// An unpack or completion failure removes the staging folder and leaves the
// old engine root; failures after that leave the folders as they are. The
// caller falls back to the source install on any error.
Status install_runtime_pack(const std::filesystem::path& archive, const std::filesystem::path& engine_root,
                            const std::function<Status(const std::filesystem::path& staging)>& complete_staging,
                            const std::function<Status(const std::filesystem::path& root)>& settle,
                            const std::function<bool(const std::filesystem::path& tree)>& is_complete,
                            const std::function<void(std::uint64_t)>& progress = {});

struct VoicePackInstalled {
    std::string manifest;  // the exact bytes taken from the archive
};

// Installs a voice pack as "rvc" inside `engine_root` through the staging
// folder "rvc.installing": the manifest must be the first file, every other
// file listed in it with its exact size and digest. Errors carry the
// "rvc_pack_" codes; a failed unpack removes the staging folder and leaves an
// installed "rvc" as it was.
Result<VoicePackInstalled> install_voice_pack(const std::filesystem::path& archive,
                                              const std::filesystem::path& engine_root,
                                              const VoicePackManifestCheck& check_manifest);

// Unless "uv" in `tools_folder` is already a regular file: copies the uv
// program out of its release archive (tar over gzip; the entry "uv", else
// "uv-x86_64-unknown-linux-gnu/uv") through "uv.tmp" to "uv", executable.
// Error "uv_executable_missing_from_archive" when neither entry is a file.
Status extract_uv_executable(const std::filesystem::path& archive, const std::filesystem::path& tools_folder);

}  // namespace korvanel::tts::installer
