// The AI voice service against a stand-in worker that speaks the worker's
// line protocol over real pipes and writes real WAV files.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/ids.h"
#include "harness/eventually.h"
#include "harness/temp_root.h"
#include "tts/installer/artefacts.h"
#include "tts/installer/completeness.h"
#include "tts/installer/scripts.h"
#include "tts/process/worker.h"
#include "tts/provenance.h"
#include "tts/service/service.h"
#include "tts/windows_speech.h"

namespace korvanel::tts::service {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::eventually;
using korvanel::testing::TempRoot;

// The machine's voices for the fallback: always a short WAV.
class QuietPlatform : public SpeechPlatform {
public:
    Result<std::vector<LocalVoice>> voices() override { return std::vector<LocalVoice>{}; }
    Result<std::string> speak_ssml(const std::string&, const std::string&) override { return wav(); }
    Result<std::string> speak_text(const std::string&, const std::string&) override { return wav(); }
    // Builds a 44-byte header and 960 zero bytes: 480 mono 16-bit samples, or 10 ms at 48 kHz. The
    // RIFF size leaves out its own first 8 bytes, hence 36 + 960, and the byte rate is 48000 * 2 =
    // 96000. The lambda writes the low byte first, as WAV requires.
    static std::string wav() {
        std::string data(960, '\0');
        auto le = [](std::uint32_t v, int n) {
            std::string s;
            for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
            return s;
        };
        return "RIFF" + le(36 + 960, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(48000, 4) +
               le(96000, 4) + le(2, 2) + le(16, 2) + "data" + le(960, 4) + data;
    }
};

// Signal 0 delivers nothing and only reports whether the process exists. The check for a positive
// pid matters because the service reports 0 for no worker, and kill with 0 addresses the caller's
// own process group. A child that has exited but was not waited for still counts as alive, so
// tests that expect false also prove it was reaped.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Two bytes make one sample. The decoded result is dereferenced unchecked, so the chunk must hold
// valid base64.
std::size_t samples_of(const AudioStreamChunk& c) { return base64_decode(c.pcm16)->size() / 2; }

class AiVoice : public ::testing::Test {
protected:
    // Builds a complete engine folder in a temporary root, then starts the service on it. SIGPIPE
    // is ignored first, because a write to the pipe of a worker that has died would otherwise end
    // the whole test process instead of returning an error.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // The versions come from the installer's own constants, so the manifest keeps matching the
        // completeness check when those are raised.
        OrderedJson m{{"schemaVersion", 4},
                      {"vieneuVersion", installer::vieneu_version},
                      {"modelRevision", installer::model_revision},
                      {"codecRevision", installer::codec_revision},
                      {"pythonVersion", installer::python_version},
                      {"dependencyLockRevision", installer::dependency_lock_revision},
                      {"uvVersion", installer::uv_version},
                      {"installedAt", "2026-01-01T00:00:00+00:00"}};
        root.write("engine/install-manifest.json", write_ordered_pretty(m));
        ASSERT_TRUE(installer::write_embedded_scripts(engine).ok());
        std::filesystem::create_directories(installer::venv_python_path(engine).parent_path());
        std::filesystem::copy_file(std::filesystem::path(KORVANEL_TEST_SOURCE_DIR) / "tests/tts/stand_in/voice_worker.py",
                                   installer::venv_python_path(engine));
        for (const auto& a : installer::model_files) {
            if (!a.required_for_completeness) continue;
            std::filesystem::create_directories((engine / a.target).parent_path());
            std::ofstream f(engine / a.target, std::ios::binary);
            // Seeking to the last byte and writing one zero gives a file of exactly the listed
            // size without writing the model's contents. The listed size must be at least 1.
            f.seekp(std::streamoff(a.bytes - 1));
            f.put('\0');
        }
        // Checked before any test body runs, so a gap in this setup fails here rather than showing
        // up later as an unexpected fallback.
        ASSERT_TRUE(installer::install_is_complete(engine));
        auto thread = SpeechThread::start(std::make_unique<QuietPlatform>());
        ASSERT_TRUE(thread.ok());
        service = std::make_shared<TtsService>(engine, root.path() / "cache", root.path() / "voices", *thread);
        WorkerTimings t;
        t.ready = t.reply = t.warm_up = 5s;
        // Lets the idle tests see a stop within milliseconds of moving the clock.
        t.reaper_period = 20ms;
        service->set_timings(t);
        service->update_status([](TtsInstallStatus& s) { s = status_view(true); });
        // Tests move time forward through offset instead of waiting. The offset is atomic because
        // the service may read the clock on its own threads while a test changes it.
        service->set_clock_for_tests([this] { return std::chrono::steady_clock::now() + offset.load(); });
        std::filesystem::create_directories(root.path() / "voices");
    }
    // The service is still null when an assertion in SetUp failed early.
    void TearDown() override {
        if (service) shutdown(*service);
    }
    void mode(const std::string& m) { root.write("engine/stand-in-mode", m); }
    int starts(const std::string& m) {
        std::ifstream in(engine / "stand-in-starts");
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == m;
        return n;
    }
    Result<SpeechOutcome> speak(std::vector<AudioStreamChunk>& chunks, const std::string& text = "Cảm ơn Khoai Lang") {
        return synthesize_for_alert(*service, "vieneu", text, "an", "vi-VN", 0, 0, chunks);
    }

    // The order of these members matters: engine is built from root, and service comes last so
    // that it is destroyed first, while the folder and the offset its clock reads still exist.
    TempRoot root;
    std::filesystem::path engine = root.path() / "engine";
    std::atomic<std::chrono::seconds> offset{0s};
    std::shared_ptr<TtsService> service;
};

TEST_F(AiVoice, StreamedSpeechComesInFilteredChunksAndRepeatsFromTheCache) {
    std::vector<AudioStreamChunk> chunks;
    auto first = speak(chunks);
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    EXPECT_EQ(first->engine, "vieneu");
    EXPECT_TRUE(first->streamed);
    ASSERT_EQ(chunks.size(), 3u);
    // 40000 samples in all, about 0.83 s at 48 kHz.
    const std::size_t sizes[] = {16000, 16000, 8000};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].sequence, i);
        EXPECT_EQ(chunks[i].sample_rate, 48000u);
        EXPECT_EQ(samples_of(chunks[i]), sizes[i]);
    }
    const auto raw = *base64_decode(chunks[0].pcm16);
    EXPECT_NE(std::int16_t(std::uint16_t(std::uint8_t(raw[2]) | std::uint8_t(raw[3]) << 8)), 345) << "filtered";
    EXPECT_EQ(first->audio_path.filename().string(),
              cache_key("Cảm ơn Khoai Lang", "an", service->worker->backend_label));
    // The label is part of the cache name and carries the filter's revision, so a new revision
    // cannot be served audio filtered by an old one.
    EXPECT_NE(service->worker->backend_label.find("+postify:" + load_vocal_provenance().postify_revision),
              std::string::npos);
    EXPECT_TRUE(service->status().warmed);

    std::vector<AudioStreamChunk> again;
    auto second = speak(again);
    ASSERT_TRUE(second.ok());
    // A cache hit sends no chunks and returns only the path, so a caller has to play the file when
    // streamed is false.
    EXPECT_TRUE(again.empty());
    EXPECT_FALSE(second->streamed);
    EXPECT_EQ(second->audio_path, first->audio_path);
    EXPECT_EQ(starts("serve"), 1);
    // The warm-up primed the cache for its own text.
    EXPECT_TRUE(std::filesystem::exists(service->cache_dir() / cache_key("Cảm ơn bạn.", "an", service->worker->backend_label)));
}

TEST_F(AiVoice, UnenhancedAudioIsNotFiltered) {
    mode("not_enhanced");
    std::vector<AudioStreamChunk> chunks;
    ASSERT_TRUE(speak(chunks).ok());
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_FALSE(chunks[0].enhanced);
    // Exactly the stand-in's 220 Hz sine: int(12000 * sin(2 pi 220 n / 48000)).
    const auto raw = *base64_decode(chunks[0].pcm16);
    // One step of the sine is 2 pi 220 / 48000, about 0.0288 rad. That gives 12000 * 0.02879 =
    // 345.5 and then 690.8, both cut to whole numbers.
    const int expected[] = {0, 345, 690};
    for (int n = 0; n < 3; ++n) {
        const auto v = std::int16_t(std::uint16_t(std::uint8_t(raw[2 * n]) | std::uint8_t(raw[2 * n + 1]) << 8));
        EXPECT_EQ(v, expected[n]) << n;
    }
}

// What decides is whether audio has already gone out. With no chunk delivered, the platform voice
// can still speak the whole text; after that a fallback would repeat words already heard, so the
// error is returned. The bad_wav case fails only once all three chunks are out, when the finished
// file is checked.
TEST_F(AiVoice, FailuresBeforeTheFirstChunkFallBackAndLaterOnesDoNot) {
    const struct {
        std::string mode;
        bool falls_back;
        std::size_t chunks;
        std::string code_or_reason;
    } cases[] = {
        {"wrong_id", true, 0, "vieneu_worker_response_mismatch"},
        {"hang", true, 0, ""},
        {"log_lines_256", true, 0, ""},
        {"fail_after_two", false, 2, "RuntimeError: engine failed"},
        {"bad_wav", false, 3, "vieneu_postfilter_wave_header_invalid"},
    };
    WorkerTimings t = service->timings();
    // Only the hang case has to sit through this limit, so shortening it keeps the loop quick.
    t.ready = 1500ms;
    service->set_timings(t);
    for (const auto& c : cases) {
        mode(c.mode);
        std::vector<AudioStreamChunk> chunks;
        // Each case needs its own text, or a cached file could answer it without reaching the
        // worker.
        const std::string text = "lần " + c.mode;
        auto r = speak(chunks, text);
        EXPECT_EQ(chunks.size(), c.chunks) << c.mode;
        if (c.falls_back) {
            ASSERT_TRUE(r.ok()) << c.mode;
            EXPECT_EQ(r->engine, "windows") << c.mode;
            // An empty string in the table means that the reason is not checked for that case.
            if (!c.code_or_reason.empty()) {
                EXPECT_EQ(r->fallback_reason, c.code_or_reason) << c.mode;
            }
        } else {
            ASSERT_FALSE(r.ok()) << c.mode;
            EXPECT_EQ(r.error().message(), c.code_or_reason) << c.mode;
        }
        EXPECT_EQ(service->worker_pid(), 0) << c.mode << ": a failed worker is never reused";
        EXPECT_FALSE(service->status().warmed);
    }
    // Nothing unchecked stays under a cache name.
    for (const auto& e : std::filesystem::directory_iterator(service->cache_dir())) {
        EXPECT_NE(e.path().filename().string(), cache_key("lần bad_wav", "an", "")) << e.path();
    }
    const auto newest = service->diagnostics().snapshot().records;
    ASSERT_FALSE(newest.empty());
}

TEST_F(AiVoice, WorkerStartFailuresAreRecordedWithTheirReason) {
    const struct {
        std::string mode;
        std::string line;
        std::string code;
    } cases[] = {{"hang", "vieneu_worker_timeout", "timeout"},
                 {"log_lines_256", "vieneu_worker_protocol_overflow", ""}};
    WorkerTimings t = service->timings();
    // The hang case waits for this limit in full, and its start is then recorded as a timeout.
    t.ready = 1000ms;
    service->set_timings(t);
    for (const auto& c : cases) {
        mode(c.mode);
        std::vector<AudioStreamChunk> chunks;
        // The request succeeds although the worker failed to start, because the platform voice
        // answers. Only the diagnostics tell what went wrong.
        ASSERT_TRUE(speak(chunks, c.mode).ok());
        const auto records = service->diagnostics().snapshot().records;
        ASSERT_FALSE(records.empty());
        // Records are newest first, so the front one belongs to the case just run.
        EXPECT_EQ(records.front().phase, "worker_start");
        EXPECT_EQ(records.front().stdout_summary["lines"][0], c.line);
        if (!c.code.empty()) {
            EXPECT_EQ(records.front().code, c.code);
        }
    }
    // One line fewer than the overflowing case. The worker must still start and speak, which pins
    // the limit exactly between 255 and 256.
    mode("log_lines_255");
    std::vector<AudioStreamChunk> chunks;
    auto r = speak(chunks, "255");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->engine, "vieneu");
}

// Whole synthesis delivers nothing until the filter has passed, so a filter failure can still fall
// back, unlike the streamed case. The worker did its part correctly and keeps its pid, while the
// rejected audio must not remain under its cache name.
TEST_F(AiVoice, WholeSynthesisKeepsTheWorkerWhenOnlyTheFilterFails) {
    auto ok = synthesize(*service, "vieneu", "một câu", "binh", "vi-VN", 0, 0);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->engine, "vieneu");
    const int pid = service->worker_pid();
    mode("bad_wav");
    auto filtered = synthesize(*service, "vieneu", "câu khác", "binh", "vi-VN", 0, 0);
    ASSERT_TRUE(filtered.ok());
    EXPECT_EQ(filtered->engine, "windows");
    EXPECT_EQ(filtered->fallback_reason, "vieneu_postfilter_wave_header_invalid");
    EXPECT_EQ(service->worker_pid(), pid);
    EXPECT_FALSE(std::filesystem::exists(service->cache_dir() / cache_key("câu khác", "binh", service->worker->backend_label)));
}

// The limit is 180 s, tested one second to either side by moving the clock.
TEST_F(AiVoice, IdleWorkerIsStoppedAfterThreeMinutes) {
    std::vector<AudioStreamChunk> chunks;
    ASSERT_TRUE(speak(chunks).ok());
    const int pid = service->worker_pid();
    ASSERT_TRUE(alive(pid));
    offset = 179s;
    // Spans several 20 ms reaper rounds, so a worker stopped too early would be noticed.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(service->worker_pid(), pid);
    offset = 181s;
    EXPECT_TRUE(eventually([&] { return service->worker_pid() == 0; }, 3s));
    // The service clears its pid and the process ends as two separate events, so both are awaited.
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, 3s));
    EXPECT_FALSE(service->status().warmed);
}

TEST_F(AiVoice, KeepWarmHoldsTheWorkerAndSwitchingOffStopsIt) {
    // Warming goes on in the background, hence the wait for the ready stage. The voice name is
    // trimmed and lowered before use, as the lookup of "binh" below shows.
    prewarm(*service, true, {"  BINH "});
    ASSERT_TRUE(eventually([&] { return service->status().stage == "ready"; }, 10s));
    EXPECT_TRUE(service->status().warmed);
    {
        // The worker slot is shared with the service's own threads and must be read under its
        // mutex.
        std::lock_guard lk(service->slot_mu);
        EXPECT_TRUE(service->worker->warmed_voices.count("binh"));
    }
    // Far beyond the 180 s idle limit, so only the keep-warm setting can be holding the worker.
    offset = 600s;
    std::this_thread::sleep_for(150ms);
    EXPECT_NE(service->worker_pid(), 0);
    prewarm(*service, false, {"binh"});
    EXPECT_TRUE(eventually([&] { return service->worker_pid() == 0; }, 5s));
}

// Warming during an installation is skipped and still reports success, so callers need not treat
// it as an error. The same call starts a worker once the state is "ready".
TEST_F(AiVoice, NothingWarmsWhileAnInstallationRuns) {
    service->update_status([](TtsInstallStatus& s) { s.state = "installing"; });
    ASSERT_TRUE(warm_unless_installing(*service).ok());
    EXPECT_EQ(service->worker_pid(), 0);
    EXPECT_EQ(starts("serve"), 0);
    service->update_status([](TtsInstallStatus& s) { s.state = "ready"; });
    ASSERT_TRUE(warm_unless_installing(*service).ok());
    EXPECT_NE(service->worker_pid(), 0);
}

TEST_F(AiVoice, ShutdownNeverWaitsForABusyWorker) {
    mode("hang");
    WorkerTimings t = service->timings();
    // The request stays blocked for up to 3 s waiting for the worker to become ready, which leaves
    // a wide window for shutdown to return first.
    t.ready = 3s;
    service->set_timings(t);
    std::atomic<bool> done{false};
    std::thread busy([&] {
        std::vector<AudioStreamChunk> chunks;
        (void)speak(chunks);
        done = true;
    });
    // Shutdown may only be called once the worker has really been launched; before that there
    // would be nothing busy to test.
    ASSERT_TRUE(eventually([&] { return starts("serve") == 1; }, 3s));
    // TearDown calls shutdown again on the same service, so it must tolerate being repeated.
    shutdown(*service);
    EXPECT_FALSE(done.load()) << "shutdown returned only after the request";
    EXPECT_EQ(service->status().stage, "idle");
    // The thread uses done and the service, so it has to finish before either goes away.
    busy.join();
}

TEST_F(AiVoice, CatalogRunsTheWorkerOncePerVoicesFolder) {
    auto first = voice_catalog(*service);
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    ASSERT_EQ(first->size(), 5u);
    EXPECT_EQ((*first)[0].engine, "vieneu");
    ASSERT_TRUE(voice_catalog(*service).ok());
    // The second call was answered from the stored catalog, without another run of the worker.
    EXPECT_EQ(starts("voices"), 1);

    std::vector<AudioStreamChunk> chunks;
    ASSERT_TRUE(speak(chunks).ok());
    const int old_worker = service->worker_pid();
    // Changing the voices folder invalidates the stored catalog. The next call runs the worker a
    // second time and finds the 5 voices from before plus these 200.
    for (int i = 0; i < 200; ++i) root.write("voices/custom" + std::to_string(1000 + i) + ".json", "{}");
    auto grown = voice_catalog(*service);
    ASSERT_TRUE(grown.ok());
    EXPECT_EQ(grown->size(), 205u);
    EXPECT_EQ(starts("voices"), 2);
    EXPECT_EQ(service->worker_pid(), 0) << "the worker of the old voice set is stopped";
    EXPECT_TRUE(eventually([&] { return !alive(old_worker); }, 3s));
}

// Without its manifest the engine does not count as installed. The catalog is then an empty
// success rather than an error, and no process is started.
TEST_F(AiVoice, CatalogIsEmptyWithoutAnEngine) {
    std::filesystem::remove(engine / "install-manifest.json");
    auto voices = voice_catalog(*service);
    ASSERT_TRUE(voices.ok());
    EXPECT_TRUE(voices->empty());
    EXPECT_EQ(starts("voices"), 0);
}

TEST(AiVoiceCacheKey, EveryInputChangesTheName) {
    const auto base = cache_key("xin chào", "an", "onnx-int8");
    EXPECT_EQ(base.size(), 68u);
    EXPECT_EQ(base, cache_key("xin chào", "an", "onnx-int8"));
    // One input differs at a time: a trailing space in the text, the voice, and the backend label.
    // The space shows that the text is not trimmed before it is hashed into a name.
    for (const auto& other : {cache_key("xin chào ", "an", "onnx-int8"), cache_key("xin chào", "binh", "onnx-int8"),
                              cache_key("xin chào", "an", "onnx-int8+rvc-onnx:x")}) {
        EXPECT_NE(base, other);
    }
}

}  // namespace
}  // namespace korvanel::tts::service
