// The installer's own rules on small inputs: the lease checks and the
// broker answer, the environment's home line, the self-test's answer and
// audio, the written manifest and the test table's reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/temp_root.h"
#include "tts/installer/artefact_table.h"
#include "tts/installer/completeness.h"
#include "tts/installer/install.h"
#include "tts/installer/lease.h"
#include "tts/installer/python_runtime.h"

namespace korvanel::tts::installer {
namespace {

namespace fs = std::filesystem;

// The lease the tests below start from. Its size sits exactly on the upper limit: 536,870,912 is
// 512 MiB, and the table refuses one byte more. Its token has the shortest accepted length, 64
// characters. The digest is in capitals, so the store test can see it come back in small letters.
AiEngineLease good_lease() {
    return {"https://broker.example/v1/ai-engine/download", std::string(64, 'a'), std::string(64, 'B'), "rev-1.0_a",
            536'870'912};
}

TEST(DownloadLease, Rules) {
    struct Case {
        const char* name;
        void (*change)(AiEngineLease&);
        const char* code;  // "" accepted
    };
    // Limits are tested from both sides: a token of 4096 characters passes and 4097 fails, and
    // cutting the 64 of the good lease to 63 fails. Text that is no URL has a code of its own,
    // while a well-formed URL that breaks a rule shares the general code. The path is compared as
    // a whole, so the right ending behind an extra "/a" is still refused.
    const Case cases[] = {
        {"as given", [](AiEngineLease&) {}, ""},
        {"explicit port", [](AiEngineLease& l) { l.url = "https://broker.example:8443/v1/ai-engine/download"; }, ""},
        {"4096-char token", [](AiEngineLease& l) { l.token = std::string(4096, '-'); }, ""},
        {"not a url", [](AiEngineLease& l) { l.url = "no scheme here"; }, "ai_engine_lease_url_invalid"},
        {"http", [](AiEngineLease& l) { l.url = "http://broker.example/v1/ai-engine/download"; }, "ai_engine_lease_invalid"},
        {"user", [](AiEngineLease& l) { l.url = "https://u@broker.example/v1/ai-engine/download"; }, "ai_engine_lease_invalid"},
        {"password", [](AiEngineLease& l) { l.url = "https://:p@broker.example/v1/ai-engine/download"; }, "ai_engine_lease_invalid"},
        {"query", [](AiEngineLease& l) { l.url += "?x=1"; }, "ai_engine_lease_invalid"},
        {"fragment", [](AiEngineLease& l) { l.url += "#f"; }, "ai_engine_lease_invalid"},
        {"other path", [](AiEngineLease& l) { l.url = "https://broker.example/a/v1/ai-engine/download"; }, "ai_engine_lease_invalid"},
        {"63-char token", [](AiEngineLease& l) { l.token = std::string(63, 'a'); }, "ai_engine_lease_invalid"},
        {"token with +", [](AiEngineLease& l) { l.token[5] = '+'; }, "ai_engine_lease_invalid"},
        {"token with =", [](AiEngineLease& l) { l.token.back() = '='; }, "ai_engine_lease_invalid"},
        {"4097-char token", [](AiEngineLease& l) { l.token = std::string(4097, 'a'); }, "ai_engine_lease_invalid"},
        {"0 bytes", [](AiEngineLease& l) { l.bytes = 0; }, "ai_engine_lease_invalid"},
        {"512 MiB + 1", [](AiEngineLease& l) { l.bytes = 536'870'913; }, "ai_engine_lease_invalid"},
        {"short digest", [](AiEngineLease& l) { l.sha256.pop_back(); }, "ai_engine_lease_invalid"},
        {"digest not hex", [](AiEngineLease& l) { l.sha256[0] = 'g'; }, "ai_engine_lease_invalid"},
        {"129-char revision", [](AiEngineLease& l) { l.pack_revision = std::string(129, 'r'); }, "ai_engine_lease_invalid"},
        {"empty revision", [](AiEngineLease& l) { l.pack_revision.clear(); }, "ai_engine_lease_invalid"},
    };
    for (const auto& c : cases) {
        AiEngineLease l = good_lease();
        c.change(l);
        const auto checked = check_download_lease(l);
        if (*c.code == '\0') {
            EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().code();
        } else {
            // This must stop the test, because the next line reads an error that an accepted lease
            // does not have.
            ASSERT_FALSE(checked.ok()) << c.name;
            EXPECT_EQ(checked.error().code(), c.code) << c.name;
        }
    }
}

TEST(DownloadLease, BrokerAnswerAndStore) {
    const std::string token(64, 'z');
    // The unknown field "extra" rides along with the given path, so the accepted rows also show
    // that the reader ignores fields it does not know.
    auto body = [&](const std::string& path) {
        return R"({"downloadPath":")" + path + R"(","downloadToken":")" + token + R"(","bytes":10,"sha256":")" +
               std::string(64, 'A') + R"(","packRevision":"r1","extra":true})";
    };
    struct Case {
        std::string base, path;
        std::string url_or_code;
    };
    // The path is resolved as a relative URL, as if its leading slashes were gone, so one, three
    // or none give the same result. It replaces the base's last segment: "/api" gives
    // "/v1/ai-engine/download", but "/api/" keeps its folder and gives
    // "/api/v1/ai-engine/download", which the lease's path rule refuses.
    const Case cases[] = {
        {"https://b.example/", "/v1/ai-engine/download", "https://b.example/v1/ai-engine/download"},
        {"https://b.example/", "///v1/ai-engine/download", "https://b.example/v1/ai-engine/download"},
        {"https://b.example/", "v1/ai-engine/download", "https://b.example/v1/ai-engine/download"},
        {"https://b.example/api", "v1/ai-engine/download", "https://b.example/v1/ai-engine/download"},
        {"https://b.example/api/", "v1/ai-engine/download", "ai_engine_lease_invalid"},
    };
    for (const auto& c : cases) {
        auto lease = lease_from_broker_answer(c.base, 200, body(c.path));
        if (c.url_or_code.starts_with("https:")) {
            ASSERT_TRUE(lease.ok()) << c.base << c.path << ": " << lease.error().code();
            EXPECT_EQ(lease->url, c.url_or_code);
        } else {
            ASSERT_FALSE(lease.ok());
            EXPECT_EQ(lease.error().code(), c.url_or_code);
        }
    }
    EXPECT_EQ(lease_from_broker_answer("https://b.example/", 503, "busy").error().code(), "ai_engine_lease_rejected:busy");
    std::string negative = body("/v1/ai-engine/download");
    // The colon and comma pin the search to the value of "bytes", so the negative size is the one
    // thing wrong with an otherwise good answer.
    negative.replace(negative.find(":10,"), 4, ":-1,");
    for (const std::string& bad : std::vector<std::string>{"[]", "{}", "not json", R"({"downloadPath":1})", negative}) {
        EXPECT_EQ(lease_from_broker_answer("https://b.example/", 200, bad).error().code(),
                  "ai_engine_lease_response_invalid")
            << bad;
    }

    LeaseStore store;
    EXPECT_FALSE(store.copy());
    ASSERT_TRUE(store.validate_and_store(good_lease()).ok());
    EXPECT_EQ(store.copy()->sha256, std::string(64, 'b'));
    AiEngineLease second = good_lease();
    second.pack_revision = "rev-2";
    ASSERT_TRUE(store.validate_and_store(second).ok());
    EXPECT_EQ(store.copy()->pack_revision, "rev-2");
    second.bytes = 0;
    EXPECT_FALSE(store.validate_and_store(second).ok());
    EXPECT_EQ(store.copy()->pack_revision, "rev-2") << "a refused lease keeps the earlier one";
}

TEST(PortablePython, HomeLineAndLinks) {
    korvanel::testing::TempRoot root;
    const fs::path r = root.path();
    const fs::path pinned = r / "python" / std::string(portable_python_home_name);
    const std::string want = "home = " + (pinned / "bin").string();
    auto plant_home = [&](const fs::path& home) {
        fs::create_directories(home / "bin");
        std::ofstream(home / "bin" / "python3") << "";
    };
    struct Case {
        std::string before, after;
    };
    // The key is found whatever its letter case and the blanks around it. An existing line is
    // replaced where it stands, as the third row shows with "a = 1" still in front; a missing one
    // goes in at the top. Line endings come out as CRLF whether the input had LF or CRLF.
    const Case cases[] = {
        {"HOME=/old\nrelocatable = true\n", want + "\r\nrelocatable = true\r\n"},
        {"relocatable = true\n", want + "\r\nrelocatable = true\r\n"},
        {"a = 1\r\n  Home  = x\r\n", "a = 1\r\n" + want + "\r\n"},
    };
    plant_home(pinned);
    fs::create_directories(r / "venv" / "bin");
    for (const auto& c : cases) {
        root.write("venv/pyvenv.cfg", c.before);
        ASSERT_TRUE(prepare_portable_python(r).ok());
        EXPECT_EQ(root.read("venv/pyvenv.cfg"), c.after) << c.before;
    }
    // Already right: not written again.
    const auto written = fs::last_write_time(r / "venv/pyvenv.cfg");
    // Moving the time back an hour makes a rewrite visible even on a file system with coarse time
    // stamps, since it would set the present time.
    fs::last_write_time(r / "venv/pyvenv.cfg", written - std::chrono::hours(1));
    ASSERT_TRUE(prepare_portable_python(r).ok());
    EXPECT_EQ(fs::last_write_time(r / "venv/pyvenv.cfg"), written - std::chrono::hours(1));

    // A pack's environment comes without links: they are made.
    EXPECT_EQ(fs::read_symlink(r / "venv/bin/python"), pinned / "bin" / "python3");
    fs::remove(r / "venv/bin/python3");
    // The target does not exist, so a check that follows the link finds nothing although the link
    // itself is there. The old name is removed first because create_symlink does not replace it.
    fs::create_symlink("/moved/away/python3", r / "venv/bin/python3");
    ASSERT_TRUE(prepare_portable_python(r).ok());
    EXPECT_EQ(fs::read_symlink(r / "venv/bin/python3"), pinned / "bin" / "python3");

    // Without the pinned home, the first other home in path order.
    fs::remove_all(pinned);
    // Folder b is made before a, so picking by order of creation would give the wrong home.
    plant_home(r / "python" / "cpython-3.12.10-b");
    plant_home(r / "python" / "cpython-3.12.10-a");
    ASSERT_TRUE(prepare_portable_python(r).ok());
    EXPECT_NE(root.read("venv/pyvenv.cfg").find("home = " + (r / "python/cpython-3.12.10-a/bin").string() + "\r\n"),
              std::string::npos);
    fs::remove_all(r / "python");
    EXPECT_EQ(prepare_portable_python(r).error().code(), "portable_python_home_missing");
    // The python folder is still missing, which was an error just above. Success shows that no
    // home is required when there is no pyvenv.cfg.
    fs::remove(r / "venv/pyvenv.cfg");
    EXPECT_TRUE(prepare_portable_python(r).ok()) << "no environment, nothing to do";
}

// The pruned marker is on disk before anything goes; where it cannot be
// written, the home stays whole, so a later install never builds on a home
// slimmed without saying so.
TEST(PortablePython, PruningLeavesItsMarkerFirstOrPrunesNothing) {
    korvanel::testing::TempRoot root;
    const fs::path home = root.path() / "python" / std::string(portable_python_home_name);
    const fs::path marker = home / std::string(pruned_marker_name);
    auto plant_home = [&] {
        fs::create_directories(home / "bin");
        std::ofstream(home / "bin" / "python3") << "";
        fs::create_directories(home / "include");
        std::ofstream(home / "include" / "Python.h") << "";
    };
    plant_home();
    prune_python(root.path());
    EXPECT_TRUE(fs::is_regular_file(marker));
    EXPECT_FALSE(fs::exists(home / "include"));

    fs::remove(marker);
    // The inner folder keeps the directory from being empty, so neither a plain remove nor a file
    // renamed over it can clear the name.
    fs::create_directories(marker / "taken");  // the marker's name held by a folder: no write can land
    plant_home();
    prune_python(root.path());
    EXPECT_TRUE(fs::exists(home / "include" / "Python.h"));
}

// Builds a short mono 16-bit PCM WAVE of silence. Its duration is data_bytes / byte_rate, and with
// two bytes per sample the sample rate is half the byte rate: 96,000 gives 48,000 Hz. The RIFF
// size stays as four underscores, so the passing row also shows that the checker does not depend
// on it.
std::string wave_bytes(std::uint32_t data_bytes, std::uint32_t byte_rate) {
    std::string w = "RIFF____WAVEfmt ";
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) w.push_back(char((v >> (8 * i)) & 0xff));
    };
    u32(16);
    // The explicit length is needed because the zeros would otherwise end the string early. The
    // bytes are two little-endian values: format 1, which is PCM, and one channel.
    w += std::string("\x01\x00\x01\x00", 4);
    u32(byte_rate / 2);
    u32(byte_rate);
    w += std::string("\x02\x00\x10\x00", 4);
    w += "data";
    u32(data_bytes);
    return w + std::string(data_bytes, '\0');
}

TEST(SelfTest, AnswerAndAudio) {
    korvanel::testing::TempRoot root;
    const fs::path wave = root.path() / "self-test.wav";
    struct Case {
        std::string out;
        std::string wave;  // empty: no file
        std::string code;  // "" passes
    };
    const std::string ok = "loading\n__KORVANEL_TTS__{\"ok\":true}\n";
    // The shortest accepted audio lies above 99 ms and no higher than 100 ms: 9504 / 96,000 is
    // 0.099 s and fails, 9600 / 96,000 is 0.1 s and passes. A byte rate of zero gives no duration
    // and counts as a bad wave. The marked line may follow other output, but its JSON must be an
    // object whose "ok" is true.
    const Case cases[] = {
        {ok, wave_bytes(9600, 96000), ""},
        {ok, wave_bytes(9504, 96000), "vieneu_self_test_wave_invalid"},  // 99 ms
        {ok, "RIFF", "vieneu_self_test_wave_invalid"},
        {ok, wave_bytes(9600, 0), "vieneu_self_test_wave_invalid"},
        {"no marked line\n", wave_bytes(9600, 96000), "vieneu_worker_response_missing"},
        {"__KORVANEL_TTS__{\"ok\":false}\n", wave_bytes(9600, 96000), "vieneu_self_test_response_failed"},
        {"__KORVANEL_TTS__[true]\n", wave_bytes(9600, 96000), "vieneu_self_test_response_failed"},
        {ok, "", "self_test_read_failed"},
    };
    for (const auto& c : cases) {
        // Without this, the row that wants no file would find the one left by the row before it.
        fs::remove(wave);
        if (!c.wave.empty()) std::ofstream(wave, std::ios::binary) << c.wave;
        const auto checked = check_self_test(c.out, wave);
        if (c.code.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().code();
        } else {
            ASSERT_FALSE(checked.ok()) << c.out;
            EXPECT_EQ(checked.error().code(), c.code);
        }
    }
}

TEST(InstallerTable, WrittenManifestReadsBackAcceptedAndTheTestTableReplacesRows) {
    const auto manifest = read_install_manifest(install_manifest_text("2026-12-17T05:00:00.5+00:00"));
    ASSERT_TRUE(manifest.ok());
    EXPECT_TRUE(manifest_accepted(*manifest));

    const auto production = production_artefacts();
    EXPECT_EQ(production.download_total(), 229'708'885u);
    EXPECT_EQ(production.libraries.size(), 9u);
    EXPECT_EQ(production.libraries[3].requirement, "onnxruntime==1.24.4");
    for (const auto& f : production.model_files) EXPECT_EQ(f.sha256, unpinned_sha256) << "a placeholder must never verify";
    const std::string d(64, 'd');
    // The JSON names just modelFiles. That list replaces the production rows, hence the size of
    // one, while the uv archive keeps its production values. "optional" comes out inverted, as
    // required_for_completeness.
    auto table = read_artefact_overrides(
        R"({"modelFiles":[{"url":"https://h/x","target":"models/x","bytes":3,"sha256":")" + d + R"(","optional":true}]})",
        production);
    ASSERT_TRUE(table.ok()) << table.error().message();
    ASSERT_EQ(table->model_files.size(), 1u);
    EXPECT_FALSE(table->model_files[0].required_for_completeness);
    EXPECT_EQ(table->uv_archive.url, production.uv_archive.url);
    // A top level that is no object, an empty list, a size of zero and a three-character digest
    // are refused outright, with no fallback to the production table.
    for (const std::string& bad : std::vector<std::string>{R"([])", R"({"modelFiles":[]})", R"({"uvArchive":{"url":"u","bytes":0,"sha256":")" + d + "\"}}",
                                  R"({"runtimePackSha256":["abc"]})"}) {
        EXPECT_FALSE(read_artefact_overrides(bad, production).ok()) << bad;
    }
    const std::string reqs = requirements_text("/e/packages/w.whl", production);
    EXPECT_TRUE(reqs.starts_with("vieneu @ file:///e/packages/w.whl --hash=sha256:")) << reqs;
    // The newlines on both sides pin the match to a whole line, so nothing may follow the hash.
    EXPECT_NE(reqs.find("\ntokenizers==0.23.1 --hash=sha256:" + std::string(unpinned_sha256) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace korvanel::tts::installer
