// Where the installer fetches each file from and what it must be: one table
// of addresses, sizes and SHA-256 digests, given to every install. The
// built-in rows are the production pins. Rows whose digest is not known yet
// carry an all-zero digest, which no download can match, so such a file
// fails its checksum instead of being installed unchecked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::tts::installer {

struct PinnedFile {
    std::string url;
    std::string target;  // below the engine root, "/" separated
    std::uint64_t bytes = 0;
    std::string sha256;
    // Only the decode-step codec file may be missing from a complete runtime.
    bool required_for_completeness = true;
};

// One library of the worker's environment, installed by version and digest.
struct PinnedLibrary {
    std::string requirement;  // "name==version"
    std::string sha256;       // of the Linux x86-64 wheel the index serves
};

struct InstallerArtefacts {
    PinnedFile uv_archive;
    PinnedFile engine_wheel;
    std::vector<PinnedFile> model_files;
    std::vector<PinnedLibrary> libraries;
    // Digests of the prepared runtime packs the installer accepts from the
    // program folder; a pack with any other digest is not unpacked.
    std::vector<std::string> runtime_pack_sha256;
    // A voice of the shipped voice pack that the self-test speaks with.
    std::string self_test_voice;

    // What a source install downloads, the progress's total.
    std::uint64_t download_total() const;
};

inline constexpr std::string_view unpinned_sha256 = "0000000000000000000000000000000000000000000000000000000000000000";

InstallerArtefacts production_artefacts();

// The table the program uses: the production pins; a test build may replace
// them with the JSON file named by KORVANEL_TEST_TTS_ARTEFACTS (read once).
const InstallerArtefacts& artefacts();

// The replacement file of a test build: any of "uvArchive", "engineWheel",
// "modelFiles", "libraries", "runtimePackSha256", "selfTestVoice"; what is
// left out keeps its production value.
Result<InstallerArtefacts> read_artefact_overrides(std::string_view json, InstallerArtefacts base);

}  // namespace korvanel::tts::installer
