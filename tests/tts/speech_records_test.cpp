// The speech subsystem's pure rules: WAV timing, download waits, the engine
// status and its failure kinds, the install diagnostics file.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "core/crypto.h"
#include "core/redact.h"
#include "core/text.h"
#include "harness/temp_root.h"
#include "redaction/redaction.h"
#include "tts/installer/artefacts.h"
#include "tts/installer/completeness.h"
#include "tts/process/diagnostics.h"
#include "tts/process/process.h"
#include "tts/speech_files.h"
#include "tts/status.h"

namespace korvanel::tts {
namespace {

using korvanel::testing::TempRoot;

std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string records_chunk(std::string_view id, std::string_view data, std::uint32_t declared) {
    std::string s(id);
    s += le32(declared);
    s += data;
    return s;
}

std::string fmt_chunk(std::uint32_t byte_rate) {
    std::string body = std::string("\x01\x00\x01\x00", 4) + le32(48000) + le32(byte_rate) + std::string("\x02\x00\x10\x00", 4);
    return records_chunk("fmt ", body, 16);
}

std::string records_riff(const std::string& chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks; }

TEST(WavDuration, ReadsTheDataLengthOverTheByteRate) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::uint64_t> ms;
    };
    const Case cases[] = {
        {"truncated data counts to the end", records_riff(fmt_chunk(96000) + records_chunk("data", std::string(48000, 'x'), 96000)), 500},
        {"unset sizes of a streamed file", records_riff(fmt_chunk(96000) + records_chunk("data", std::string(9600, 'x'), 0xFFFFFFFF)), 100},
        {"odd chunk padded before data",
         records_riff(fmt_chunk(96000) + records_chunk("LIST", std::string(5, 'l') + '\0', 5) + records_chunk("data", std::string(960, 'x'), 960)),
         10},
        {"byte rate 0", records_riff(fmt_chunk(0) + records_chunk("data", std::string(960, 'x'), 960)), std::nullopt},
        {"fmt without data", records_riff(fmt_chunk(96000) + records_chunk("junk", std::string(40, 'j'), 40)), std::nullopt},
        {"43 bytes", records_riff(fmt_chunk(96000) + records_chunk("data", "", 0)).substr(0, 43), std::nullopt},
        {"not RIFF", "RIFX" + records_riff(fmt_chunk(96000) + records_chunk("data", std::string(960, 'x'), 960)).substr(4), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(wav_duration_ms(c.bytes), c.ms) << c.name;
}

TEST(RetryDelay, PlainSecondsAreCappedAndAnythingElseUsesTheTable) {
    struct Case {
        std::optional<std::string> header;
        std::size_t attempt;
        std::uint64_t seconds;
    };
    const Case cases[] = {
        {"7", 3, 7},       {"+7", 3, 7},        {" 300 ", 0, 120},
        {"-1", 1, 4},      {"Wed, 21 Oct 2015 07:28:00 GMT", 2, 8},
        {std::nullopt, 0, 2}, {std::nullopt, 9, 60}, {"99999999999999999999999", 4, 30},
        {"7\x01", 5, 45},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_delay_seconds(c.header, c.attempt), c.seconds) << c.header.value_or("none");
}

TEST(FileDigest, MatchesTheDigestOfTheBytesWhateverTheBlockSize) {
    TempRoot root;
    for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 3}) {
        std::string bytes(size, 'k');
        const auto path = root.write("f" + std::to_string(size), bytes);
        EXPECT_EQ(*sha256_file_hex(path), crypto::sha256_hex(bytes)) << size;
    }
    auto missing = sha256_file_hex(root.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(EngineStatus, InitialViewsTellInstalledFromNotInstalled) {
    const auto fresh = to_json(service::status_view(false));
    EXPECT_EQ(fresh["state"], "not_installed");
    EXPECT_EQ(fresh["stage"], "idle");
    EXPECT_EQ(fresh["message"], "Chưa cài Engine AI Vocal.");
    EXPECT_EQ(fresh["progressPercent"], 0);
    EXPECT_EQ(fresh["totalBytes"], 229708885);
    EXPECT_TRUE(fresh["failureCode"].is_null());
    const auto ready = to_json(service::status_view(true));
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["stage"], "warming");
    EXPECT_EQ(ready["message"], "Đang làm nóng Engine AI Vocal…");
    EXPECT_EQ(ready["downloadedBytes"], 229708885);
    std::vector<std::string> keys;
    for (const auto& [k, v] : fresh.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "stage", "message", "downloadedBytes", "totalBytes",
                                              "progressPercent", "installed", "voiceQualityReady", "warmed", "version",
                                              "modelRevision", "preferredBackend", "activeBackend", "device",
                                              "fallbackReason", "error", "failureCode"}));
}

TEST(EngineStatus, PercentMovesOnlyUpThroughBytesFloorsAndUnpacking) {
    using namespace installer;
    TtsInstallStatus s = service::status_view(false);
    begin_install(s);
    reset_install_progress(s, 0);
    set_downloaded(s, download_total_bytes * 2);
    EXPECT_EQ(s.downloaded_bytes, download_total_bytes);
    EXPECT_EQ(s.progress_percent, 80) << "downloads stop at 80";
    enter_stage(s, InstallStage::installing_sdk);  // floor 64 is below 80
    EXPECT_EQ(s.progress_percent, 80);
    enter_stage(s, InstallStage::testing);
    EXPECT_EQ(s.progress_percent, 86);
    set_downloaded(s, 0);
    EXPECT_EQ(s.progress_percent, 86);

    TtsInstallStatus pack = service::status_view(false);
    begin_install(pack);
    runtime_pack_found(pack, 1000, 0);
    EXPECT_EQ(pack.progress_percent, 80);
    runtime_pack_unpacked(pack, 512ull * 1024 * 1024);
    EXPECT_EQ(pack.progress_percent, 85);
    // Unpacking moves the bar from 82 to 85 by the bytes written.
    const std::pair<std::uint64_t, int> unpacking[] = {
        {0, 82}, {178'956'970, 82}, {178'956'971, 83}, {734'003'200, 85}, {~std::uint64_t{0}, 85}};
    for (const auto& [unpacked, percent] : unpacking) {
        TtsInstallStatus at = service::status_view(false);
        begin_install(at);
        runtime_pack_found(at, 1000, 0);
        runtime_pack_unpacked(at, unpacked);
        EXPECT_EQ(at.progress_percent, percent) << unpacked;
    }

    TtsInstallStatus empty = service::status_view(false);
    empty.total_bytes = 0;
    set_downloaded(empty, 500);
    EXPECT_EQ(empty.downloaded_bytes, 0u);
    EXPECT_EQ(empty.progress_percent, 0);

    TtsInstallStatus over = service::status_view(false);
    reset_install_progress(over, UINT64_MAX);
    EXPECT_EQ(over.total_bytes, UINT64_MAX) << "saturates";
}

TEST(EngineStatus, RestartAfterAFailedStepShowsItsPhaseCodeAndExit) {
    process::StepReport r = process::begin_step("worker_start");
    r.outcome = "failed";
    r.code = "cpu_unsupported";
    TtsInstallStatus s = service::status_view(false);
    service::show_failed_step(s, r);
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.stage, "failed");
    EXPECT_EQ(s.failure_code, "cpu_unsupported");
    EXPECT_EQ(s.message, installer::install_failure_message("cpu_unsupported"));
    EXPECT_EQ(s.error, "worker_start: cpu_unsupported (exit unavailable)");
    r.exit_hex = "0x00000084";
    service::show_failed_step(s, r);
    EXPECT_EQ(s.error, "worker_start: cpu_unsupported (exit 0x00000084)");
}

TEST(FailureKind, OsErrorThenExitThenTheWordsOfTheOutput) {
    auto lines = [](const std::string& text) { return OrderedJson{{"lines", {text}}}; };
    struct Case {
        const char* name;
        std::optional<int> os_error;
        std::optional<int> exit_code;
        std::string out, err;
        const char* kind;
    };
    const Case cases[] = {
        {"EACCES", EACCES, std::nullopt, "", "", "access_denied"},
        {"EPERM", EPERM, std::nullopt, "", "", "access_denied"},
        {"ENOSPC", ENOSPC, std::nullopt, "", "", "disk_full"},
        {"EDQUOT", EDQUOT, std::nullopt, "", "", "disk_full"},
        {"Windows number 5 means EIO here", 5, std::nullopt, "", "", "process_failed"},
        {"SIGILL", std::nullopt, 132, "", "", "cpu_unsupported"},
        {"exit 127 even with network words", std::nullopt, 127, "connection refused", "", "runtime_dependency"},
        {"loader error", std::nullopt, 1, "",
         "python: error while loading shared libraries: libz.so.1: cannot open shared object file", "runtime_dependency"},
        {"mixed-case access is denied", std::nullopt, 1, "", "ACCESS Is Denied", "access_denied"},
        {"disk full before timed out", std::nullopt, 1, "timed out", "disk full", "disk_full"},
        {"network", std::nullopt, 1, "", "download_http_status:uv.zip:503", "network"},
        {"import", std::nullopt, 1, "ModuleNotFoundError: No module named 'numpy'", "", "runtime_dependency"},
        {"nothing known", std::nullopt, 1, "boom", "", "process_failed"},
    };
    for (const auto& c : cases) {
        process::StepReport r = process::begin_step("self_test");
        r.os_error = c.os_error;
        r.exit_code = c.exit_code;
        r.stdout_summary = lines(c.out);
        r.stderr_summary = lines(c.err);
        EXPECT_EQ(installer::failure_kind(r), c.kind) << c.name;
    }
    EXPECT_EQ(installer::install_failure_message("process_failed"), installer::install_failure_message("whatever"));
    EXPECT_NE(installer::install_failure_message("access_denied").find("Linux từ chối"), std::string_view::npos);
}

TEST(StepReport, BeginsRunningWithAnRfc3339TimeAndReadsBack) {
    auto r = process::begin_step("self_test");
    EXPECT_EQ(r.outcome, "running");
    EXPECT_TRUE(r.at.ends_with("+00:00")) << r.at;
    EXPECT_EQ(process::exit_hex(-1073741515), "0xC0000135");
    EXPECT_EQ(process::exit_hex(137), "0x00000089");
    r.exit_code = 1;
    r.exit_hex = "0x00000001";
    r.stdout_summary = OrderedJson{{"lines", {"a"}}};
    const auto text = write_ordered(process::to_json(r));
    EXPECT_EQ(text.substr(0, 6), "{\"at\":");
    auto doc = parse_json_document(text);
    auto reader = JsonReader::open(*doc, "StepReport");
    auto back = process::read_step_report(*reader);
    ASSERT_TRUE(back.ok()) << back.error().full_text();
    EXPECT_EQ(back->exit_code, 1);
    EXPECT_EQ(back->stdout_summary["lines"][0], "a");
    EXPECT_TRUE(back->stderr_summary.is_null());
}

class Diagnostics : public ::testing::Test {
protected:
    process::StepReport step(std::string phase, std::string outcome, std::string code = "") {
        auto r = process::begin_step(std::move(phase));
        r.outcome = std::move(outcome);
        r.code = std::move(code);
        return r;
    }
    TempRoot root;
    std::filesystem::path file = root.path() / "tts-engine" / "ai-vocal-install-diagnostics.json";
};

TEST_F(Diagnostics, KeepTheNewestEightAndSurviveARestart) {
    {
        process::DiagnosticsStore store(file);
        for (int i = 0; i < 9; ++i) store.record(step("step" + std::to_string(i), i == 3 ? "failed" : "success", i == 3 ? "network" : ""));
    }
    process::DiagnosticsStore again(file);
    const auto d = again.snapshot();
    ASSERT_EQ(d.records.size(), 8u);
    EXPECT_EQ(d.records.front().phase, "step8");
    EXPECT_EQ(d.records.back().phase, "step1");
    ASSERT_TRUE(d.last_failure);
    EXPECT_EQ(d.last_failure->phase, "step3") << "later successes keep the last failure";
    EXPECT_EQ(process::diagnostics_path(root.path() / "tts-engine" / "vieneu-v3-turbo"), file);
}

TEST_F(Diagnostics, RepairIsAskedByAMissingLibraryAndClearedOnlyByAWarmUpOrSelfTest) {
    process::DiagnosticsStore store(file);
    store.record(step("self_test", "failed", "runtime_dependency"));
    EXPECT_TRUE(store.needs_runtime_repair());
    store.record(step("worker_start", "success"));
    EXPECT_TRUE(store.needs_runtime_repair());
    store.record(step("worker_warm", "success"));
    EXPECT_FALSE(store.needs_runtime_repair());
}

TEST_F(Diagnostics, AnOversizedStateDropsTheOldestButOneReportIsWrittenWhole) {
    process::DiagnosticsStore store(file);
    const std::string big(400'000, 'x');
    for (int i = 0; i < 3; ++i) {
        auto r = step("p" + std::to_string(i), "failed", "process_failed");
        r.stderr_summary = OrderedJson{{"lines", {big}}};
        store.record(r);
    }
    EXPECT_LE(std::filesystem::file_size(file), process::diagnostic_file_limit);
    EXPECT_EQ(process::DiagnosticsStore(file).snapshot().records.size(), 1u);
    EXPECT_EQ(store.snapshot().records.size(), 1u) << "memory drops them too";

    auto huge = step("huge", "failed", "process_failed");
    huge.stderr_summary = OrderedJson{{"lines", {std::string(1'200'000, 'y')}}};
    store.record(huge);
    EXPECT_GT(std::filesystem::file_size(file), process::diagnostic_file_limit);
    // Too large to load at start-up: empty diagnostics.
    EXPECT_TRUE(process::DiagnosticsStore(file).snapshot().records.empty());
}

TEST_F(Diagnostics, StartUpReadsLeniently) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t records;
    };
    const std::string one = write_ordered(process::to_json(step("worker_start", "failed", "cpu_unsupported")));
    const Case cases[] = {
        {"without needsRuntimeRepair or lastFailure", "{\"records\":[" + one + "],\"extra\":1}", 1},
        {"records missing", "{\"lastFailure\":null}", 0},
        {"not JSON", "{", 0},
        {"1,048,577 bytes", "{\"records\":[" + one + "]}" + std::string(1'048'577, ' '), 0},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text.substr(0, std::min<std::size_t>(c.text.size(), 1'048'577));
        const auto d = process::DiagnosticsStore(file).snapshot();
        EXPECT_EQ(d.records.size(), c.records) << c.name;
        EXPECT_FALSE(d.needs_runtime_repair) << c.name;
    }
}

TEST(StepFailures, AreRecordedOnceAndCarryTheirKind) {
    TempRoot root;
    process::DiagnosticsStore store(root.path() / "d.json");
    auto r = process::begin_step("self_test");
    r.outcome = "failed";
    r.code = "runtime_dependency";
    const Error failure = process::step_failure("self_test: runtime_dependency (exit 0x00000001, OS None)", r);
    const Error wrapped = failure.context("install_failed", "Không cài được");
    EXPECT_TRUE(process::is_step_failure(wrapped));
    EXPECT_EQ(process::failure_code(wrapped), "runtime_dependency");
    process::record_failure(store, wrapped, "testing");
    EXPECT_TRUE(store.snapshot().records.empty()) << "already recorded by its step";

    const Error io = Error("file_write_failed", "cannot write models/x.onnx: No space left on device").with_os_code(ENOSPC);
    EXPECT_EQ(process::failure_code(io.context("install_failed", "outer")), "disk_full");
    process::record_failure(store, Error("installer", "token ghp_ABCDEF1234567890abcdef1234567890 refused"), "downloading_rvc");
    const auto d = store.snapshot();
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0].phase, "downloading_rvc");
    EXPECT_EQ(d.records[0].outcome, "failed");
    EXPECT_EQ(d.records[0].code, "process_failed");
    const std::string stderr_text = write_sorted(d.records[0].stderr_summary);
    EXPECT_EQ(stderr_text.find("ghp_ABCDEF"), std::string::npos) << "redacted: " << stderr_text;
    EXPECT_NE(stderr_text.find("[secret]"), std::string::npos);
}

TEST(DiagnosticRedaction, KeepsTheFirst65536CharactersWhereLogLinesKeep2000) {
    std::string text;
    for (int i = 0; i < 35000; ++i) text += "ô ";  // 70,000 characters of 105,000 bytes: characters count
    EXPECT_EQ(text::code_point_count(redaction::redact_text(text)), 65536u);
    EXPECT_EQ(text::code_point_count(redact(text)), 2000u);
}

TEST(Completeness, SizesOfTheRequiredFilesDecide) {
    TempRoot root;
    const auto engine = root.path() / "vieneu-v3-turbo";
    auto manifest = [&](int schema, std::string_view python, std::string_view uv) {
        OrderedJson m{{"schemaVersion", schema},
                      {"vieneuVersion", installer::vieneu_version},
                      {"modelRevision", installer::model_revision},
                      {"codecRevision", installer::codec_revision},
                      {"pythonVersion", python},
                      {"dependencyLockRevision", "2026-08-27.rvc-dml.1"},
                      {"uvVersion", uv},
                      {"installedAt", "2026-01-01T00:00:00+00:00"}};
        root.write("vieneu-v3-turbo/install-manifest.json", write_ordered_pretty(m));
    };
    manifest(4, installer::python_version, installer::uv_version);
    root.write("vieneu-v3-turbo/venv/bin/python", "");
    for (const auto name : installer::embedded_files) root.write(std::filesystem::path("vieneu-v3-turbo") / name, "x");
    for (const auto& a : installer::model_files) {
        if (a.required_for_completeness) {
            std::filesystem::create_directories((engine / a.target).parent_path());
            std::ofstream f(engine / a.target, std::ios::binary);
            f.seekp(static_cast<std::streamoff>(a.bytes - 1));
            f.put('\0');
        }
    }
    EXPECT_TRUE(installer::install_is_complete(engine)) << "the decode-step codec file may be missing";
    manifest(4, installer::python_version, "9.9.9");
    EXPECT_TRUE(installer::install_is_complete(engine)) << "uvVersion is not looked at";
    for (int schema : {1, 5}) {
        manifest(schema, installer::python_version, installer::uv_version);
        EXPECT_FALSE(installer::install_is_complete(engine)) << schema;
    }
    manifest(3, "3.12.10", installer::uv_version);
    EXPECT_FALSE(installer::install_is_complete(engine));
    manifest(2, installer::python_version, installer::uv_version);
    ASSERT_TRUE(installer::install_is_complete(engine));
    std::filesystem::resize_file(engine / installer::model_files[0].target, installer::model_files[0].bytes - 1);
    EXPECT_FALSE(installer::install_is_complete(engine)) << "one byte short";
}

TEST(VoiceProfiles, DigestCoversJsonFilesOnlyInNameOrder) {
    TempRoot a, b;
    a.write("b.json", "{\"b\":1}");
    a.write("A.JSON", "{}");
    a.write("notes.txt", "ignored");
    a.write("sub/c.json", "ignored");
    b.write("A.JSON", "{}");
    b.write("b.json", "{\"b\":1}");
    const auto da = installer::voice_profiles_digest(a.path());
    ASSERT_TRUE(da.ok());
    EXPECT_EQ(*da, *installer::voice_profiles_digest(b.path()));
    b.write("b.json", "{\"b\":2}");
    EXPECT_NE(*da, *installer::voice_profiles_digest(b.path()));
    TempRoot empty;
    EXPECT_EQ(*installer::voice_profiles_digest(empty.path()), crypto::sha256_hex(""));
    EXPECT_EQ(installer::voice_profiles_digest(empty.path() / "missing").error().code(), "voices_folder_unreadable");
}

}  // namespace
}  // namespace korvanel::tts
