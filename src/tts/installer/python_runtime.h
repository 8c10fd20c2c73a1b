// The AI voice worker's interpreter and libraries: a portable CPython that
// uv installs below the engine root, a relocatable virtual environment on
// it, the pinned libraries installed by digest, the environment's home line
// and interpreter links pointed at wherever the engine root now lies, and
// the slimming of the portable Python after a passed self-test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/net/http_client.h"
#include "platform/process_job.h"
#include "tts/installer/artefact_table.h"

namespace korvanel::tts::service {
class TtsService;
}

namespace korvanel::tts::installer {

inline constexpr std::string_view portable_python_home_name = "cpython-3.12.11-linux-x86_64-gnu";
// Written into the portable Python home once it has been slimmed: a later
// source install then reinstalls that Python before building on it.
inline constexpr std::string_view pruned_marker_name = ".korvanel-pruned";

// The uv command's environment: the program's own minus Python's variables,
// uv's folders below the engine root, no progress bars, retries and long
// time-outs for slow links; the engine root as working folder, no input.
void uv_environment(platform::ChildSpawn& command, const std::filesystem::path& engine_root);

// The requirements file of the environment: the engine wheel by its path,
// then each pinned library, every line with its SHA-256 so uv refuses any
// file it cannot verify.
std::string requirements_text(const std::filesystem::path& wheel, const InstallerArtefacts& table);

// Points "venv/pyvenv.cfg" of the runtime root (the engine root or a pack's
// staging folder) at the portable Python home and repoints the
// environment's "bin/python*" links at its interpreter. Nothing to do
// without a "pyvenv.cfg"; an unchanged file is not written again.
// Error "portable_python_home_missing" when no home is found.
Status prepare_portable_python(const std::filesystem::path& runtime_root);

// Leaves the pruned marker in the portable Python home, durably, then
// removes what the worker never uses from it; a marker that cannot be
// written leaves the home whole. Failures are logged; never fails.
void prune_python(const std::filesystem::path& engine_root);

// Builds the environment with uv while `download_models` runs on a second
// thread; returns when both are done. Precedence of errors: a model thread
// that ended abnormally ("vieneu_model_download_thread_panicked"), then the
// Python work's, then the model download's.
Status create_venv(service::TtsService& service, const std::filesystem::path& uv_program,
                   const std::filesystem::path& wheel, const InstallerArtefacts& table,
                   const std::function<Status()>& download_models);

}  // namespace korvanel::tts::installer
