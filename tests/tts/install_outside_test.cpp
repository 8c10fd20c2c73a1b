// The one-click AI voice install through the real program: the pinned
// downloads come from TLS stand-ins under their real host names, uv is a
// stand-in script inside the served archive, the worker's self-test is the
// stand-in worker, and the voice pack is leased from a stand-in broker.
#include <gtest/gtest.h>
#include <zstd.h>

#include <signal.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "core/crypto.h"
#include "core/json.h"
#include "harness/harness.h"
#include "tts/provenance.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// These paths are used both in the URLs of the artefact table and to match incoming requests, so
// the two sides cannot drift apart.
const std::string kUvPath = "/astral-sh/uv/releases/download/0.12.6/uv-x86_64-unknown-linux-gnu.tar.gz";
const std::string kWheelPath = "/packages/vieneu-3.3.0-py3-none-any.whl";
const std::string kModelPrefix = "/korvanel/models/resolve/r/";
const std::string kLeaseUnavailable = "Chưa kết nối được máy chủ cài Engine AI Vocal. Hãy thử lại sau.";
// Parentheses matter: braces would build a two-character string from the list instead of 64 copies
// of 't'.
const std::string kToken(64, 't');

// A file that does not exist reads as an empty string, so the checks on its content fail rather
// than throw.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds one ustar member: a 512-byte header, the data, and zeros up to the next 512-byte
// boundary. The name must fit the 100 bytes before the mode field. Seven bytes of data get 505
// zeros; a length that is already a multiple of 512 gets none, thanks to the outer modulo.
std::string tar_entry(const std::string& name, const std::string& data, unsigned mode = 0644) {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), name.size());
    std::snprintf(h.data() + 100, 8, "%07o", mode);
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
    h[156] = '0';
    // The literal is split so that the zero byte and the version digits "00" are not read as one
    // octal escape.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // come after every other field and before the sum.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Writes six octal digits and a zero byte, leaving the eighth byte of the field as the space
    // set above.
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h + data + std::string((512 - data.size() % 512) % 512, '\0');
}

std::string zstd(const std::string& tar) {
    std::string out(ZSTD_compressBound(tar.size()), '\0');
    // The buffer starts at the worst-case size and is then cut to the length that ZSTD_compress
    // returned.
    out.resize(ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 3));
    return out;
}

// A voice pack that satisfies the embedded voice list.
std::string voice_pack() {
    // The manifest's sizes and digests are computed from the same strings that become the archive
    // members, so changing a string keeps the pack consistent.
    const std::string content = "content", pitch = "pitch", model = "the-model";
    Json m = {{"schemaVersion", 1}, {"revision", "rev-7"}, {"pitchMethod", "rmvpe"},
              {"content", {{"path", "base/content.onnx"}, {"bytes", content.size()}, {"sha256", crypto::sha256_hex(content)}}},
              {"pitch", {{"path", "base/pitch.onnx"}, {"bytes", pitch.size()}, {"sha256", crypto::sha256_hex(pitch)}}},
              {"models", {{"all", {{"path", "voices/all.onnx"}, {"bytes", model.size()}, {"sha256", crypto::sha256_hex(model)}}}}},
              {"voices", Json::object()}};
    // The voice entries are taken from the program's own list, so the pack follows that list when
    // it changes. All voices share the single model "all".
    for (const auto& [key, v] : tts::load_vocal_provenance().rvc_voices)
        m["voices"][key] = {{"model", "all"}, {"speakerId", v.speaker_id}, {"protect", v.protect}};
    // The 1,024 zero bytes are the two empty blocks that end a tar archive.
    return zstd(tar_entry("manifest.json", m.dump()) + tar_entry("base/content.onnx", content) +
                tar_entry("base/pitch.onnx", pitch) + tar_entry("voices/all.onnx", model) + std::string(1024, '\0'));
}

// SetUp prepares the served bytes and the table describing them, start() launches the program
// against them, and the tests then drive it over HTTP. Changes to table must come before start(),
// which writes it to disk.
class AiVoiceInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // The uv release archive holds the stand-in uv script.
        const fs::path staging = files.path() / "uv-build";
        fs::create_directories(staging / "uv-x86_64-unknown-linux-gnu");
        // copy_file carries the permissions over and tar records them, so the unpacked uv is as
        // executable as the script in the source tree.
        fs::copy_file(fs::path(KORVANEL_TEST_SOURCE_DIR) / "tests/tts/stand_in/uv_tool.py",
                      staging / "uv-x86_64-unknown-linux-gnu/uv");
        // The -C option keeps the staging path out of the archive, so the member name starts at
        // the release folder.
        const std::string tar = "tar -C " + staging.string() + " -czf " + (files.path() / "uv.tar.gz").string() +
                                " uv-x86_64-unknown-linux-gnu/uv";
        ASSERT_EQ(std::system(tar.c_str()), 0);
        uv_archive = read_all(files.path() / "uv.tar.gz");
        pack = voice_pack();
        models = {{"onnx_int8/config.json", std::string(3000, 'c')},
                  {"onnx_int8/tokenizer.json", std::string(200'000, 'k')},
                  {"codec/moss_audio_tokenizer_decode_step.onnx", std::string(5000, 's')}};
        // Every size and digest is taken from the bytes the server will send, so verification
        // passes unless a test changes one side.
        table = {{"uvArchive", file_row("https://github.com" + kUvPath, uv_archive)},
                      {"engineWheel", file_row("https://files.pythonhosted.org" + kWheelPath, wheel)},
                      {"modelFiles", Json::array()},
                      {"selfTestVoice", "an"}};
        for (const auto& [name, bytes] : models) {
            Json row = file_row("https://huggingface.co" + kModelPrefix + name, bytes);
            row["target"] = "models/" + name;
            // Only the codec file is marked optional; the two under onnx_int8 are required.
            row["optional"] = name.starts_with("codec/");
            table["modelFiles"].push_back(row);
        }
        // The certificate must cover the same four names that resolve() redirects, or the TLS
        // handshake for the omitted one fails.
        server = std::make_unique<HttpsStandIn>(
            ca.issue({"github.com", "files.pythonhosted.org", "huggingface.co", "broker.korvanel.test"}),
            [this](const StandInRequest& r) { return answer(r); });
    }
    // Tests that leave the program running also check here that an interrupt ends it with exit
    // code 0. Those that stop it themselves reset app, and this does nothing.
    void TearDown() override {
        if (app && app->is_running()) {
            app->send_signal(SIGINT);
            EXPECT_EQ(app->wait_exit(30s), 0) << app->stderr_text();
        }
    }
    static Json file_row(const std::string& url, const std::string& bytes) {
        return {{"url", url}, {"bytes", bytes.size()}, {"sha256", crypto::sha256_hex(bytes)}};
    }

    StandInResponse answer(const StandInRequest& r) {
        std::lock_guard lock(mu);
        // Logged before any decision, so refused and unknown requests are counted as well.
        log.push_back(r);
        if (r.target == "/v1/ai-engine/lease") {
            // The mode selects a broker that refuses, one whose token is a character short of 64,
            // or one that works.
            if (broker_mode == "503") return {503, {}, "busy"};
            const std::string token = broker_mode == "short_token" ? std::string(63, 't') : kToken;
            // The path is given with two leading slashes while the handler below answers only the
            // form with one, so the pack arrives only if the program cleans up the join with the
            // broker URL.
            Json lease = {{"downloadPath", "//v1/ai-engine/download"}, {"downloadToken", token},
                          {"bytes", pack.size()}, {"sha256", crypto::sha256_hex(pack)}, {"packRevision", "rev-7"}};
            return {200, {{"content-type", "application/json"}}, lease.dump()};
        }
        // The pack is released only for the exact token from the lease; without it the answer is
        // 401.
        if (r.target == "/v1/ai-engine/download") {
            for (const auto& [k, v] : r.headers) {
                if (k == "authorization" && v == "Bearer " + kToken) return {200, {}, pack};
            }
            return {401, {}, "no"};
        }
        if (r.target == kUvPath) return {200, {}, uv_archive};
        if (r.target == kWheelPath) return {200, {}, wheel};
        for (const auto& [name, bytes] : models) {
            // A prefix match, so a query string after the file name does not matter.
            if (r.target.starts_with(kModelPrefix + name)) {
                StandInResponse slow{200, {}, bytes};
                // Slow enough that the dashboard sees the stages go by.
                slow.chunked = true;
                // The 200,000-byte tokenizer goes out in ten chunks with 40 ms delays, roughly 0.4
                // s, against a polling interval of 20 ms.
                slow.chunk_size = 20'000;
                slow.chunk_delay = 40ms;
                return slow;
            }
        }
        return {404, {}, "not here"};
    }
    // Returns a copy taken under the lock, so a test can walk through it while the server keeps
    // logging.
    std::vector<StandInRequest> requests() {
        std::lock_guard lock(mu);
        return log;
    }

    void start(bool with_broker = true, std::map<std::string, std::string> extra = {}) {
        files.write("artefacts.json", table.dump());
        std::map<std::string, std::string> env = {
            {"KORVANEL_TEST_RESOLVE", resolve()},
            {"KORVANEL_TEST_CA_FILE", ca.ca_file().string()},
            {"KORVANEL_TEST_TTS_ARTEFACTS", (files.path() / "artefacts.json").string()},
            {"KORVANEL_TEST_STAND_IN_WORKER",
             (fs::path(KORVANEL_TEST_SOURCE_DIR) / "tests/tts/stand_in/voice_worker.py").string()}};
        if (with_broker) env["YOUTUBE_OAUTH_BROKER_URL"] = "https://broker.korvanel.test/";
        // merge keeps entries that already exist, so extra can add variables but cannot replace
        // the ones set above.
        env.merge(extra);
        app = RunningProgram::start({.program = {}, .args = {"--console"}, .env = std::move(env), .root = root.path()});
        // A failed ASSERT here returns only from start(), and the calling test carries on.
        ASSERT_TRUE(app->wait_for_health(30s)) << app->stderr_text();
    }
    std::string resolve() const {
        std::string out;
        for (const char* host : {"github.com", "files.pythonhosted.org", "huggingface.co", "broker.korvanel.test"})
            out += (out.empty() ? "" : ",") + std::string(host) + ":443:127.0.0.1:" + std::to_string(server->port());
        return out;
    }
    Result<net::HttpResponse> post_install() {
        return http_post(app->base_url() + "/api/alerts/tts/install", "", {}, 30s);
    }
    // A failed request and an unreadable body both give a null value instead of failing the test,
    // so pollers simply try again. Indexing that null yields another null, which equals no state
    // or stage name.
    Json status() {
        auto r = http_get(app->base_url() + "/api/alerts/tts/status", {}, 20s);
        if (!r.ok()) return nullptr;
        auto doc = parse_json(r->body);
        return doc.ok() ? *doc : Json();
    }
    // Polls until the install ends; every status seen is kept.
    Json wait_for_end(std::vector<Json>& seen) {
        // The limit is 90 s, after which the result is null. Callers therefore check is_object()
        // before they trust the final state.
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < until) {
            Json s = status();
            if (s.is_object()) {
                seen.push_back(s);
                // Any state other than "installing" counts as the end, errors included, and that
                // last status is in seen too.
                if (s["state"] != "installing") return s;
            }
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }
    fs::path engine() const { return root.path() / "data" / "tts-engine" / "vieneu-v3-turbo"; }
    // Counts the lines of the uv script's call log that begin with the given text. When the script
    // never ran there is no log and the count is 0.
    int count_calls(const std::string& start) const {
        std::ifstream in(engine() / "stand-in-uv-calls");
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.starts_with(start);
        return n;
    }

    TempRoot root, files;
    // Needs files to exist already, so files must stay declared above it.
    TestCa ca{files.path()};
    std::unique_ptr<HttpsStandIn> server;
    std::mutex mu;
    std::vector<StandInRequest> log;
    std::string broker_mode = "ok";
    std::string uv_archive, pack, wheel = "a wheel";
    std::vector<std::pair<std::string, std::string>> models;
    Json table;
    std::unique_ptr<RunningProgram> app;
};

TEST_F(AiVoiceInstall, OneClickInstallsVerifiesSelfTestsAndWarms) {
    start();
    auto first = post_install();
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->status, 200) << first->body;
    auto body = parse_json(first->body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["state"], "installing");
    // A second click while it runs starts nothing new.
    auto second = post_install();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ((*parse_json(second->body))["state"], "installing");

    // Collected while the install runs, because the stages and the percentage in between cannot be
    // recovered afterwards.
    std::vector<Json> seen;
    const Json end = wait_for_end(seen);
    ASSERT_TRUE(end.is_object()) << app->stderr_text();
    EXPECT_EQ(end["state"], "ready") << end.dump();
    EXPECT_EQ(end["installed"], true);
    EXPECT_EQ(end["warmed"], true);
    EXPECT_EQ(end["voiceQualityReady"], true);
    EXPECT_EQ(end["progressPercent"], 100);
    int last = -1;
    std::vector<std::string> stages;
    // Progress may stand still between polls but must never fall. Repeated stages are folded into
    // one, which the order check below relies on.
    for (const auto& s : seen) {
        EXPECT_GE(s["progressPercent"].get<int>(), last) << s.dump();
        last = s["progressPercent"].get<int>();
        if (stages.empty() || stages.back() != s["stage"]) stages.push_back(s["stage"]);
    }
    // Whatever the polls caught comes in the install's order.
    const std::vector<std::string> order = {"preparing",         "downloading_runtime", "downloading_sdk", "creating_python",
                                            "installing_sdk",    "waiting_models",      "optimizing_runtime",
                                            "downloading_rvc",   "installing_rvc",      "testing",
                                            "optimizing_runtime", "finalizing",         "warming",         "ready"};
    // Polling may miss short stages, so this checks for a subsequence and not for equality. The
    // index only moves forward: preparing, downloading_sdk, testing matches at 0, 2 and 9, while a
    // stage seen too late runs off the end. optimizing_runtime is listed twice because the install
    // passes through it twice.
    std::size_t at = 0;
    for (const auto& st : stages) {
        while (at < order.size() && order[at] != st) ++at;
        EXPECT_LT(at, order.size()) << st << " out of order in " << ::testing::PrintToString(stages);
    }
    // Without a minimum, a run in which the polls caught almost nothing would pass the order check
    // trivially.
    EXPECT_GE(stages.size(), 4u) << ::testing::PrintToString(stages);
    EXPECT_EQ(count_calls("venv "), 1) << "one install for two clicks";
    // No separate Python install: the home did not exist yet.
    EXPECT_EQ(count_calls("python install"), 0);

    int leases = 0, downloads = 0;
    for (const auto& r : requests()) {
        if (r.target == "/v1/ai-engine/lease") {
            ++leases;
            EXPECT_EQ(r.method, "POST");
            // Comparing the dumped text pins the whole body, so an additional field fails the test
            // as well.
            EXPECT_EQ(parse_json(r.body)->dump(), R"({"protocolVersion":2})");
        }
        downloads += r.target == "/v1/ai-engine/download";
    }
    // Leases and downloads are counted apart: the run asks for a lease twice but fetches the pack
    // once.
    EXPECT_EQ(leases, 2);
    EXPECT_EQ(downloads, 1);

    // Working folders and leftovers must be gone after a success. After a failure the tools stay,
    // as the next test checks.
    for (const char* gone : {"tools", "packages", "uv-cache", "rvc.installing", "self-test.wav"})
        EXPECT_FALSE(fs::exists(engine() / gone)) << gone;
    EXPECT_FALSE(fs::exists(engine().parent_path() / "downloads"));
    EXPECT_FALSE(fs::exists(engine().parent_path() / "vieneu-v3-turbo.installing"));
    const std::string cfg = read_all(engine() / "venv" / "pyvenv.cfg");
    // The first line must end in CRLF on this platform too; with a bare newline, find would return
    // npos and the whole file would be compared. The path must name the final engine folder.
    EXPECT_EQ(cfg.substr(0, cfg.find("\r\n")), "home = " + (engine() / "python/cpython-3.12.11-linux-x86_64-gnu/bin").string());
    EXPECT_EQ(fs::read_symlink(engine() / "venv/bin/python3"),
              engine() / "python/cpython-3.12.11-linux-x86_64-gnu/bin/python3");
    EXPECT_TRUE(fs::exists(engine() / "python/cpython-3.12.11-linux-x86_64-gnu/.korvanel-pruned"));
    const std::string args = read_all(engine() / "stand-in-self-test-args");
    // The arguments are logged one per line. "an" is the selfTestVoice from the table, so this
    // shows that the setting reaches the worker.
    EXPECT_NE(args.find("--self-test-voice\nan\n--require-enhancer\n"), std::string::npos) << args;
    auto manifest = parse_json(read_all(engine() / "install-manifest.json"));
    ASSERT_TRUE(manifest.ok());
    EXPECT_EQ((*manifest)["schemaVersion"], 4);
    // The time must be written with an explicit UTC offset, not with "Z".
    EXPECT_TRUE((*manifest)["installedAt"].get<std::string>().ends_with("+00:00"));
}

TEST_F(AiVoiceInstall, AMissingModuleFailsAsARuntimeDependencyAndTheNextInstallRepairsPython) {
    // Written before the program starts, inside the engine folder, where the uv script finds its
    // mode. The install therefore begins with a folder that already exists.
    root.write("data/tts-engine/vieneu-v3-turbo/stand-in-uv-mode", "module_not_found");
    start();
    ASSERT_EQ(post_install()->status, 200);
    std::vector<Json> seen;
    Json end = wait_for_end(seen);
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["stage"], "failed");
    EXPECT_EQ(end["failureCode"], "runtime_dependency") << end.dump();
    EXPECT_EQ(end["installed"], false);
    // What was fetched stays for the next attempt.
    EXPECT_TRUE(fs::exists(engine() / "tools" / "uv"));
    EXPECT_TRUE(fs::exists(engine() / "models/onnx_int8/tokenizer.json"));

    // Takes the fault away, so the second install differs from the first only in what the first
    // one left behind.
    fs::remove(engine() / "stand-in-uv-mode");
    // Marks the end of the first install's requests; the loop below looks only at those from this
    // index on.
    const auto fetched = requests().size();
    ASSERT_EQ(post_install()->status, 200);
    seen.clear();
    end = wait_for_end(seen);
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["state"], "ready") << end.dump();
    // The Python home is left over from the failed attempt, so this time it is reinstalled, unlike
    // in a first install, where no such call is made.
    EXPECT_EQ(count_calls("python install --reinstall"), 1);
    int refetched = 0;
    const auto all = requests();
    for (std::size_t i = fetched; i < all.size(); ++i) {
        // Lease and pack requests are left out of the count, since only the pinned downloads are
        // expected to be reused.
        refetched += all[i].target != "/v1/ai-engine/lease" && all[i].target != "/v1/ai-engine/download";
    }
    EXPECT_EQ(refetched, 0) << "verified files cost no request";
}

TEST_F(AiVoiceInstall, WithoutAUsableLeaseNothingStarts) {
    struct Case {
        std::string mode;
        bool with_broker;
    };
    // Three causes, one outcome: no broker configured, a broker that answers 503, and a token of
    // 63 characters must all give the same message and reason.
    for (const Case& c : {Case{"ok", false}, Case{"503", true}, Case{"short_token", true}}) {
        SCOPED_TRACE(c.mode + (c.with_broker ? "" : " without broker"));
        broker_mode = c.mode;
        start(c.with_broker);
        auto r = post_install();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, 400);
        auto body = parse_json(r->body);
        ASSERT_TRUE(body.ok());
        EXPECT_EQ((*body)["message"], kLeaseUnavailable) << r->body;
        EXPECT_EQ((*body)["reason"], "ai_engine_lease_unavailable") << r->body;
        // The refusal happens before any install begins, so the state is neither "installing" nor
        // "error".
        EXPECT_EQ(status()["state"], "not_installed");
        app->send_signal(SIGINT);
        EXPECT_EQ(app->wait_exit(30s), 0);
        // Dropped so that the next case starts a fresh program on the same root folder, and
        // TearDown finds nothing to stop after the last one.
        app.reset();
    }
    // Neither the pinned files nor the pack may be requested before a usable lease is held.
    for (const auto& r : requests()) EXPECT_EQ(r.target, "/v1/ai-engine/lease");
}

TEST_F(AiVoiceInstall, AVoicePackBesideTheProgramNeedsNoBroker) {
    {
        // The temporary stream closes at the end of the statement, so the whole pack is on disk
        // before the program looks for it.
        std::ofstream(root.path() / "Korvanel-AI-Vocal-Engine-Voices.tar.zst", std::ios::binary) << pack;
    }
    // A system Python that is not a file and a wheelhouse that is not a
    // folder are both ignored.
    start(false, {{"KORVANEL_TTS_INSTALL_PYTHON", (files.path() / "no-python").string()},
                  {"KORVANEL_TTS_WHEELHOUSE", (files.path() / "artefacts.json").string()}});
    ASSERT_EQ(post_install()->status, 200);
    std::vector<Json> seen;
    const Json end = wait_for_end(seen);
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["state"], "ready") << end.dump();
    EXPECT_EQ(end["voiceQualityReady"], true);
    // Both broker paths begin with /v1/, so this covers the lease and the download, while the
    // pinned files may still be fetched.
    for (const auto& r : requests()) EXPECT_FALSE(r.target.starts_with("/v1/")) << r.target;
    // With both settings ignored, the environment is built from the managed Python 3.12.11.
    EXPECT_EQ(count_calls("venv " + (engine() / "venv").string() + " --relocatable --python 3.12.11 --python-preference only-managed --clear"), 1);
    // The text stops after "-r ", leaving the location of the requirements file open.
    EXPECT_EQ(count_calls("pip install --python " + (engine() / "venv/bin/python").string() + " --no-deps --require-hashes -r "), 1);
}

// The counterpart of the test above: the same two variables now point to things that exist, and
// the uv arguments must change accordingly. The wheel folder can stay empty because the uv script
// takes the place of the real tool.
TEST_F(AiVoiceInstall, AWheelhouseAndASystemPythonAreUsedWhenTheyExist) {
    std::ofstream(root.path() / "Korvanel-AI-Vocal-Engine-Voices.tar.zst", std::ios::binary) << pack;
    fs::create_directories(files.path() / "wheels");
    start(false, {{"KORVANEL_TTS_INSTALL_PYTHON", "/usr/bin/python3"},
                  {"KORVANEL_TTS_WHEELHOUSE", (files.path() / "wheels").string()}});
    ASSERT_EQ(post_install()->status, 200);
    std::vector<Json> seen;
    ASSERT_EQ(wait_for_end(seen)["state"], "ready");
    // A system interpreter switches the preference to only-system and adds --system-site-packages;
    // --relocatable and --clear stay.
    EXPECT_EQ(count_calls("venv " + (engine() / "venv").string() +
                          " --relocatable --python /usr/bin/python3 --python-preference only-system --system-site-packages --clear"),
              1);
    // With a wheel folder the package index is turned off and packages are looked up only there,
    // with hashes still required.
    EXPECT_EQ(count_calls("pip install --python " + (engine() / "venv/bin/python").string() +
                          " --no-deps --require-hashes --no-index --find-links " + (files.path() / "wheels").string() + " -r "),
              1);
}

TEST_F(AiVoiceInstall, StoppingTheProgramDuringAnInstallEndsItCleanly) {
    start();
    ASSERT_EQ(post_install()->status, 200);
    // All three stages come after the runtime download, so uv is already on disk when the stop
    // arrives. Accepting any of them keeps a quick stage from being missed between polls.
    ASSERT_TRUE(eventually([&] { return status()["stage"] == "waiting_models" || status()["stage"] == "installing_sdk" ||
                                        status()["stage"] == "creating_python"; }, 30s));
    const auto asked = std::chrono::steady_clock::now();
    app->send_signal(SIGINT);
    EXPECT_EQ(app->wait_exit(30s), 0) << app->stderr_text();
    // Tighter than the 30 s allowed for the exit itself, so a stop that waits for the install to
    // finish its work is noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    app.reset();
    // What was fetched stays, and the next start finds no install.
    EXPECT_TRUE(fs::exists(engine() / "tools" / "uv"));
    // The manifest marks a finished install, so an interrupted one must not leave it behind.
    EXPECT_FALSE(fs::exists(engine() / "install-manifest.json"));
}

// A whole engine tree as a prepared pack: manifest, environment (its
// interpreter the stand-in worker), portable Python home and model files.
std::string runtime_pack(const std::vector<std::pair<std::string, std::string>>& models) {
    const std::string worker = read_all(fs::path(KORVANEL_TEST_SOURCE_DIR) / "tests/tts/stand_in/voice_worker.py");
    Json m = {{"schemaVersion", 4}, {"vieneuVersion", "3.3.0"}, {"modelRevision", std::string(40, '0')},
              {"codecRevision", std::string(40, '0')}, {"pythonVersion", "3.12.11"},
              {"dependencyLockRevision", "2026-08-27.preset-lite.1"}, {"uvVersion", "0.12.6"},
              {"installedAt", "2026-01-01T00:00:00+00:00"}};
    // One name starts with "./" and the others do not, so unpacking has to cope with both forms.
    // The home line names a Windows folder, and the pack holds no venv/bin/python3, so the link
    // checked by the test below must come from the install itself.
    std::string tar = tar_entry("./install-manifest.json", m.dump()) +
                      tar_entry("venv/pyvenv.cfg", "home = C:\\old\n") + tar_entry("venv/bin/python", worker, 0755) +
                      tar_entry("python/cpython-3.12.11-linux-x86_64-gnu/bin/python3", "#!/bin/sh\n", 0755);
    for (const auto& [name, bytes] : models) tar += tar_entry("models/" + name, bytes);
    return zstd(tar + std::string(1024, '\0'));
}

TEST_F(AiVoiceInstall, APinnedRuntimePackBesideTheProgramReplacesTheDownloads) {
    const std::string runtime = runtime_pack(models);
    std::ofstream(root.path() / "Korvanel-AI-Vocal-Engine-Runtime.tar.zst", std::ios::binary) << runtime;
    std::ofstream(root.path() / "Korvanel-AI-Vocal-Engine-Voices.tar.zst", std::ios::binary) << pack;
    // The digest has to be pinned before start() writes the table; the pack is accepted only
    // because its hash is in this list.
    table["runtimePackSha256"] = Json::array({crypto::sha256_hex(runtime)});
    start(false);
    ASSERT_EQ(post_install()->status, 200);
    std::vector<Json> seen;
    const Json end = wait_for_end(seen);
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["state"], "ready") << end.dump();
    // The message is evaluated only when the check fails, and then the list has a first element to
    // show.
    EXPECT_TRUE(requests().empty()) << "downloaded " << requests().front().target;
    // No call log means that uv was never run: the environment came ready-made from the pack.
    EXPECT_FALSE(fs::exists(engine() / "stand-in-uv-calls"));
    EXPECT_FALSE(fs::exists(engine().parent_path() / "vieneu-v3-turbo.installing"));
    EXPECT_EQ(fs::read_symlink(engine() / "venv/bin/python3"),
              engine() / "python/cpython-3.12.11-linux-x86_64-gnu/bin/python3");
}

// Uses the same pack as the test above but leaves runtimePackSha256 out of the table, so the
// install must take the long way through the sources and still end ready.
TEST_F(AiVoiceInstall, ARuntimePackWhoseDigestIsNotPinnedFallsBackToTheSources) {
    std::ofstream(root.path() / "Korvanel-AI-Vocal-Engine-Runtime.tar.zst", std::ios::binary) << runtime_pack(models);
    std::ofstream(root.path() / "Korvanel-AI-Vocal-Engine-Voices.tar.zst", std::ios::binary) << pack;
    start(false);
    ASSERT_EQ(post_install()->status, 200);
    std::vector<Json> seen;
    const Json end = wait_for_end(seen);
    ASSERT_TRUE(end.is_object());
    EXPECT_EQ(end["state"], "ready") << end.dump();
    bool said_why = false;
    // The reason may appear in any of the polled statuses, so all of them are searched.
    for (const auto& s : seen) said_why = said_why || s["fallbackReason"] == "vieneu_runtime_pack_not_pinned";
    EXPECT_TRUE(said_why);
    // One environment was built with uv, which shows that the result did not come from the pack.
    EXPECT_EQ(count_calls("venv "), 1);
    EXPECT_FALSE(fs::exists(engine().parent_path() / "vieneu-v3-turbo.installing")) << "an unpinned pack is never unpacked";
}

}  // namespace
}  // namespace korvanel::testing
