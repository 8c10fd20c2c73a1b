#include "tts/installer/artefact_table.h"

#include <cstdlib>
#include <fstream>

#include "core/json.h"
#include "core/log.h"
#include "tts/installer/artefacts.h"
#include "tts/installer/download.h"

namespace korvanel::tts::installer {

namespace {

constexpr std::string_view kHub = "https://huggingface.co";
constexpr std::string_view kModelRepository = "korvanel/vieneu-v3-turbo-onnx";
constexpr std::string_view kCodecRepository = "korvanel/moss-audio-tokenizer-onnx";

Error bad(std::string detail) { return Error("tts_artefacts_invalid", std::move(detail)); }

bool hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

Result<PinnedFile> read_file_row(const Json& v, std::string_view what, bool needs_target) {
    if (!v.is_object()) return bad(std::string(what) + " is not an object");
    PinnedFile f;
    auto text = [&](const char* key, std::string& out) -> Status {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return bad(std::string(what) + "." + key + " missing");
        out = it->get<std::string>();
        return {};
    };
    KV_TRY_STATUS(text("url", f.url));
    KV_TRY_STATUS(text("sha256", f.sha256));
    if (needs_target) KV_TRY_STATUS(text("target", f.target));
    auto bytes = v.find("bytes");
    if (bytes == v.end() || !bytes->is_number_unsigned()) return bad(std::string(what) + ".bytes missing");
    f.bytes = bytes->get<std::uint64_t>();
    if (auto opt = v.find("optional"); opt != v.end() && opt->is_boolean()) f.required_for_completeness = !opt->get<bool>();
    if (!hex64(f.sha256) || f.bytes == 0) return bad(std::string(what) + " has no usable size or digest");
    return f;
}

}  // namespace

std::uint64_t InstallerArtefacts::download_total() const {
    std::uint64_t sum = uv_archive.bytes + engine_wheel.bytes;
    for (const auto& m : model_files) sum += m.bytes;
    return sum;
}

InstallerArtefacts production_artefacts() {
    InstallerArtefacts a;
    // The Linux release of the pinned uv; its size and digest follow the
    // release this build is made against.
    a.uv_archive = {"https://github.com/astral-sh/uv/releases/download/" + std::string(uv_version) +
                        "/uv-x86_64-unknown-linux-gnu.tar.gz",
                    "tools/uv.tar.gz", installer::uv_archive.bytes,
                    std::string(unpinned_sha256), false};
    a.engine_wheel = {"https://files.pythonhosted.org/packages/py3/v/vieneu/vieneu-" + std::string(vieneu_version) +
                          "-py3-none-any.whl",
                      std::string(installer::engine_wheel.target), installer::engine_wheel.bytes,
                      std::string(unpinned_sha256), false};
    for (const auto& row : installer::model_files) {
        std::string_view target = row.target;
        const bool codec = target.starts_with("models/codec/");
        const std::string_view in_repo = codec ? target.substr(13) : target.substr(7);
        a.model_files.push_back({model_file_url(kHub, codec ? kCodecRepository : kModelRepository,
                                                codec ? codec_revision : model_revision, in_repo),
                                 std::string(target), row.bytes, std::string(unpinned_sha256),
                                 row.required_for_completeness});
    }
    for (const char* lib : {"cffi==2.0.0", "pycparser==3.0", "numpy==2.1.2", "onnxruntime==1.24.4", "perth==1.0.0",
                            "sea-g2p==0.9.0", "soundfile==0.13.1", "soxr==1.0.0", "tokenizers==0.23.1"}) {
        a.libraries.push_back({lib, std::string(unpinned_sha256)});
    }
    a.self_test_voice = "an";
    return a;
}

Result<InstallerArtefacts> read_artefact_overrides(std::string_view text, InstallerArtefacts a) {
    KV_TRY(auto doc, parse_json(text));
    if (!doc.is_object()) return bad("the table is not an object");
    if (auto it = doc.find("uvArchive"); it != doc.end()) {
        KV_TRY(auto f, read_file_row(*it, "uvArchive", false));
        f.target = a.uv_archive.target;
        f.required_for_completeness = false;
        a.uv_archive = std::move(f);
    }
    if (auto it = doc.find("engineWheel"); it != doc.end()) {
        KV_TRY(auto f, read_file_row(*it, "engineWheel", false));
        f.target = a.engine_wheel.target;
        f.required_for_completeness = false;
        a.engine_wheel = std::move(f);
    }
    if (auto it = doc.find("modelFiles"); it != doc.end()) {
        if (!it->is_array() || it->empty()) return bad("modelFiles is not a list");
        a.model_files.clear();
        for (const auto& row : *it) {
            KV_TRY(auto f, read_file_row(row, "modelFiles[]", true));
            a.model_files.push_back(std::move(f));
        }
    }
    if (auto it = doc.find("libraries"); it != doc.end()) {
        if (!it->is_array()) return bad("libraries is not a list");
        a.libraries.clear();
        for (const auto& row : *it) {
            if (!row.is_object() || !row.contains("requirement") || !row["requirement"].is_string() ||
                !row.contains("sha256") || !row["sha256"].is_string())
                return bad("libraries[] needs requirement and sha256");
            a.libraries.push_back({row["requirement"].get<std::string>(), row["sha256"].get<std::string>()});
        }
    }
    if (auto it = doc.find("runtimePackSha256"); it != doc.end()) {
        if (!it->is_array()) return bad("runtimePackSha256 is not a list");
        a.runtime_pack_sha256.clear();
        for (const auto& d : *it) {
            if (!d.is_string() || !hex64(d.get<std::string>())) return bad("runtimePackSha256[] is not a digest");
            a.runtime_pack_sha256.push_back(d.get<std::string>());
        }
    }
    if (auto it = doc.find("selfTestVoice"); it != doc.end()) {
        if (!it->is_string()) return bad("selfTestVoice is not text");
        a.self_test_voice = it->get<std::string>();
    }
    return a;
}

const InstallerArtefacts& artefacts() {
    static const InstallerArtefacts table = [] {
        InstallerArtefacts a = production_artefacts();
#ifdef KORVANEL_TEST_SEAM
        // Test builds only, like the network seam: an install through the
        // whole program against loopback stand-ins needs their files.
        if (const char* file = std::getenv("KORVANEL_TEST_TTS_ARTEFACTS"); file != nullptr && *file != '\0') {
            std::ifstream in(file, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto read = read_artefact_overrides(text, a);
            if (read.ok()) {
                a = std::move(*read);
            } else {
                log::warn("tts::installer", "test artefact table ignored", {{"error", read.error().full_text()}});
            }
        }
#endif
        return a;
    }();
    return table;
}

}  // namespace korvanel::tts::installer
