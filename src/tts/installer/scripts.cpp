#include "tts/installer/scripts.h"

#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "tts/installer/artefacts.h"
#include "tts/provenance.h"

namespace korvanel::tts::installer {

namespace {

Error scripts_io_error(const std::filesystem::path& path, int number) {
    return Error("engine_script_write_failed", path.string() + ": " + std::strerror(number)).with_os_code(number);
}

Status write_replacing(const std::filesystem::path& target, std::string_view text) {
    const Status written = platform::write_file_atomically(target, text, {.mode = 0644});
    if (!written.ok()) return scripts_io_error(target, platform::system_code_of(written.error()).value_or(EIO));
    return {};
}

}  // namespace

Status write_embedded_scripts(const std::filesystem::path& engine_root) {
    std::error_code ec;
    std::filesystem::create_directories(engine_root, ec);
    if (ec) return scripts_io_error(engine_root, ec.value());
    for (const auto name : embedded_files) {
        KV_TRY_STATUS(write_replacing(engine_root / name, embedded_text(name)));
    }
    return {};
}

void worker_environment(platform::ChildSpawn& command, const std::filesystem::path& engine_root) {
    auto env = platform::ChildEnvironment::allow({"PATH", "LANG", "LC_ALL", "TMPDIR", "KORVANEL_TTS_EXTRA_SITE"});
    env.set["HF_HOME"] = (engine_root / "hf-home").string();
    env.set["HF_HUB_OFFLINE"] = "1";
    env.set["PYTHONUTF8"] = "1";
    env.set["PYTHONNOUSERSITE"] = "1";
    env.set["KORVANEL_VIENEU_MODEL_REVISION"] = std::string(model_revision);
    env.set["KORVANEL_VIENEU_CODEC_REVISION"] = std::string(codec_revision);
    command.environment = std::move(env);
    command.working_folder = engine_root;
    command.stdin_mode = platform::ChildStream::null;
}

}  // namespace korvanel::tts::installer
