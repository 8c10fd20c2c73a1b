// The crash marker: what the hook writes, how a marker is read, moved aside
// when malformed, and dismissed; the marker of a stack overflow on the io
// runtime's threads; and the log-text redaction it applies.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>

#include "core/json.h"
#include "core/known_secrets.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "redaction/redaction.h"
#include "system/atomic_write.h"
#include "system/crash_marker.h"

namespace korvanel::system {
namespace {

namespace fs = std::filesystem;

std::source_location here() { return std::source_location::current(); }

TEST(CrashMarker, HookWritesTheRedactedMessageWithItsLocation) {
    testing::TempRoot tmp;
    const fs::path marker = pending_crash_path(tmp.path());
    const std::source_location where = here();
    const std::string message = "state broke at https://api.example.test/x?token=1 for me@example.com";
    write_crash_marker(marker, FatalError{message.c_str(), where});
    const std::string text = tmp.read("pending-crash.json");
    const std::regex shape(
        "\\{\n  \"occurredAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\",\n"
        "  \"version\": \"5\\.1\\.0\",\n  \"message\": \"state broke at \\[url\\] for \\[email\\]\",\n"
        "  \"location\": \"crash_marker_test\\.cpp:" +
        std::to_string(where.line()) + ":" + std::to_string(where.column()) + "\"\n\\}");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;

    // A later crash replaces the marker; a failure without text has the fixed one.
    write_crash_marker(marker, FatalError{nullptr, where});
    auto read = read_pending_crash(tmp.path());
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ((*read)->message, "Korvanel gặp lỗi native không xác định.");
}

TEST(CrashMarker, TheMarkerKeepsNoCredential) {
    testing::TempRoot tmp;
    known_secrets::remember({"vts-portable-token-42"});
    struct Case {
        std::string message, kept;
    };
    const Case cases[] = {
        {"refresh failed: Bearer abc.def.ghi", "refresh failed: [secret]"},
        {"client_secret=hunter2 rejected", "[secret] rejected"},
        {"VTube Studio refused vts-portable-token-42", "VTube Studio refused [redacted]"},
    };
    for (const auto& c : cases) {
        write_crash_marker(pending_crash_path(tmp.path()), FatalError{c.message.c_str(), here()});
        auto read = read_pending_crash(tmp.path());
        ASSERT_TRUE(read.ok() && read->has_value());
        EXPECT_EQ((*read)->message, c.kept);
    }
    known_secrets::forget_all_for_tests();
}

TEST(CrashMarker, ReadingSkipsExtrasAndMovesAMalformedMarkerAside) {
    testing::TempRoot tmp;
    tmp.write("pending-crash.json", R"({"occurredAt":"t","version":"5.1.0","message":"m","extra":1})");
    auto read = read_pending_crash(tmp.path());
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_FALSE((*read)->location.has_value());

    tmp.write("pending-crash.json", R"({"occurredAt":"t","version":"5.1.0","location":null})");
    read = read_pending_crash(tmp.path());
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(fs::exists(pending_crash_path(tmp.path())));
    std::size_t moved = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        moved += std::regex_match(e.path().filename().string(), std::regex("pending-crash\\.invalid-[0-9a-f]{32}\\.json"));
    }
    EXPECT_EQ(moved, 1u);
}

TEST(CrashMarker, DismissingTwiceSucceeds) {
    testing::TempRoot tmp;
    tmp.write("pending-crash.json", "{}");
    EXPECT_TRUE(dismiss_pending_crash(tmp.path()).ok());
    EXPECT_TRUE(dismiss_pending_crash(tmp.path()).ok());
    EXPECT_FALSE(fs::exists(pending_crash_path(tmp.path())));
}

// A stack overflow on any thread of the io runtime, set up as the program
// sets up its own, still leaves a marker naming the signal and the thread:
// the handlers run on the thread's own signal stack, the sanitizer's where it
// gives one, else the program's.
struct OverflowCase {
    const char* name;
    const char* where;  // the helper's argument
    const char* thread;
    const char* asan_options;  // added to the run's own
    friend void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }
};

class CrashMarkerOnARuntimeThread : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(CrashMarkerOnARuntimeThread, AStackOverflowLeavesTheMarker) {
    const OverflowCase& c = GetParam();
    // No core file of the helper in the folder the tests run in.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
    testing::TempRoot tmp;
    fs::create_directories(tmp.path() / "data");
    std::map<std::string, std::string> env;
    if (*c.asan_options != '\0') {
        const char* given = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = (given != nullptr && *given != '\0' ? std::string(given) + ":" : "") + c.asan_options;
    }
    const auto run = testing::run_program(
        {.program = fs::path(KORVANEL_TEST_BUILD_DIR) / "tests" / "system" / "korvanel_crash_on_thread",
         .args = {(tmp.path() / "data").string(), c.where},
         .env = env,
         .root = tmp.path()},
        std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 128 + SIGSEGV) << run.stderr_text;
    ASSERT_TRUE(fs::exists(tmp.path() / "data" / "pending-crash.json")) << run.stderr_text;
    const Json marker = Json::parse(tmp.read("data/pending-crash.json"), nullptr, false);
    EXPECT_EQ(marker.value("message", ""),
              std::string("Korvanel dừng đột ngột vì tín hiệu SIGSEGV trên luồng ") + c.thread + ".");
    EXPECT_TRUE(marker["location"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Threads, CrashMarkerOnARuntimeThread,
                         ::testing::Values(OverflowCase{"IoWorker", "io", "korvanel-io", ""},
                                           OverflowCase{"BlockingPool", "blocking", "korvanel-block", ""},
                                           OverflowCase{"IoWorkerWithoutTheSanitizersStacks", "io", "korvanel-io",
                                                        "use_sigaltstack=0"},
                                           OverflowCase{"BlockingPoolWithoutTheSanitizersStacks", "blocking",
                                                        "korvanel-block", "use_sigaltstack=0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AtomicWrite, ReplacesTheTargetAndRefusesAPathWithoutFolder) {
    testing::TempRoot tmp;
    const fs::path target = tmp.path() / "deep" / "file.json";
    ASSERT_TRUE(write_file_atomically(target, "one").ok());
    ASSERT_TRUE(write_file_atomically(target, "two").ok());
    EXPECT_EQ(tmp.read("deep/file.json"), "two");
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmp.path() / "deep")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(write_file_atomically("file.json", "x").error().message(), "output path has no parent");
}

TEST(LogTextRedaction, RulesApplyInOrder) {
    const std::pair<std::string, std::string> table[] = {
        {"see https://a.example/x?mail=me@example.com now", "see [url] now"},
        {"mail me@example.com.", "mail [email]."},
        {"at C:\\Users\\Trang\\AppData\\x.log and more\nnext", "at [local-path]\nnext"},
        {"at D:\\Games\\x.log", "at D:\\Games\\x.log"},
        {std::string(23, 'a') + " " + std::string(24, 'b'), std::string(23, 'a') + " [secret]"},
        {"tôi là streamer", "tôi là streamer"},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(redaction::redact_log_text(in), out) << in;
    const std::string long_text = std::string(1990, 'x') + " " + std::string(1009, 'y');
    EXPECT_EQ(redaction::redact_log_text(long_text), "[secret] " + std::string(9, 'y'));
}

}  // namespace
}  // namespace korvanel::system
