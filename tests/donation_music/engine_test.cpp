// The music engine install in process, with pins of the test's own archives
// served by a loopback release host: the install from request to "ready",
// the digest and extraction refusals, staging folders and a leftover engine
// folder; and the audio preparation's wait on an install, on a test clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/async/clock.h"
#include "core/async/io_runtime.h"
#include "core/crypto.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/engine/engine.h"
#include "donation_music/preparation/music_preparation.h"
#include "harness/eventually.h"
#include "harness/https_stand_in.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"

namespace korvanel::donation_music::engine {
namespace {

// One member of an archive for make_zip. A name ending in "/" makes a directory and its data is
// ignored. Without unix_mode the attributes stay as libzip sets them; 0100755 means a regular file
// with mode 0755.
struct Entry {
    std::string name;
    std::string data;
    std::optional<mode_t> unix_mode;  // with type bits
};

// A zip archive in memory, written with libzip.
std::string make_zip(const std::vector<Entry>& entries, const std::filesystem::path& scratch) {
    std::filesystem::remove(scratch);
    int error = 0;
    zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (z == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        zip_int64_t index = -1;
        if (e.name.ends_with('/')) {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument 0 leaves the buffer with the caller. libzip reads it only in
            // zip_close, so the entries must stay alive and unchanged until then.
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        if (index < 0) throw std::runtime_error("zip add failed: " + e.name);
        if (e.unix_mode) {
            // Unix archives keep the mode in the upper 16 bits of the external attributes, and the
            // type bits there are what mark an entry as a link or a device.
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(*e.unix_mode) << 16);
        }
    }
    // The archive is written to disk here, so the file can be read back only after this call.
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
    std::ifstream in(scratch, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The scratch file is shared by all archives of a test. That works because make_zip returns the
// bytes and starts by removing the file of the call before.
class EngineTest : public ::testing::Test {
protected:
    korvanel::testing::TempRoot root{"korvanel-engine"};
    std::filesystem::path scratch() const { return root.path() / "scratch.zip"; }
    std::filesystem::path data() const { return root.path() / "data"; }

    // The library carries a run bit and the program carries no mode at all, so the tests can tell
    // modes taken from the archive from modes the engine sets itself.
    std::string resolver_zip() {
        return make_zip({{"yt-dlp", "#!/bin/sh\n", std::nullopt}, {"_internal/", "", std::nullopt},
                         {"_internal/lib.so", "lib", 0100755}},
                        scratch());
    }
    std::string runtime_zip() { return make_zip({{"deno", "ELF", std::nullopt}}, scratch()); }
};

TEST_F(EngineTest, ExtractionRefusesEntriesThatEscapeOrAreNoPlainFiles) {
    const auto dest = root.path() / "out";
    EXPECT_TRUE(extract_engine_archive(resolver_zip(), dest).ok());
    struct stat st {};
    ASSERT_EQ(::stat((dest / "_internal/lib.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // the archive's run bit is not taken over
    // libzip writes no file for an archive without entries, so make_zip returns no bytes here.
    // That is accepted, while bytes that are not a zip are refused further down.
    EXPECT_TRUE(extract_engine_archive(make_zip({}, scratch()), root.path() / "empty").ok());

    // Each row holds a single bad entry, so a refusal can come from that entry alone. The last
    // four have harmless names and differ in their type bits: 0120000 is a symbolic link, 0020000
    // a character device, 0010000 a fifo and 0140000 a socket.
    const std::vector<std::pair<const char*, std::vector<Entry>>> refused = {
        {"two dots", {{"../evil", "x", std::nullopt}}},
        {"two dots inside", {{"a/../../evil", "x", std::nullopt}}},
        {"dot component", {{"./a", "x", std::nullopt}}},
        {"absolute", {{"/tmp/evil", "x", std::nullopt}}},
        {"drive and colon", {{"C:/evil", "x", std::nullopt}}},
        {"backslash", {{"a\\b", "x", std::nullopt}}},
        {"empty component", {{"a//b", "x", std::nullopt}}},
        {"symbolic link", {{"link", "/etc/passwd", 0120777}}},
        {"character device", {{"dev", "", 0020644}}},
        {"fifo", {{"pipe", "", 0010644}}},
        {"socket", {{"sock", "", 0140644}}},
    };
    int n = 0;
    for (const auto& [name, entries] : refused) {
        // A folder for each case keeps what one extraction leaves from touching the next.
        const auto out = root.path() / ("refused" + std::to_string(n++));
        const Status st = extract_engine_archive(make_zip(entries, scratch()), out);
        ASSERT_FALSE(st.ok()) << name;
        EXPECT_EQ(st.error().code(), "music_engine_install_failed") << name;
    }
    // Both climbing names would land here: "../evil" from refused0, and "a/../../evil" from
    // refused1, where the first ".." undoes "a" and the second leaves the folder.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "evil"));
    EXPECT_FALSE(extract_engine_archive("not a zip", root.path() / "junk").ok());

    std::vector<Entry> many;
    // Every entry is empty and plainly named, so what gets refused is their number.
    for (int i = 0; i < 4097; ++i) many.push_back({"f" + std::to_string(i), "", std::nullopt});
    EXPECT_FALSE(extract_engine_archive(make_zip(many, scratch()), root.path() / "many").ok());
}

TEST_F(EngineTest, DigestMustMatchTheLowerCasePin) {
    const std::string bytes = "archive";
    const std::string pin = crypto::sha256_hex(bytes);
    EXPECT_TRUE(verify_archive_digest(bytes, pin).ok());
    // The upper-case form stands for the same digest, yet it is refused: the comparison is of
    // text, not of the decoded bytes.
    std::string upper = pin;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(verify_archive_digest(bytes, upper).error().code(), "music_engine_checksum_failed");
    EXPECT_EQ(verify_archive_digest(bytes + "x", pin).error().code(), "music_engine_checksum_failed");
    EXPECT_EQ(verify_archive_digest(bytes, "").error().code(), "music_engine_checksum_failed");
}

// The release host: /resolver.zip answers through one redirect, slowly, so
// that the progress can be seen; /deno.zip at once.
class EngineInstallTest : public EngineTest {
protected:
    // The archives are built first because the handler serves them and pins() hashes them, and the
    // host starts before its port goes into the environment. The variables belong to the whole
    // process, so TearDown clears them for the tests that follow.
    void SetUp() override {
        resolver = resolver_zip();
        javascript = runtime_zip();
        slip = make_zip({{"../yt-dlp", "x", std::nullopt}}, scratch());
        ca = std::make_unique<korvanel::testing::TestCa>(root.path());
        host = std::make_unique<korvanel::testing::HttpsStandIn>(
            ca->issue({"releases.example.test"}), [this](const korvanel::testing::StandInRequest& r) {
                korvanel::testing::StandInResponse out;
                if (r.target == "/download/resolver.zip") {
                    out = {302, {{"location", "/files/resolver.zip"}}, ""};
                } else if (r.target == "/files/resolver.zip") {
                    out = {200, {{"content-type", "application/zip"}}, resolver};
                    out.chunked = true;
                    out.chunk_size = 64;
                    // At 20 ms a chunk, an archive of 640 bytes takes ten chunks and about 200 ms,
                    // long enough for a poller to catch a partial count. Other tests leave slow
                    // off and do not wait.
                    out.chunk_delay = std::chrono::milliseconds(slow ? 20 : 0);
                } else if (r.target == "/download/slip.zip") {
                    out = {200, {}, slip};
                } else if (r.target == "/download/deno.zip") {
                    out = {200, {{"content-type", "application/zip"}}, javascript};
                } else if (r.target == "/download/stalled-long.zip" || r.target == "/download/stalled-short.zip") {
                    out = {404, {}, "missing"};
                    // These delays run in real time, while the preparation under test sleeps on a
                    // clock the test moves. Both answers are a 404 in the end, so an install that
                    // waits for one ends failed.
                    out.delay = r.target == "/download/stalled-long.zip" ? std::chrono::seconds(60) : std::chrono::seconds(3);
                } else {
                    out = {404, {}, "missing"};
                }
                return out;
            });
        ::setenv("KORVANEL_TEST_RESOLVE", ("releases.example.test:443:127.0.0.1:" + std::to_string(host->port())).c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca->ca_file().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
    }

    // Tests change the archives by index, so the order matters: 0 is the resolver, 1 the runtime.
    // A digest given here replaces the resolver's alone.
    EnginePins pins(std::string resolver_digest = {}) const {
        EnginePins p;
        p.archives = {{"resolver", "yt-dlp", "https://releases.example.test/download/resolver.zip",
                       resolver_digest.empty() ? crypto::sha256_hex(resolver) : resolver_digest},
                      {"javascript", "deno", "https://releases.example.test/download/deno.zip",
                       crypto::sha256_hex(javascript)}};
        // Far more than the small test archives hold, so a byte count equal to it cannot come from
        // counting what was received.
        p.total_bytes = 1000000;
        return p;
    }

    std::vector<std::filesystem::path> staging_folders() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(data() / "music-engine", ec)) {
            if (e.path().filename().string().starts_with("install-")) out.push_back(e.path());
        }
        return out;
    }

    // When the time runs out this reports nothing itself; it returns the last status seen, and the
    // caller's check of the state fails on it.
    EngineInstallStatus wait_until_settled(const MusicEngine& engine) const {
        EngineInstallStatus s;
        korvanel::testing::eventually([&] {
            s = engine.stored_status();
            return s.state == "ready" || s.state == "failed";
        }, std::chrono::seconds(20));
        return s;
    }

    // Members are destroyed from the last to the first: the runtime goes before the host its
    // requests reach, and the host before the certificates and the strings its handler reads. Keep
    // this order when adding members.
    std::string resolver, javascript, slip;
    bool slow = false;
    std::unique_ptr<korvanel::testing::TestCa> ca;
    std::unique_ptr<korvanel::testing::HttpsStandIn> host;
    async::IoRuntime io{async::IoRuntimeOptions{2, 2}};
};

TEST_F(EngineInstallTest, InstallShowsProgressAndEndsReadyWithTheMarker) {
    slow = true;
    auto engine = std::make_shared<MusicEngine>(data(), pins());
    EXPECT_EQ(engine_status(*engine).state, "not_installed");
    // A folder an earlier, broken install left: replaced, not a dead end.
    std::filesystem::create_directories(engine->directory() / "resolver");
    // The last argument asks for a retry after a failure. A first install starts without it.
    request_engine_install(engine, io, false);
    request_engine_install(engine, io, true);  // one runs: nothing more starts
    bool saw_progress = false;
    korvanel::testing::eventually([&] {
        const auto s = engine->stored_status();
        // The partial count lasts only a moment, so the flag keeps its value once set. Both bounds
        // are strict: neither the start at 0 nor the finished resolver archive counts as progress.
        saw_progress = saw_progress || (s.state == "installing" && s.downloaded_bytes > 0 &&
                                        s.downloaded_bytes < resolver.size());
        return s.state == "ready" || s.state == "failed";
    }, std::chrono::seconds(20));
    const auto s = engine_status(*engine);
    ASSERT_EQ(s.state, "ready") << s.error.value_or("");
    EXPECT_TRUE(saw_progress);
    // The test archives are far smaller than the total in the pins, so a ready engine reports the
    // total as downloaded whatever was really fetched.
    EXPECT_EQ(s.downloaded_bytes, s.total_bytes);
    EXPECT_TRUE(engine_paths(*engine));
    std::ifstream marker(engine->directory() / "installed", std::ios::binary);
    // The marker must hold the revision and nothing more, not even a line break.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), std::string(kEngineRevision));
    struct stat st {};
    ASSERT_EQ(::stat((engine->directory() / "resolver/yt-dlp").c_str(), &st), 0);
    // Extraction writes plain files as 0644, as the extraction test shows, so the run bits come
    // from a step of the install that handles the two programs.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((engine->directory() / "javascript/deno").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(staging_folders().empty());

    // Installed: a new engine object (a restart) reads "ready" at once.
    const MusicEngine restarted(data(), pins());
    EXPECT_EQ(engine_status(restarted).state, "ready");
    const std::size_t requests = host->request_count();
    request_engine_install(engine, io, true);
    EXPECT_EQ(host->request_count(), requests);
}

TEST_F(EngineInstallTest, FailuresEndFailedWithTheirCodeAndLeaveNoStaging) {
    struct Case {
        const char* name;
        EnginePins pins;
        const char* code;
    };
    EnginePins missing = pins();
    // The resolver archive is still good, so this failure comes after a first archive has arrived,
    // and the staging folder must go then too.
    missing.archives[1].url = "https://releases.example.test/download/none.zip";
    EnginePins slipping = pins();
    slipping.archives[0].url = "https://releases.example.test/download/slip.zip";
    // The pin matches the bad archive, so it passes the digest check and the refusal has to come
    // from the extraction.
    slipping.archives[0].sha256 = crypto::sha256_hex(slip);
    EnginePins no_program = pins();
    // The archive arrives, matches its pin and unpacks, but holds "deno" and not the program named
    // here.
    no_program.archives[1].program = "deno-other";
    const std::vector<Case> cases = {
        {"digest", pins(std::string(64, '0')), "music_engine_checksum_failed"},
        {"404", missing, "music_engine_download_failed"},
        {"zip slip", slipping, "music_engine_install_failed"},
        {"program missing", no_program, "music_engine_install_failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A data folder for each case, so that no engine sees what another left. The fixture's
        // staging_folders looks below data() itself and cannot be used here.
        const auto root_of_case = data() / std::to_string(n++);
        auto engine = std::make_shared<MusicEngine>(root_of_case, c.pins);
        request_engine_install(engine, io, false);
        const auto s = wait_until_settled(*engine);
        EXPECT_EQ(s.state, "failed") << c.name;
        EXPECT_EQ(s.error.value_or(""), c.code) << c.name;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_of_case / "music-engine", ec)) {
            EXPECT_FALSE(e.path().filename().string().starts_with("install-")) << c.name;
        }
        EXPECT_FALSE(engine_paths(*engine)) << c.name;
        if (std::string(c.name) == "digest") {
            // Just the resolver's size: the install ends at the first bad archive, and nothing of
            // the second is added.
            EXPECT_EQ(s.downloaded_bytes, resolver.size()) << "bytes received before the check";
            // Failed stays failed unless the dashboard retries.
            request_engine_install(engine, io, false);
            // A started install shows "installing" as soon as the request returns, which
            // preparing_during checks, so a read at this point would notice one.
            EXPECT_EQ(engine->stored_status().state, "failed");
        }
    }
}

// The audio preparation while the engine installs, on a clock of the test's:
// a background capture waiting there gives way at once to a job's
// preparation; the wait gives up only once more than 390 s have passed; and
// it goes on when the install ends.
TEST_F(EngineInstallTest, PreparationWaitsOutAnInstallUpToItsLimit) {
    using namespace std::chrono_literals;
    // Builds a preparation state whose engine hangs on its first archive for as long as the host
    // holds back the answer. The capture task is registered here because start_deny_capture later
    // works through this state's registry.
    auto preparing_during = [&](const std::string& archive, const std::string& folder,
                                const std::shared_ptr<async::ManualClock>& clock) {
        EnginePins p = pins();
        p.archives[0].url = "https://releases.example.test/download/" + archive;
        auto engine = std::make_shared<MusicEngine>(data() / folder, p);
        auto state = std::make_shared<audio::MusicPreparationState>(
            io, engine, std::make_shared<audio::MusicAudioState>(),
            local_fingerprint::load_denied_recordings(data() / folder), nullptr, root.path() / "no-worker", clock);
        audio::register_deny_capture_task(state);
        request_engine_install(engine, io, false);
        EXPECT_EQ(engine->stored_status().state, "installing");
        return state;
    };
    // Each preparation runs on a thread of its own; at the end (a failed
    // check included) the clocks run on until every one has given up.
    struct Preparations {
        std::vector<std::shared_ptr<async::ManualClock>> clocks;
        std::vector<std::thread> threads;
        std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
        ~Preparations() {
            // A preparation asleep on a clock that nobody moves would block the join for good.
            // Each round moves every clock by 400 s, past the limit of 390 s; 2000 rounds of 5 ms
            // cap this at roughly 10 s before the joins.
            for (int round = 0; running->load() > 0 && round < 2000; ++round) {
                for (auto& c : clocks) c->advance_for_tests(std::chrono::seconds(400));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            for (auto& t : threads) t.join();
        }
    } preparations;
    // Starts a preparation and returns a future with "prepared" or the error code. The thread
    // holds its own references to the state, the promise and the counter, so they last as long as
    // it runs.
    auto prepare = [&](std::shared_ptr<audio::MusicPreparationState> state, std::string video) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto outcome = done->get_future();
        // Counted before the thread exists; otherwise the destructor could read 0 and go to the
        // join while a preparation is about to sleep.
        preparations.running->fetch_add(1);
        preparations.threads.emplace_back([this, state, video, done, running = preparations.running] {
            auto op = audio::prepare_job_audio(state, video, resolver::JournalTarget{});
            auto prepared = io.block_on(std::move(op));
            done->set_value(prepared.ok() ? std::string("prepared") : prepared.error().code());
            running->fetch_sub(1);
        });
        return outcome;
    };
    // Compares the whole list of sleeps, so {100ms} means exactly one sleeper, at the start of a
    // poll step. Wait for this before moving the clock; a move made before the sleeper is there
    // would not count towards its wait.
    auto sleeping_for = [](const async::ManualClock& clock, std::vector<async::Clock::Duration> expected) {
        return korvanel::testing::eventually([&] { return clock.sleeping_for_tests() == expected; },
                                             std::chrono::seconds(10));
    };

    auto clock = std::make_shared<async::ManualClock>();
    preparations.clocks.push_back(clock);
    auto stalled = preparing_during("stalled-long.zip", "long", clock);
    audio::start_deny_capture(stalled->registry, "AAAAAAAAAAA", ClipWindow{0, 5000, 5000, false}, true);
    // The capture must already be waiting on the install when the job comes, or there would be
    // nothing to give way.
    ASSERT_TRUE(sleeping_for(*clock, {100ms}));
    auto job = prepare(stalled, "BBBBBBBBBBB");
    nlohmann::json learning;
    ASSERT_TRUE(korvanel::testing::eventually([&] {
        const auto events = nlohmann::json::parse(stalled->audio_journal->recent_events().dump());
        for (const auto& entry : events["entries"]) {
            if (entry.value("stage", "") == "local_reference_learning") learning = entry["detail"];
        }
        return !learning.is_null();
    }, std::chrono::seconds(5)));
    // The clock has not moved up to here, so the capture cannot have timed out: the job's arrival
    // cancelled it.
    EXPECT_EQ(learning, (nlohmann::json{{"videoId", "AAAAAAAAAAA"}, {"ok", false}, {"code", "music_cancelled"}}));
    // The job waits on the install in its turn; time runs on until it gives up.
    ASSERT_TRUE(korvanel::testing::eventually([&] {
        // Repeated, because the first step may come before the job has begun its own wait. One
        // step of 400 s within that wait is past the limit.
        clock->advance_for_tests(400s);
        return job.wait_for(20ms) == std::future_status::ready;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(job.get(), "music_engine_install_timeout");

    // Exactly 390 s is no reason to give up; a moment more is.
    auto at_limit = prepare(stalled, "CCCCCCCCCCC");
    ASSERT_TRUE(sleeping_for(*clock, {100ms}));
    clock->advance_for_tests(390s);
    // Sleeping again shows that the preparation woke at 390 s, found the limit not yet passed and
    // took another step of 100 ms. The next move brings it to 390.1 s, and it gives up.
    ASSERT_TRUE(sleeping_for(*clock, {100ms}));
    EXPECT_EQ(at_limit.wait_for(100ms), std::future_status::timeout);
    clock->advance_for_tests(100ms);
    ASSERT_EQ(at_limit.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(at_limit.get(), "music_engine_install_timeout");
    // Giving up ends the preparation's wait and not the install, which is still under way until it
    // is stopped on the next line.
    EXPECT_EQ(stalled->engine->stored_status().state, "installing");
    stalled->engine->stop();

    // An install that ends (here failed, after 3 s): the preparation goes on
    // to the resolver, which refuses the engine that is still not installed.
    auto short_clock = std::make_shared<async::ManualClock>();
    preparations.clocks.push_back(short_clock);
    auto ending = preparing_during("stalled-short.zip", "short", short_clock);
    auto after_install = prepare(ending, "DDDDDDDDDDD");
    ASSERT_TRUE(sleeping_for(*short_clock, {100ms}));
    // A full second of real time changes nothing, as the preparation looks again only when its own
    // clock moves.
    EXPECT_EQ(after_install.wait_for(1s), std::future_status::timeout);
    ASSERT_TRUE(korvanel::testing::eventually([&] {
        // Small steps keep the limit out of reach: each pass takes at least 20 ms of real time, so
        // even the whole 20 s allow at most 1000 passes, or 100 s on the clock. The end can
        // therefore only come from the install ending.
        short_clock->advance_for_tests(100ms);
        return after_install.wait_for(20ms) == std::future_status::ready;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(after_install.get(), "music_engine_not_installed");
    EXPECT_EQ(ending->engine->stored_status().state, "failed");
}

TEST_F(EngineTest, StaleStagingFoldersAreRemovedAndOthersKept) {
    // No pins are needed, since the cleanup works on the engine's folder alone.
    const MusicEngine engine(data(), EnginePins{});
    root.write("data/music-engine/install-0b7c5a0e-5a43-4c4e-9d55-2f7a5b8e9c01/resolver/yt-dlp", "x");
    root.write("data/music-engine/keep/file", "x");
    std::filesystem::create_directories(root.path() / "elsewhere");
    root.write("elsewhere/precious", "x");
    // The name matches a staging folder but the link points outside the engine's folder. The
    // cleanup must remove the link itself and leave its target alone.
    std::filesystem::create_directory_symlink(root.path() / "elsewhere", data() / "music-engine" / "install-link");
    remove_stale_staging(engine);
    EXPECT_FALSE(std::filesystem::exists(data() / "music-engine/install-0b7c5a0e-5a43-4c4e-9d55-2f7a5b8e9c01"));
    // symlink_status looks at the link and does not follow it, so a link left behind would be
    // found whatever became of its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data() / "music-engine/install-link")));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "elsewhere/precious"));
    EXPECT_TRUE(std::filesystem::exists(data() / "music-engine/keep/file"));
}

}  // namespace
}  // namespace korvanel::donation_music::engine
