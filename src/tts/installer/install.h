// The one-click install of the AI voice: at most one at a time, on a thread
// of its own. It builds the runtime from a pinned runtime pack beside the
// program or from pinned sources (uv, a portable Python, the environment and
// the model files), installs or confirms the voice pack, runs the worker's
// self-test, writes the install manifest, removes its scratch folders and
// warms the engine. A failed install keeps downloads and part files, so the
// next one resumes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "tts/status.h"

namespace korvanel::tts::service {
class TtsService;
}

namespace korvanel::tts::installer {

// Starts the installer thread unless one runs: the status either way.
// "cannot start AI vocal engine installer" when the thread cannot start.
Result<TtsInstallStatus> start_install(const std::shared_ptr<service::TtsService>& service);

// The thread's body: the install, then the warm-up and the final status.
void run_install_thread(const std::shared_ptr<service::TtsService>& service);

// The whole install; its error names the cause.
Status install_runtime(service::TtsService& service);

// The manifest of a finished install, pretty-printed in its key order.
std::string install_manifest_text(const std::string& installed_at);

// Where the voice pack is downloaded: "downloads" beside the engine root.
std::filesystem::path downloads_folder(const std::filesystem::path& engine_root);

// The self-test's answer and its audio: the first marked line's JSON must
// be an object whose "ok" is true, and the WAV must play 100 ms or more.
// Codes: "vieneu_worker_response_missing", "vieneu_self_test_response_failed",
// "vieneu_self_test_wave_invalid", or the JSON parse error.
Status check_self_test(const std::string& standard_output, const std::filesystem::path& wave);

}  // namespace korvanel::tts::installer
