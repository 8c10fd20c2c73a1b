// The voice pack manifest's rules, the installed-pack checks and the pack
// lookup beside the program, on manifests and packs built here.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "harness/temp_root.h"
#include "tts/installer/voice_pack.h"

namespace korvanel::tts::installer {
namespace {

namespace fs = std::filesystem;

const std::string sha_a(64, 'a');

RvcPackManifest good_manifest() {
    RvcPackManifest m;
    m.schema_version = 1;
    m.revision = "2026-09-01.1";
    m.content = {"models/content.onnx", 10, sha_a};
    m.pitch = {"models/pitch.onnx", 10, sha_a};
    m.models = {{"shared", {"models/voices/shared.onnx", 10, sha_a}}, {"solo", {"models\\voices\\solo.ONNX", 10, sha_a}}};
    m.voices = {{"an", {"shared", 1, 0.33}}, {"binh", {"shared", 2, 0.5}}, {"chi", {"solo", 0, 0.0}}};
    return m;
}

const std::map<std::string, ProductionRvcVoice> builtin = {{"an", {1, 0.33}}, {"binh", {2, 0.5}}, {"chi", {0, 0.0}}};

TEST(VoicePackManifest, AssetPathNormalization) {
    struct Case {
        std::string path;
        std::string sha;
        std::string expected;  // "" for refused
    };
    const std::vector<Case> cases = {
        {"models\\voices\\a.onnx", sha_a, "models/voices/a.onnx"},
        {"A.ONNX", sha_a, "A.ONNX"},
        {"a.onnx", std::string(63, 'a'), ""},
        {"a.bin", sha_a, ""},
        {"onnx", sha_a, ""},
        {"./a.onnx", sha_a, ""},
        {"models/../a.onnx", sha_a, ""},
        {"/a.onnx", sha_a, ""},
        {"C:\\a.onnx", sha_a, ""},
        {"", sha_a, ""},
    };
    for (const auto& c : cases) {
        const auto got = normalize_pack_asset_path({c.path, 1, c.sha});
        if (c.expected.empty()) {
            ASSERT_FALSE(got.ok()) << c.path;
            EXPECT_EQ(got.error().code(), "rvc_pack_asset_path_invalid") << c.path;
        } else {
            ASSERT_TRUE(got.ok()) << c.path;
            EXPECT_EQ(*got, c.expected);
        }
    }
}

TEST(VoicePackManifest, ValidationRulesInOrder) {
    struct Case {
        std::string label;
        std::function<void(RvcPackManifest&)> change;
        std::string error;  // "" for accepted
    };
    const std::vector<Case> cases = {
        {"as built", [](RvcPackManifest&) {}, ""},
        {"fcpe", [](RvcPackManifest& m) { m.pitch_method = "fcpe"; }, ""},
        {"schema 2", [](RvcPackManifest& m) { m.schema_version = 2; }, "rvc_pack_manifest_invalid"},
        {"blank revision", [](RvcPackManifest& m) { m.revision = " \t"; }, "rvc_pack_manifest_invalid"},
        {"pitch method case", [](RvcPackManifest& m) { m.pitch_method = "RMVPE"; }, "rvc_pack_manifest_invalid"},
        {"no models", [](RvcPackManifest& m) { m.models.clear(); }, "rvc_pack_manifest_invalid"},
        {"voice missing", [](RvcPackManifest& m) { m.voices.erase("binh"); }, "rvc_pack_voice_set_invalid"},
        {"voice extra", [](RvcPackManifest& m) { m.voices["zed"] = {"shared", 9, 0.1}; }, "rvc_pack_voice_set_invalid"},
        {"model missing", [](RvcPackManifest& m) { m.voices["binh"].model = "gone"; }, "rvc_pack_voice_model_missing:binh"},
        {"speaker differs", [](RvcPackManifest& m) { m.voices["an"].speaker_id = 7; }, "rvc_pack_voice_profile_invalid:an"},
        {"protect NaN",
         [](RvcPackManifest& m) { m.voices["binh"].protect = std::numeric_limits<double>::quiet_NaN(); },
         "rvc_pack_voice_profile_invalid:binh"},
        {"protect off", [](RvcPackManifest& m) { m.voices["an"].protect = 0.34; }, "rvc_pack_voice_profile_invalid:an"},
        {"model unused", [](RvcPackManifest& m) { m.models["spare"] = {"spare.onnx", 1, sha_a}; }, "rvc_pack_model_unreferenced"},
        {"same path twice", [](RvcPackManifest& m) { m.pitch.path = "models\\content.onnx"; }, "rvc_pack_asset_path_duplicate"},
        {"bad asset path", [](RvcPackManifest& m) { m.content.path = "content.pt"; }, "rvc_pack_asset_path_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RvcPackManifest m = good_manifest();
        c.change(m);
        const auto index = validate_rvc_manifest(m, builtin);
        if (c.error.empty()) {
            ASSERT_TRUE(index.ok()) << index.error().code();
            EXPECT_EQ(index->size(), 4u);
            EXPECT_TRUE(index->contains("models/voices/solo.ONNX"));
        } else {
            ASSERT_FALSE(index.ok());
            EXPECT_EQ(index.error().code(), c.error);
        }
    }
}

std::string manifest_text(const std::string& voices_json, const std::string& extra = "") {
    return R"({"schemaVersion":1,"revision":"r1",)" + extra +
           R"("content":{"path":"c.onnx","bytes":1,"sha256":")" + sha_a +
           R"("},"pitch":{"path":"p.onnx","bytes":1,"sha256":")" + sha_a +
           R"("},"models":{"m":{"path":"m.onnx","bytes":1,"sha256":")" + sha_a + R"("}},"voices":)" + voices_json + "}";
}

TEST(VoicePackManifest, Reading) {
    const auto ok = read_rvc_manifest(manifest_text(R"({"an":{"model":"m","speakerId":1,"protect":0.33,"x":1}})"));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->pitch_method, "rmvpe");
    EXPECT_EQ(ok->voices.at("an").speaker_id, 1);
    for (const std::string& bad : {manifest_text(R"({"an":{"model":"m","speakerId":1.5,"protect":0.33}})"),
                                   manifest_text(R"({"an":{"model":"m","speakerId":9223372036854775808,"protect":0.3}})"),
                                   manifest_text(R"({"an":{"model":"m","protect":0.33}})"),
                                   manifest_text(R"({"an":{"model":"m","speakerId":1,"protect":0.3,"protect":0.4}})"),
                                   manifest_text("{}", R"("revision":"twice",)"), std::string("[not json")}) {
        EXPECT_FALSE(read_rvc_manifest(bad).ok()) << bad;
    }
}

std::string tar_entry(const std::string& name, const std::string& data) {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), name.size());
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
    h[156] = '0';
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h + data + std::string((512 - data.size() % 512) % 512, '\0');
}

void write_zstd(const fs::path& path, const std::string& tar) {
    std::string out(ZSTD_compressBound(tar.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 3));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << out;
}

// A pack that satisfies the embedded voice list, installed and then checked.
TEST(VoicePackInstall, EmbeddedVoicesEndToEnd) {
    korvanel::testing::TempRoot root;
    const auto& voices = load_vocal_provenance().rvc_voices;
    ASSERT_FALSE(voices.empty());
    const std::string content = "content", pitch = "pitch", model = "the-model";
    Json m = {{"schemaVersion", 1}, {"revision", "rev-7"}, {"pitchMethod", "rmvpe"},
              {"content", {{"path", "base\\content.onnx"}, {"bytes", content.size()}, {"sha256", crypto::sha256_hex(content)}}},
              {"pitch", {{"path", "base/pitch.onnx"}, {"bytes", pitch.size()}, {"sha256", crypto::sha256_hex(pitch)}}},
              {"models", {{"all", {{"path", "voices/all.onnx"}, {"bytes", model.size()}, {"sha256", crypto::sha256_hex(model)}}}}},
              {"voices", Json::object()}};
    for (const auto& [key, v] : voices) m["voices"][key] = {{"model", "all"}, {"speakerId", v.speaker_id}, {"protect", v.protect}};
    const std::string manifest = m.dump();
    const fs::path app = root.path() / "app";
    const fs::path engine = app / "engine";
    write_zstd(app / std::string(voice_pack_names[1]), "junk");
    write_zstd(app / std::string(voice_pack_names[0]),
               tar_entry("manifest.json", manifest) + tar_entry("base/content.onnx", content) +
                   tar_entry("base/pitch.onnx", pitch) + tar_entry("voices/all.onnx", model) + std::string(1024, '\0'));

    const fs::path voices_folder = app / "voices";
    EXPECT_FALSE(voice_pack_lease_needed(voices_folder));
    const auto found = find_voice_pack(voices_folder);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->filename(), voice_pack_names[0]);
    EXPECT_TRUE(voice_pack_lease_needed(root.path() / "elsewhere" / "voices"));
    EXPECT_FALSE(find_runtime_pack(voices_folder));

    const auto installed = install_voice_pack_archive(*found, engine);
    ASSERT_TRUE(installed.ok()) << installed.error().full_text();
    const fs::path pack = engine / "rvc";
    EXPECT_TRUE(voice_pack_ready(pack));
    EXPECT_EQ(installed_voice_pack_revision(pack), "rev-7");

    // Same size, other bytes: the quick check passes, the full one does not.
    std::ofstream(pack / "voices" / "all.onnx", std::ios::binary) << "the-mode!";
    EXPECT_TRUE(voice_pack_ready(pack));
    EXPECT_FALSE(installed_voice_pack_revision(pack));
    std::ofstream(pack / "voices" / "all.onnx", std::ios::binary) << "short";
    EXPECT_FALSE(voice_pack_ready(pack));
    EXPECT_FALSE(voice_pack_ready(root.path() / "nothing"));
}

}  // namespace
}  // namespace korvanel::tts::installer
