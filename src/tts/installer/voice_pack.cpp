#include "tts/installer/voice_pack.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <span>
#include <system_error>

#include "core/json.h"
#include "core/text.h"
#include "tts/speech_files.h"

namespace korvanel::tts::installer {
namespace {

namespace fs = std::filesystem;

Error voice_pack_code(std::string c) {
    std::string message = c;
    return Error(std::move(c), std::move(message));
}

Result<RvcPackAsset> read_asset(JsonReader& parent, std::string_view key) {
    KV_TRY(JsonReader r, parent.required_record(key, "RvcPackAsset"));
    RvcPackAsset asset;
    KV_TRY_STATUS(r.required("path", asset.path));
    KV_TRY_STATUS(r.required("bytes", asset.bytes));
    KV_TRY_STATUS(r.required("sha256", asset.sha256));
    return asset;
}

Result<RvcPackAsset> read_asset_value(const Json& value) {
    KV_TRY(JsonReader r, JsonReader::open(value, "RvcPackAsset"));
    RvcPackAsset asset;
    KV_TRY_STATUS(r.required("path", asset.path));
    KV_TRY_STATUS(r.required("bytes", asset.bytes));
    KV_TRY_STATUS(r.required("sha256", asset.sha256));
    return asset;
}

Result<RvcPackVoice> read_voice_value(const Json& value) {
    KV_TRY(JsonReader r, JsonReader::open(value, "RvcPackVoice"));
    RvcPackVoice voice;
    KV_TRY_STATUS(r.required("model", voice.model));
    KV_TRY_STATUS(r.required("speakerId", voice.speaker_id));
    KV_TRY_STATUS(r.required("protect", voice.protect));
    return voice;
}

Error manifest_error(const std::string& key, const Error& cause) {
    return Error(cause.code(), key + "." + cause.message());
}

Result<std::string> read_small_file(const fs::path& path, std::uint64_t limit) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return Error("file_read_failed", "cannot read " + path.string() + ": " + ec.message()).with_os_code(ec.value());
    if (size > limit) return voice_pack_code("rvc_pack_manifest_invalid");
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("file_read_failed", "cannot read " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.size() > limit) return voice_pack_code("rvc_pack_manifest_invalid");
    return text;
}

Result<PackAssetIndex> read_installed(const fs::path& folder, RvcPackManifest* manifest_out) {
    KV_TRY(const std::string text, read_small_file(folder / "manifest.json", voice_pack_manifest_max_bytes));
    KV_TRY(RvcPackManifest manifest, read_rvc_manifest(text));
    KV_TRY(PackAssetIndex index, validate_rvc_manifest(manifest));
    if (manifest_out != nullptr) *manifest_out = std::move(manifest);
    return index;
}

std::optional<fs::path> find_first(const fs::path& voices_folder, std::span<const std::string_view> names) {
    const fs::path folder = voices_folder.parent_path();
    if (folder.empty()) return std::nullopt;
    for (const auto name : names) {
        const fs::path candidate = folder / std::string(name);
        std::error_code ec;
        if (fs::is_regular_file(fs::status(candidate, ec))) return candidate;
    }
    return std::nullopt;
}

}  // namespace

Result<RvcPackManifest> read_rvc_manifest(std::string_view text) {
    KV_TRY(const JsonDocument doc, parse_json_document(text));
    // A key given twice anywhere (a map's or a record's) would silently hide
    // one of the two values.
    if (!doc.duplicates.empty()) {
        const auto& d = doc.duplicates.front();
        return Error("json_duplicate_field", d.object_pointer + ": duplicate field `" + d.key + "`");
    }
    KV_TRY(JsonReader r, JsonReader::open(doc, "RvcPackManifest"));
    RvcPackManifest m;
    std::uint64_t schema = 0;
    KV_TRY_STATUS(r.required("schemaVersion", schema));
    if (schema > std::numeric_limits<std::uint32_t>::max()) {
        return r.field_error("schemaVersion", "json_wrong_type", "invalid value: integer out of range for u32");
    }
    m.schema_version = static_cast<std::uint32_t>(schema);
    KV_TRY_STATUS(r.required("revision", m.revision));
    KV_TRY_STATUS(r.optional("pitchMethod", m.pitch_method));
    KV_TRY(m.content, read_asset(r, "content"));
    KV_TRY(m.pitch, read_asset(r, "pitch"));
    Json models;
    Json voices;
    KV_TRY_STATUS(r.required("models", models));
    KV_TRY_STATUS(r.required("voices", voices));
    KV_TRY_STATUS(r.finish());
    if (!models.is_object()) return Error("json_wrong_type", "models: expected a map");
    if (!voices.is_object()) return Error("json_wrong_type", "voices: expected a map");
    for (const auto& [key, value] : models.items()) {
        auto asset = read_asset_value(value);
        if (!asset.ok()) return manifest_error("models." + key, asset.error());
        m.models.emplace(key, std::move(*asset));
    }
    for (const auto& [key, value] : voices.items()) {
        auto voice = read_voice_value(value);
        if (!voice.ok()) return manifest_error("voices." + key, voice.error());
        m.voices.emplace(key, std::move(*voice));
    }
    return m;
}

Result<std::string> normalize_pack_asset_path(const RvcPackAsset& asset) {
    const std::string& p = asset.path;
    if (p.empty() || asset.sha256.size() != 64) return voice_pack_code("rvc_pack_asset_path_invalid");
    const auto parts = pack_path_components(p);
    if (!parts || parts->empty()) return voice_pack_code("rvc_pack_asset_path_invalid");
    // Here "." is refused too: a listing names each file one way only.
    std::size_t start = 0;
    while (start <= p.size()) {
        const auto stop = p.find_first_of("/\\", start);
        if (p.substr(start, stop == std::string::npos ? std::string::npos : stop - start) == ".") {
            return voice_pack_code("rvc_pack_asset_path_invalid");
        }
        if (stop == std::string::npos) break;
        start = stop + 1;
    }
    const std::string& last = parts->back();
    const auto dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return voice_pack_code("rvc_pack_asset_path_invalid");
    if (text::ascii_lower(std::string_view(last).substr(dot + 1)) != "onnx") return voice_pack_code("rvc_pack_asset_path_invalid");
    std::string out = p;
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

Result<PackAssetIndex> validate_rvc_manifest(const RvcPackManifest& m,
                                             const std::map<std::string, ProductionRvcVoice>& builtin) {
    if (m.schema_version != 1 || text::trim_unicode(m.revision).empty() || m.models.empty() ||
        (m.pitch_method != "rmvpe" && m.pitch_method != "fcpe")) {
        return voice_pack_code("rvc_pack_manifest_invalid");
    }
    {
        std::set<std::string> ours, theirs;
        for (const auto& [k, v] : m.voices) ours.insert(k);
        for (const auto& [k, v] : builtin) theirs.insert(k);
        if (ours != theirs) return voice_pack_code("rvc_pack_voice_set_invalid");
    }
    for (const auto& [key, profile] : builtin) {
        const RvcPackVoice& voice = m.voices.at(key);
        if (!m.models.contains(voice.model)) return voice_pack_code("rvc_pack_voice_model_missing:" + key);
        if (voice.speaker_id != profile.speaker_id || !std::isfinite(voice.protect) ||
            std::fabs(voice.protect - profile.protect) > std::numeric_limits<double>::epsilon() ||
            voice.protect < 0.0 || voice.protect > 0.5) {
            return voice_pack_code("rvc_pack_voice_profile_invalid:" + key);
        }
    }
    for (const auto& [name, asset] : m.models) {
        bool used = false;
        for (const auto& [key, voice] : m.voices) used = used || voice.model == name;
        if (!used) return voice_pack_code("rvc_pack_model_unreferenced");
    }
    PackAssetIndex index;
    const auto enter = [&](const RvcPackAsset& asset) -> Status {
        KV_TRY(std::string path, normalize_pack_asset_path(asset));
        if (!index.emplace(std::move(path), PackAsset{asset.bytes, asset.sha256}).second) {
            return voice_pack_code("rvc_pack_asset_path_duplicate");
        }
        return ok_status();
    };
    KV_TRY_STATUS(enter(m.content));
    KV_TRY_STATUS(enter(m.pitch));
    for (const auto& [name, asset] : m.models) KV_TRY_STATUS(enter(asset));
    return index;
}

Result<PackAssetIndex> validate_rvc_manifest(const RvcPackManifest& manifest) {
    return validate_rvc_manifest(manifest, load_vocal_provenance().rvc_voices);
}

Status verify_pack_asset(const fs::path& folder, const RvcPackAsset& asset) {
    KV_TRY(const std::string relative, normalize_pack_asset_path(asset));
    const fs::path file = folder / fs::path(relative);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size != asset.bytes) return voice_pack_code("rvc_pack_asset_size_invalid");
    KV_TRY(const std::string digest, sha256_file_hex(file));
    if (digest.size() != 64 || asset.sha256.size() != 64) return voice_pack_code("rvc_pack_asset_checksum_invalid");
    if (text::ascii_lower(asset.sha256) != digest) return voice_pack_code("rvc_pack_asset_checksum_invalid");
    return ok_status();
}

bool voice_pack_ready(const fs::path& folder) {
    const auto index = read_installed(folder, nullptr);
    if (!index.ok()) return false;
    for (const auto& [path, asset] : *index) {
        std::error_code ec;
        const fs::path file = folder / fs::path(path);
        if (!fs::is_regular_file(fs::status(file, ec))) return false;
        const auto size = fs::file_size(file, ec);
        if (ec || size != asset.bytes) return false;
    }
    return true;
}

std::optional<std::string> installed_voice_pack_revision(const fs::path& folder) {
    RvcPackManifest manifest;
    if (!read_installed(folder, &manifest).ok()) return std::nullopt;
    if (!verify_pack_asset(folder, manifest.content).ok() || !verify_pack_asset(folder, manifest.pitch).ok()) {
        return std::nullopt;
    }
    for (const auto& [name, asset] : manifest.models) {
        if (!verify_pack_asset(folder, asset).ok()) return std::nullopt;
    }
    return manifest.revision;
}

std::optional<fs::path> find_runtime_pack(const fs::path& voices_folder) {
    return find_first(voices_folder, runtime_pack_names);
}

std::optional<fs::path> find_voice_pack(const fs::path& voices_folder) { return find_first(voices_folder, voice_pack_names); }

bool voice_pack_lease_needed(const fs::path& voices_folder) { return !find_voice_pack(voices_folder).has_value(); }

Result<VoicePackInstalled> install_voice_pack_archive(const fs::path& archive, const fs::path& engine_root) {
    return install_voice_pack(archive, engine_root, [](std::string_view text) -> Result<PackAssetIndex> {
        KV_TRY(const RvcPackManifest manifest, read_rvc_manifest(text));
        return validate_rvc_manifest(manifest);
    });
}

}  // namespace korvanel::tts::installer
