#include "tts/installer/completeness.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "tts/installer/artefact_table.h"
#include "tts/installer/artefacts.h"
#include "tts/refusals.h"

namespace korvanel::tts::installer {

namespace {

bool regular_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);  // links followed
}

bool has_json_extension(const std::filesystem::path& p) {
    return text::ascii_lower(p.extension().string()) == ".json";
}

}  // namespace

Result<InstallManifest> read_install_manifest(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto r, JsonReader::open(doc, "InstallManifest"));
    InstallManifest m;
    std::uint64_t schema = 0;
    KV_TRY_STATUS(r.required("schemaVersion", schema));
    KV_TRY_STATUS(r.required("vieneuVersion", m.vieneu_version));
    KV_TRY_STATUS(r.required("modelRevision", m.model_revision));
    KV_TRY_STATUS(r.required("codecRevision", m.codec_revision));
    KV_TRY_STATUS(r.required("pythonVersion", m.python_version));
    KV_TRY_STATUS(r.required("dependencyLockRevision", m.dependency_lock_revision));
    KV_TRY_STATUS(r.required("uvVersion", m.uv_version));
    KV_TRY_STATUS(r.required("installedAt", m.installed_at));
    KV_TRY_STATUS(r.finish());
    if (schema > UINT32_MAX)
        return r.field_error("schemaVersion", "json_out_of_range", tts::refusals::kSchemaVersionRange);
    m.schema_version = static_cast<std::uint32_t>(schema);
    return m;
}

bool manifest_accepted(const InstallManifest& m) {
    const bool lock_ok = std::find(std::begin(accepted_lock_revisions), std::end(accepted_lock_revisions),
                                   m.dependency_lock_revision) != std::end(accepted_lock_revisions);
    return m.schema_version >= 2 && m.schema_version <= 4 && m.vieneu_version == vieneu_version &&
           m.model_revision == model_revision && m.codec_revision == codec_revision &&
           m.python_version == python_version && lock_ok;
}

std::filesystem::path venv_python_path(const std::filesystem::path& engine_root) {
    return engine_root / "venv" / "bin" / "python";
}

bool install_is_complete(const std::filesystem::path& root) {
    std::ifstream in(root / "install-manifest.json", std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto manifest = read_install_manifest(text);
    if (!manifest.ok() || !manifest_accepted(*manifest)) return false;
    if (!regular_file(venv_python_path(root))) return false;
    for (const auto name : embedded_files) {
        if (!regular_file(root / name)) return false;
    }
    for (const auto& a : artefacts().model_files) {
        if (!a.required_for_completeness) continue;
        std::error_code ec;
        const auto p = root / a.target;
        if (!regular_file(p) || std::filesystem::file_size(p, ec) != a.bytes || ec) return false;
    }
    return true;
}

Result<std::string> voice_profiles_digest(const std::filesystem::path& folder) {
    auto fail = [&](const std::error_code& ec) {
        return Error("voices_folder_unreadable", "cannot read the voices folder " + folder.string() + ": " + ec.message())
            .with_os_code(ec.value());
    };
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;  // an entry that cannot be read is skipped
        if (!it->is_regular_file(entry_ec) || entry_ec || !has_json_extension(it->path())) continue;
        files.push_back(it->path());
    }
    if (ec) return fail(ec);
    std::sort(files.begin(), files.end());
    crypto::Sha256 digest;
    std::vector<char> block(16 * 1024);
    for (const auto& f : files) {
        digest.update(f.filename().string());
        digest.update(std::string_view("\0", 1));
        std::ifstream in(f, std::ios::binary);
        if (!in) return fail(std::make_error_code(std::errc::io_error));
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            if (in.gcount() > 0) digest.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
        }
        if (in.bad()) return fail(std::make_error_code(std::errc::io_error));
        digest.update(std::string_view("\0", 1));
    }
    return digest.finish_hex();
}

}  // namespace korvanel::tts::installer
