// The voice pack's manifest and its rules, the checks of an installed voice
// pack, and where prepared packs are looked for beside the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tts/installer/packs.h"
#include "tts/provenance.h"

namespace korvanel::tts::installer {

struct RvcPackAsset {
    std::string path;  // relative, "/" or "\" separated
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct RvcPackVoice {
    std::string model;
    std::int64_t speaker_id = 0;
    double protect = 0.0;
};

struct RvcPackManifest {
    std::uint32_t schema_version = 0;
    std::string revision;
    std::string pitch_method = "rmvpe";
    RvcPackAsset content;
    RvcPackAsset pitch;
    std::map<std::string, RvcPackAsset> models;
    std::map<std::string, RvcPackVoice> voices;
};

inline constexpr std::string_view runtime_pack_names[] = {"Korvanel-AI-Vocal-Engine-Runtime.tar.zst",
                                                          "Korvanel-VieNeu-Runtime-Lite.tar.zst"};
inline constexpr std::string_view voice_pack_names[] = {"Korvanel-AI-Vocal-Engine-Voices.tar.zst",
                                                        "Korvanel-RVC-Quality-Pack.tar.zst"};

// All keys required, unknown keys ignored, a key given twice refused; the
// reader's message says which key failed.
Result<RvcPackManifest> read_rvc_manifest(std::string_view text);

// The asset path with "\" turned into "/", or "rvc_pack_asset_path_invalid"
// (empty, rooted, ".", "..", a drive prefix, not ".onnx", a digest that is
// not 64 characters).
Result<std::string> normalize_pack_asset_path(const RvcPackAsset& asset);

// The asset index of a manifest against the built-in voices, or the first
// rule's code that fails.
Result<PackAssetIndex> validate_rvc_manifest(const RvcPackManifest& manifest,
                                             const std::map<std::string, ProductionRvcVoice>& builtin);
// The same against the embedded provenance's voices.
Result<PackAssetIndex> validate_rvc_manifest(const RvcPackManifest& manifest);

// One installed asset: exact size and full digest.
Status verify_pack_asset(const std::filesystem::path& folder, const RvcPackAsset& asset);

// Quick check of an installed voice pack folder: a valid manifest and every
// listed file present at its size (no digests).
bool voice_pack_ready(const std::filesystem::path& voice_pack_folder);

// The revision of the installed voice pack when its manifest is valid and
// every asset passes the full check; none otherwise.
std::optional<std::string> installed_voice_pack_revision(const std::filesystem::path& voice_pack_folder);

// The first of the names that is a file in the pack folder (the voices
// folder's parent); none when the voices folder has no parent.
std::optional<std::filesystem::path> find_runtime_pack(const std::filesystem::path& voices_folder);
std::optional<std::filesystem::path> find_voice_pack(const std::filesystem::path& voices_folder);
// Whether the install has to lease a voice pack from the engine broker.
bool voice_pack_lease_needed(const std::filesystem::path& voices_folder);

// install_voice_pack with the manifest read and validated as above.
Result<VoicePackInstalled> install_voice_pack_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& engine_root);

}  // namespace korvanel::tts::installer
