// The speech routes through the real program on a fresh root: the voice
// lists, the engine status after a failed start, and the audio files; and
// alert previews spoken by the AI voice, whose worker is a stand-in put where
// the engine's interpreter belongs.
#include <gtest/gtest.h>

#include <signal.h>

#include <csignal>
#include <fstream>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/net/websocket_client.h"
#include "harness/harness.h"
#include "tts/installer/artefacts.h"
#include "tts/installer/completeness.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

class SpeechRoutes : public ::testing::Test {
protected:
    // Launches on the fixture's root and returns once the health check passes, or fails after 30 s
    // with the program's stderr. The ASSERT leaves only this helper, not the calling test, so a
    // caller that must not go on after a failure has to wrap the call in ASSERT_NO_FATAL_FAILURE.
    void start(std::map<std::string, std::string> env = {}) {
        app = RunningProgram::start({.args = {"--console"}, .env = std::move(env), .root = root.path()});
        ASSERT_TRUE(app->wait_for_health(30s)) << app->stderr_text();
    }
    // The null check covers a test that failed before a program existed, and is_running() one that
    // has already stopped it, as the busy-worker test does.
    void TearDown() override {
        if (app && app->is_running()) {
            app->send_signal(SIGINT);
            EXPECT_EQ(app->wait_exit(20s), 0) << app->stderr_text();
        }
    }
    // Checks are EXPECTs, so a wrong status marks the test as failed but the body is still parsed
    // and returned; error answers are read this way too. With no answer or no valid JSON the
    // result is a null value, and the lookups that follow cannot match.
    Json get_json(const std::string& path, long status = 200) {
        auto r = http_get(app->base_url() + path, {}, 20s);
        EXPECT_TRUE(r.ok());
        if (!r.ok()) return nullptr;
        EXPECT_EQ(r->status, status) << r->body;
        auto doc = parse_json(r->body);
        EXPECT_TRUE(doc.ok()) << r->body;
        return doc.ok() ? *doc : Json();
    }
    // A complete AI engine whose interpreter is the stand-in worker.
    std::filesystem::path plant_engine(const std::string& mode = "normal") {
        // The same folder is spelled out again in the two root.write calls below; the three must
        // stay in step.
        const auto engine = root.path() / "data" / "tts-engine" / "vieneu-v3-turbo";
        // The versions come from the installer's own constants, so raising a pinned version does
        // not leave the planted engine outdated. The schema number is written out here and must be
        // changed by hand.
        OrderedJson m{{"schemaVersion", 4},
                      {"vieneuVersion", tts::installer::vieneu_version},
                      {"modelRevision", tts::installer::model_revision},
                      {"codecRevision", tts::installer::codec_revision},
                      {"pythonVersion", tts::installer::python_version},
                      {"dependencyLockRevision", tts::installer::dependency_lock_revision},
                      {"uvVersion", tts::installer::uv_version},
                      {"installedAt", "2026-01-01T00:00:00+00:00"}};
        root.write("data/tts-engine/vieneu-v3-turbo/install-manifest.json", write_ordered_pretty(m));
        root.write("data/tts-engine/vieneu-v3-turbo/stand-in-mode", mode);
        const auto python = tts::installer::venv_python_path(engine);
        std::filesystem::create_directories(python.parent_path());
        std::filesystem::copy_file(std::filesystem::path(KORVANEL_TEST_SOURCE_DIR) / "tests/tts/stand_in/voice_worker.py",
                                   python);
        for (const auto& a : tts::installer::model_files) {
            std::filesystem::create_directories((engine / a.target).parent_path());
            std::ofstream f(engine / a.target, std::ios::binary);
            // Seeking to the last position and writing one byte gives the file its exact listed
            // size without writing the rest: for 1,000 bytes, seek to 999 and put one. The gap
            // reads as zeros and usually takes no disk space, so large models cost next to
            // nothing. A size of 0 would break the subtraction.
            f.seekp(std::streamoff(a.bytes - 1));
            f.put('\0');
        }
        return engine;
    }
    // Counts lines equal to the whole text, not lines containing it. A file that does not exist
    // gives 0, so a worker that was never started reads as zero starts.
    static int count_lines(const std::filesystem::path& file, const std::string& line) {
        std::ifstream in(file);
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }
    // Declared before app, so it is destroyed after it: the folder outlasts the object that runs
    // the program inside it.
    TempRoot root;
    std::unique_ptr<RunningProgram> app;
};

TEST_F(SpeechRoutes, TheProgramWritesTheWorkerFilesAndListsTheAiVoices) {
    const auto engine = plant_engine();
    // Makes khach1000.json to khach1199.json before the start, enough profiles to make the
    // catalog's answer a long one.
    for (int i = 0; i < 200; ++i) root.write("voices/khach" + std::to_string(1000 + i) + ".json", "{}");
    start();
    // plant_engine writes no worker.py, so a copy equal to the shipped source must have come from
    // the program itself.
    std::ifstream shipped(std::filesystem::path(KORVANEL_TEST_SOURCE_DIR) / "resources/tts/worker.py");
    std::ifstream written(engine / "worker.py");
    const std::string a((std::istreambuf_iterator<char>(shipped)), {}), b((std::istreambuf_iterator<char>(written)), {});
    EXPECT_EQ(a, b);
    for (const auto name : tts::installer::embedded_files) EXPECT_TRUE(std::filesystem::exists(engine / name)) << name;

    const auto body = get_json("/api/alerts/voices");
    // The 200 planted profiles and five more voices. An ASSERT, because the next line reads
    // element 0.
    ASSERT_EQ(body["vieneuVoices"].size(), 205u);
    EXPECT_EQ(body["vieneuVoices"][0]["engine"], "vieneu");
    EXPECT_EQ(body["status"]["installed"], true);
    // Asks again with nothing changed in between. The check below counts worker starts in "voices"
    // mode, so a second scan would show as 2 even if both answers were alike.
    get_json("/api/alerts/voices");
    EXPECT_EQ(count_lines(engine / "stand-in-starts", "voices"), 1) << "an unchanged folder is answered from the cache";
}

TEST_F(SpeechRoutes, PrewarmAnswersAtOnceAndWarmsTheWorker) {
    const auto engine = plant_engine();
    start();
    auto r = http_post(app->base_url() + "/api/alerts/tts/prewarm", "", {}, 20s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->body, "");
    // The 202 came without waiting for the worker, so readiness has to be polled. Each poll goes
    // through get_json, whose own checks also count: one bad status answer fails the test even if
    // a later poll sees warmed.
    EXPECT_TRUE(eventually([&] { return get_json("/api/alerts/tts/status")["warmed"] == true; }, 20s));
    // Neither the prewarm nor the repeated status polls may start a second serving worker.
    EXPECT_EQ(count_lines(engine / "stand-in-starts", "serve"), 1);
}

TEST_F(SpeechRoutes, AWorkerBusyAtShutdownIsGoneWhenTheProgramHasExited) {
    const auto engine = plant_engine("hang");
    start();
    auto r = http_post(app->base_url() + "/api/alerts/tts/prewarm", "", {}, 20s);
    ASSERT_TRUE(r.ok());
    int pid = 0;
    // Waits until the worker has written its pid, so the shutdown really meets a running worker.
    // The file is reopened on each poll, and the read fails while it is absent or still empty.
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(engine / "stand-in-pids");
        return bool(in >> pid);
    }, 20s));
    // Taken after the worker is known to run, so the 10 s bound below measures the stop alone and
    // not the start of the worker.
    const auto asked = std::chrono::steady_clock::now();
    app->send_signal(SIGINT);
    EXPECT_EQ(app->wait_exit(20s), 0) << app->stderr_text();
    // The worker would keep its slot for the 90 s of its ready wait.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "the stop waited for the busy worker";
    // Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but
    // is not yet reaped still counts as existing, hence the polling instead of a single look.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 5s)) << "worker " << pid << " outlived the program";
}

TEST_F(SpeechRoutes, VoicesOfferTheMachineVoicesVietnameseFirstAndNoAiVoiceYet) {
    // No engine is planted here, so the status fields below describe a fresh root and the AI list
    // must be an empty array rather than null.
    start();
    const auto body = get_json("/api/alerts/voices");
    EXPECT_EQ(body["engine"], "hybrid");
    EXPECT_EQ(body["offline"], true);
    ASSERT_TRUE(body["windowsVoices"].is_array());
    ASSERT_FALSE(body["windowsVoices"].empty());
    EXPECT_TRUE(body["windowsVoices"][0]["language"].get<std::string>().starts_with("vi"));
    EXPECT_EQ(body["windowsVoices"][0]["engine"], "windows");
    EXPECT_EQ(body["vieneuVoices"], Json::array());
    EXPECT_EQ(body["customVoicesDirectory"], (root.path() / "voices").string());
    EXPECT_EQ(body["status"]["state"], "not_installed");
    EXPECT_EQ(body["status"]["stage"], "idle");
    EXPECT_EQ(body["status"]["message"], "Chưa cài Engine AI Vocal.");
}

TEST_F(SpeechRoutes, AudioFilesAreServedByWellFormedNamesOnly) {
    const std::string hex(64, 'a');
    const std::string wav = "RIFF\x24\x00\x00\x00WAVEfmt data";
    start();
    // Written after the start, so the route has to find files that were not there when the program
    // came up.
    root.write("data/tts-cache/" + hex + ".wav", wav);
    // Named in capitals on purpose: it must be served under this exact name, while the lowercase
    // spelling in the table below must not find it.
    root.write("data/tts-cache/" + std::string(64, 'B') + ".wav", wav);
    struct Case {
        std::string name;
        long status;
        const char* message;
    };
    // The 400 cases break the shape of the name: a capital extension, 63 digits instead of 64, and
    // a "g", which is no hex digit. The first is refused although the same name with a small
    // extension exists. The 404 cases are well formed but match no file.
    const Case cases[] = {
        {hex + ".WAV", 400, "TTS file không hợp lệ."},
        {hex.substr(1) + ".wav", 400, "TTS file không hợp lệ."},
        {std::string(63, 'a') + "g.wav", 400, "TTS file không hợp lệ."},
        {std::string(64, 'c') + ".wav", 404, "Không tìm thấy audio TTS."},
        {std::string(64, 'b') + ".wav", 404, "Không tìm thấy audio TTS."},  // looked up as written
    };
    for (const auto& c : cases) {
        const auto body = get_json("/api/alerts/tts/" + c.name, c.status);
        EXPECT_EQ(body["message"], c.message) << c.name;
    }
    // The second name shows that capital hex digits count as well formed and are not folded to
    // lowercase before the lookup.
    for (const auto& name : {hex + ".wav", std::string(64, 'B') + ".wav"}) {
        auto r = http_get(app->base_url() + "/api/alerts/tts/" + name);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("content-type"), "audio/wav");
        EXPECT_EQ(r->body, wav);
    }
}

TEST_F(SpeechRoutes, TheStatusTellsWhyTheEngineIsMissingAfterAFailedStart) {
    const std::string failed = R"({"records":[{"at":"2026-01-02T03:04:05+00:00","phase":"worker_start",)"
                               R"("outcome":"failed","code":"cpu_unsupported","exitCode":null,"exitHex":null,)"
                               R"("osError":null,"elapsedMs":12,"stdout":null,"stderr":null}]})";
    // Put in place before the start and without an engine beside it, so the status has only this
    // one recorded failure to go by.
    root.write("data/tts-engine/ai-vocal-install-diagnostics.json", failed);
    start();
    const auto status = get_json("/api/alerts/tts/status");
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["stage"], "failed");
    EXPECT_EQ(status["failureCode"], "cpu_unsupported");
    EXPECT_EQ(status["message"],
              "CPU không hỗ trợ một lệnh cần cho Engine AI. Dùng Giọng Windows và gửi báo cáo để kiểm tra khả năng "
              "tương thích.");
    // Built from the record's phase and code; its exit code is null, which is shown as "exit
    // unavailable".
    EXPECT_EQ(status["error"], "worker_start: cpu_unsupported (exit unavailable)");
    EXPECT_EQ(status["installed"], false);
}

TEST_F(SpeechRoutes, ADiagnosticsFileOverOneMebibyteIsIgnored) {
    const std::string failed = R"({"records":[{"at":"2026-01-02T03:04:05+00:00","phase":"worker_start",)"
                               R"("outcome":"failed","code":"cpu_unsupported","elapsedMs":12}]})";
    // One byte more than 1,048,576. The padding is trailing blanks, which JSON allows, so the
    // record stays readable and only its size can make the program pass it over. A similar small
    // record gives the state "error" in the test above.
    root.write("data/tts-engine/ai-vocal-install-diagnostics.json", failed + std::string(1'048'577 - failed.size(), ' '));
    start();
    EXPECT_EQ(get_json("/api/alerts/tts/status")["state"], "not_installed");
}

// Alert previews on a profile that speaks with the AI voice, watched on the
// dashboard's socket. The alerts stay switched off: previews still show, and
// nothing asks to keep the worker warm.
class AiAlertsFromOutside : public SpeechRoutes {
protected:
    // Order matters: the program must be up before its settings can change, and the socket is
    // opened before any preview so that no envelope is missed. A failed ASSERT ends only this
    // helper, which is why the tests wrap the call.
    void start_speaking(std::map<std::string, std::string> env = {}) {
        start(std::move(env));
        // Reads the whole settings document, changes three values and sends it all back, so the
        // other settings keep what the program gave them.
        Json settings = call("GET", "/api/settings/alerts").json;
        settings["youtube"]["ttsEngine"] = "vieneu";
        settings["youtube"]["voiceId"] = "an";
        settings["queueMode"] = "overlap";  // no preview waits for the one before to be heard
        const auto saved = call("PUT", "/api/settings/alerts", settings.dump());
        ASSERT_EQ(saved.status, 200) << saved.body;
        const std::string url = "ws://127.0.0.1:" + std::to_string(app->port()) + "/ws";
        auto c = io.block_on(net::WebSocketClient::connect(url, {{"Origin", app->base_url()}}, 5s));
        ASSERT_TRUE(c.ok());
        socket = std::move(*c);
    }
    struct Answer {
        long status = 0;
        std::string body;
        Json json;
    };
    // Sends one request under the program's own origin. A transport failure gives an empty Answer
    // with status 0, which no status check accepts. A body that is not JSON gives a discarded
    // value instead of an exception, so the caller can still print the raw text.
    Answer call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
        net::HttpRequest req;
        req.method = method;
        req.url = app->base_url() + path;
        req.headers = {{"Origin", app->base_url()}};
        if (body) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = *body;
        }
        req.timeout = 30s;
        auto r = net::HttpClient().perform(std::move(req));
        EXPECT_TRUE(r.ok()) << method << " " << path;
        if (!r.ok()) return {};
        return {r->status, r->body, Json::parse(r->body, nullptr, false)};
    }
    // One preview's speech and alert envelopes, in arrival order, up to its
    // "alerts.audio_ready".
    std::vector<Json> preview() {
        // The socket was already open, so envelopes sent while this call is still being answered
        // wait there to be read.
        const auto answer = call("POST", "/api/alerts/youtube/super_chat/preview");
        EXPECT_EQ(answer.status, 200) << answer.body;
        std::vector<Json> seen;
        // One deadline for the whole preview: each read gets only the time that is left, so a
        // stream of unrelated messages cannot stretch the wait past 30 s.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto m = io.block_on(socket->read(left));
            // A timeout or a closed socket ends the loop with what has arrived, so the caller sees
            // a list that is too short and the test does not hang.
            if (!m.ok()) break;
            Json envelope = Json::parse(m->data, nullptr, false);
            // A copy, not a reference: it is still needed after the envelope has been moved into
            // the list.
            const std::string type = envelope.value("type", "");
            if (!type.starts_with("alerts.tts_") && type != "alerts.triggered" && type != "alerts.audio_ready") continue;
            seen.push_back(std::move(envelope));
            if (type == "alerts.audio_ready") break;
        }
        return seen;
    }
    static std::vector<std::string> types(const std::vector<Json>& seen) {
        std::vector<std::string> out;
        for (const auto& e : seen) out.push_back(e["type"]);
        return out;
    }
    // The file gains a pid with each worker start, so the last one belongs to the newest worker.
    // Returns 0 when there is none, which alive() treats as not running.
    int last_worker_pid(const std::filesystem::path& engine) {
        std::ifstream in(engine / "stand-in-pids");
        int pid = 0;
        for (int p; in >> p;) pid = p;
        return pid;
    }
    // The pid > 0 test is needed because kill(0, 0) addresses the caller's own process group and
    // would succeed.
    static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

    // Declared before the socket so that it is destroyed after it. Both outlive TearDown, so the
    // program is asked to stop while a dashboard client is still connected.
    async::IoRuntime io{async::IoRuntimeOptions{2, 1}};
    std::unique_ptr<net::WebSocketClient> socket;
};

TEST_F(AiAlertsFromOutside, ChunksComeJustBeforeTheAlertRepeatsComeFromTheCacheAndFailuresFallBackOnlyBeforeAudio) {
    const auto engine = plant_engine();
    ASSERT_NO_FATAL_FAILURE(start_speaking());
    struct Case {
        const char* mode;
        std::vector<std::string> want;
        bool streamed, failed;
    };
    // The order is part of the test. The previews speak the same text, so a finished AI recording
    // would answer the later ones from the cache; the two failing modes therefore come first, and
    // the repeat of "normal" comes last.
    const Case cases[] = {
        // The worker answers for another request before any audio: stopped,
        // and the machine's voice speaks instead.
        {"wrong_id", {"alerts.tts_fallback", "alerts.triggered", "alerts.audio_ready"}, false, false},
        // Two chunks were handed out before the failure: no second voice,
        // and the two are not published.
        {"fail_after_two", {"alerts.tts_error", "alerts.triggered", "alerts.audio_ready"}, false, true},
        {"normal",
         {"alerts.tts_chunk", "alerts.tts_chunk", "alerts.tts_chunk", "alerts.triggered", "alerts.audio_ready"},
         true, false},
        // The same text in the same voice: the cache answers, without chunks.
        {"normal", {"alerts.triggered", "alerts.audio_ready"}, false, false},
    };
    // Kept across the loop so that the cached repeat can be held against the recording made by the
    // streamed case.
    std::string spoken_url;
    for (const auto& c : cases) {
        root.write("data/tts-engine/vieneu-v3-turbo/stand-in-mode", c.mode);
        const auto seen = preview();
        // Compares kinds and order together. It must be an ASSERT: the checks below index into the
        // list and take its last element, which is only valid when the whole sequence has arrived.
        ASSERT_EQ(types(seen), c.want) << c.mode;
        const Json& ready = seen.back()["payload"];
        EXPECT_EQ(ready["streamed"], c.streamed) << c.mode;
        EXPECT_EQ(ready["failed"], c.failed) << c.mode;
        const Json& item = ready["event"];
        const std::string mode = c.mode;
        if (mode == "wrong_id") {
            const Json& fallback = seen[0]["payload"];
            EXPECT_EQ(fallback["platform"], "youtube");
            EXPECT_EQ(fallback["engine"], "windows");
            EXPECT_EQ(fallback["reason"], "vieneu_worker_response_mismatch");
            // Read after the preview has finished, so this is the worker that gave the wrong
            // answer.
            const int pid = last_worker_pid(engine);
            EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5s)) << "the worker that answered wrongly is stopped";
        } else if (mode == "fail_after_two") {
            const Json& error = seen[0]["payload"];
            EXPECT_EQ(error["platform"], "youtube");
            EXPECT_EQ(error["alertId"], item["id"]);
            EXPECT_NE(error["error"].get<std::string>().find("RuntimeError: engine failed"), std::string::npos)
                << error.dump();
            // The failed speech leaves no audio address on the alert, so the dashboard is not
            // offered a recording that was cut short.
            EXPECT_FALSE(item.contains("speechAudioUrl"));
        } else if (c.streamed) {
            // The indexes must run 0, 1, 2 in arrival order, and each chunk must name the alert
            // that follows it, since that is how a listener ties the sound to the alert.
            for (std::size_t i = 0; i < 3; ++i) {
                const Json& chunk = seen[i]["payload"];
                EXPECT_EQ(chunk["chunkIndex"], i);
                EXPECT_EQ(chunk["alertId"], item["id"]);
                EXPECT_EQ(chunk["sampleRate"], 48000);
                EXPECT_EQ(chunk["preview"], true);
                EXPECT_FALSE(chunk["pcm16"].get<std::string>().empty());
            }
            spoken_url = item.value("speechAudioUrl", "");
            auto wav = http_get(app->base_url() + spoken_url);
            ASSERT_TRUE(wav.ok());
            EXPECT_EQ(wav->status, 200);
            EXPECT_EQ(wav->header("content-type"), "audio/wav");
            // 40,000 samples of two bytes make 80,000, plus 44 bytes of WAV header: 80,044.
            EXPECT_EQ(wav->body.size(), 44u + 80000u) << "the worker's 40,000 samples";
        } else {
            // The repeat must point to the very recording the streamed case produced, not to a new
            // one.
            EXPECT_EQ(item.value("speechAudioUrl", ""), spoken_url);
        }
    }
}

TEST_F(AiAlertsFromOutside, AnIdleWorkerIsStoppedBetweenOneHundredEightyAndOneHundredNinetyFiveSecondsAfterItsLastUse) {
    // Twenty times sooner: 9 s after the last use, checked every 0.75 s.
    constexpr auto idle = 9000ms, period = 750ms;
    const auto engine = plant_engine();
    ASSERT_NO_FATAL_FAILURE(start_speaking({{"KORVANEL_TEST_TTS_IDLE_DIVISOR", "20"}}));
    // The program's last use lies somewhere inside the preview's call and its
    // stop between the last poll that saw the worker and the one that did not;
    // the bounds are held against those brackets, so a loaded machine that is
    // slow to answer or to poll does not move them.
    using clock = std::chrono::steady_clock;
    const auto use_from = clock::now();
    ASSERT_EQ(types(preview()).back(), "alerts.audio_ready");
    const auto use_to = clock::now();
    const int pid = last_worker_pid(engine);
    ASSERT_TRUE(alive(pid));
    auto seen_alive = clock::now();
    // Gives up after 9 + 0.75 + 10 = 19.75 s, well past the upper bound, so a late stop is
    // reported by the check on that bound and only a worker that stays alive fails here.
    ASSERT_TRUE(eventually(
        [&] {
            // Taken before the probe: if the probe then finds the worker, it was certainly still
            // alive at this time.
            const auto at = clock::now();
            if (alive(pid)) {
                seen_alive = at;
                return false;
            }
            return true;
        },
        idle + period + 10s));
    const auto seen_gone = clock::now();
    // Uses the widest span, so it fails only if the stop was certainly early. Say the preview ran
    // from 0 to 2 s, the last poll to see the worker was at 10.5 s and the next at 10.7 s: 10.7 is
    // at least 9, and the narrowest span, 10.5 - 2 = 8.5, is under the upper limit of 10.75.
    EXPECT_GE(seen_gone - use_from, idle) << "stopped before its idle time";
    // The reaper's period and a second of scheduling on a loaded machine.
    EXPECT_LE(seen_alive - use_to, idle + period + 1s) << "outlived its idle time and one check";
    // The status follows the worker's end, a moment after it.
    EXPECT_TRUE(eventually([&] { return get_json("/api/alerts/tts/status")["warmed"] == false; }, 5s));
}

}  // namespace
}  // namespace korvanel::testing
