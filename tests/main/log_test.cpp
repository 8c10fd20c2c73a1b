/*
 * Checks logging from the text of a filter down to the bytes that land in a file, on a console or
 * on standard error. The filter tests parse a string and ask the result about levels and targets;
 * most others install the pipeline on a temporary folder, send a few events and read the output
 * back. The guard from install marks the life of the pipeline, so it sits in an inner block or a
 * helper and is gone before the file is read. KORVANEL_LOG and NO_COLOR belong to the whole
 * process, so they are set before install and unset afterwards.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/time.h"
#include "harness/test_mount.h"

namespace korvanel::log {
namespace {

namespace fs = std::filesystem;

struct FilterCase {
    const char* filter;
    Level level;
    const char* target;
    bool passes;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, DecidesByMostSpecificDirective) {
    const FilterCase& tc = GetParam();
    // The parse is asserted before the answer is compared, because a refused filter leaves nothing
    // to call allows on.
    auto f = parse_filter(tc.filter);
    ASSERT_TRUE(f.has_value()) << tc.filter;
    EXPECT_EQ(f->allows(tc.level, tc.target), tc.passes) << tc.filter << " " << tc.target;
}

// In "korvanel=info,warn" the bare warn covers targets no directive names: hyper is dropped at
// info and passes at warn. A name covers itself and what follows it after "::", so korvanelx falls
// to the bare level too. When two names fit, the longer decides: korvanel::store::sqlite passes at
// debug while korvanel::server stays at info.
INSTANTIATE_TEST_SUITE_P(
    Log, FilterTest,
    ::testing::Values(
        FilterCase{"korvanel=info,warn", Level::info, "korvanel::server", true},
        FilterCase{"korvanel=info,warn", Level::info, "korvanel", true},
        FilterCase{"korvanel=info,warn", Level::debug, "korvanel::server", false},
        FilterCase{"korvanel=info,warn", Level::info, "hyper", false},
        FilterCase{"korvanel=info,warn", Level::warn, "hyper", true},
        FilterCase{"korvanel=info,warn", Level::info, "korvanelx", false},
        FilterCase{"korvanel=info,korvanel::store=debug", Level::debug, "korvanel::store::sqlite", true},
        FilterCase{"korvanel=info,korvanel::store=debug", Level::debug, "korvanel::server", false},
        FilterCase{"korvanel=off", Level::error, "korvanel", false},
        FilterCase{"debug", Level::debug, "anything", true},
        FilterCase{"KORVANEL=WARN", Level::warn, "KORVANEL", true}));

TEST(LogFilter, OneBadDirectiveRefusesTheWholeFilter) {
    // The first entry holds a good directive beside an unknown level, and the good half must not
    // survive alone.
    for (const char* bad : {"korvanel=info,loud", "korvanel=", "=info", "korvanel[span]=info", "", " , "}) {
        EXPECT_FALSE(parse_filter(bad).has_value()) << bad;
    }
}

class LogPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in
        // place.
        char tmpl[] = "/tmp/korvanel-log-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::unsetenv("KORVANEL_LOG");
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The first ten characters of the time are its date, as 2026-01-15 from
    // 2026-01-15T10:20:30.000Z. It is the UTC day, which can differ from the local one.
    fs::path today_file() const {
        return root_ / "logs" / ("korvanel-native.log." + time::format_rfc3339_millis(time::now_utc()).substr(0, 10));
    }
    // A missing file reads as an empty string, so it shows up as a failed search for expected
    // text.
    std::string read_today() const {
        std::ifstream in(today_file());
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path root_;
};

TEST_F(LogPipelineTest, FileLinesHaveTheFixedFormat) {
    {
        auto guard = install({.log_root = root_ / "logs", .filter = "", .console = false});
        ASSERT_TRUE(guard.ok()) << guard.error().full_text();
        info("korvanel", "Korvanel stopped cleanly");
        warn("korvanel::server", "listener failed", {{"error_code", "bind_failed"}, num("retry_attempt", 3)});
        info("somelib", "filtered out");
        // The line break and the quote have to be escaped, or one event would spread over two
        // lines or end its field early.
        error("korvanel", "two\nlines", {{"path", "a\"b"}});
    }
    std::string text = read_today();
    std::istringstream lines(text);
    std::string l1, l2, l3, extra;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    // A fourth line would mean that the somelib event passed or that the break inside the message
    // was written raw.
    EXPECT_FALSE(std::getline(lines, extra)) << text;
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
    // Levels are padded on the left to five characters: two spaces stand before INFO and WARN, one
    // before ERROR.
    EXPECT_TRUE(std::regex_match(l1, std::regex(stamp + "  INFO korvanel: Korvanel stopped cleanly"))) << l1;
    EXPECT_TRUE(std::regex_match(
        l2, std::regex(stamp + R"(  WARN korvanel::server: listener failed error_code="bind_failed" retry_attempt=3)")))
        << l2;
    // Inside the raw string a doubled backslash matches a single one, so the file holds two\nlines
    // and "a\"b" with the backslashes visible.
    EXPECT_TRUE(std::regex_match(l3, std::regex(stamp + R"( ERROR korvanel: two\\nlines path="a\\"b")"))) << l3;
}

TEST_F(LogPipelineTest, RestartOnTheSameDayAppendsAndSecondInstallIsRefused) {
    {
        auto guard = install({.log_root = root_ / "logs", .filter = "", .console = false});
        ASSERT_TRUE(guard.ok());
        // Refused while the first guard lives, even for another folder. The next block can install
        // again only because that guard has ended by then.
        EXPECT_FALSE(install({.log_root = root_ / "other", .filter = "", .console = false}).ok());
        info("korvanel", "first run");
    }
    {
        auto guard = install({.log_root = root_ / "logs", .filter = "", .console = false});
        ASSERT_TRUE(guard.ok());
        info("korvanel", "second run");
    }
    std::string text = read_today();
    EXPECT_NE(text.find("first run"), std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);
}

TEST_F(LogPipelineTest, EnvironmentFilterReplacesTheDefaultOnlyWhenItParses) {
    ::setenv("KORVANEL_LOG", "korvanel=debug", 1);
    {
        auto guard = install({.log_root = root_ / "logs", .filter = "", .console = false});
        ASSERT_TRUE(guard.ok());
        // The variable names korvanel alone and has no bare level, so a warning from somelib has
        // nothing to let it through.
        debug("korvanel", "debug passes");
        warn("somelib", "library warn dropped");
    }
    ::setenv("KORVANEL_LOG", "korvanel=debug,nonsense", 1);
    {
        auto guard = install({.log_root = root_ / "logs", .filter = "", .console = false});
        ASSERT_TRUE(guard.ok());
        // One unknown level discards the whole variable, the good korvanel=debug included, and the
        // default returns: debug is dropped and library warnings pass.
        debug("korvanel", "debug dropped");
        warn("somelib", "library warn passes");
    }
    ::unsetenv("KORVANEL_LOG");
    std::string text = read_today();
    EXPECT_NE(text.find("debug passes"), std::string::npos);
    EXPECT_EQ(text.find("library warn dropped"), std::string::npos);
    EXPECT_EQ(text.find("debug dropped"), std::string::npos);
    EXPECT_NE(text.find("library warn passes"), std::string::npos);
}

// What one console line looks like with standard output on a terminal (a
// pseudo-terminal) or in a file (gtest's capture), with or without NO_COLOR.
std::string console_line(const fs::path& logs, bool terminal, bool no_color) {
    if (no_color) ::setenv("NO_COLOR", "1", 1);
    else ::unsetenv("NO_COLOR");
    std::string out;
    // Called once standard output has been redirected, so install meets the terminal or the file
    // and not the test's own output.
    auto emit = [&] {
        auto guard = install({.log_root = logs, .filter = "", .console = true});
        EXPECT_TRUE(guard.ok());
        info("korvanel::server", "console line");
    };
    if (!terminal) {
        ::testing::internal::CaptureStdout();
        emit();
        out = ::testing::internal::GetCapturedStdout();
    } else {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        if (master < 0) return out;
        ::grantpt(master);
        ::unlockpt(master);
        const int pty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        // Text still buffered would otherwise come out on the pseudo-terminal after the switch.
        // The second flush keeps the console line from slipping back to the real output.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(pty, STDOUT_FILENO);
        emit();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(pty);
        pollfd ready{master, POLLIN, 0};
        // The line may arrive in pieces, so reading goes on until the text is complete, two
        // seconds pass in silence or the read fails.
        while (out.find("console line") == std::string::npos && ::poll(&ready, 1, 2000) > 0) {
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(master);
    }
    ::unsetenv("NO_COLOR");
    return out;
}

TEST_F(LogPipelineTest, ConsoleLineLeavesOutTheTargetAndIsColouredOnlyOnATerminal) {
    struct Case {
        bool terminal, no_color, coloured;
    };
    const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
    for (const auto& c : cases) {
        const std::string line = console_line(root_ / "logs", c.terminal, c.no_color);
        SCOPED_TRACE(::testing::Message() << "terminal " << c.terminal << ", NO_COLOR " << c.no_color);
        // Checked first, since empty output would pass the searches for absent text below.
        EXPECT_NE(line.find("console line"), std::string::npos) << line;
        EXPECT_EQ(line.find("korvanel::server"), std::string::npos);
        EXPECT_EQ(line.find('\x1b') != std::string::npos, c.coloured) << line;
        if (!c.coloured) {
            EXPECT_NE(line.find("  INFO console line"), std::string::npos) << line;
        }
    }
    // The same file took all four events, the one coloured on the terminal included.
    EXPECT_EQ(read_today().find('\x1b'), std::string::npos);
}

TEST_F(LogPipelineTest, UnusableLogRootFailsWithTheAppenderMessage) {
    // A plain file in the folder's place fails for every user, whereas permission bits would not
    // stop root.
    std::ofstream(root_ / "not-a-folder") << "x";
    auto guard = install({.log_root = root_ / "not-a-folder", .filter = "", .console = false});
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error().message(), "initializing rolling file appender failed");
    EXPECT_NE(guard.error().cause(), nullptr);
}

// On a disk with no room left, a line may reach the file only in part; the
// next line once there is room again must not continue it.
TEST(LogOnAFullDisk, ALineCutShortIsNeverContinuedByTheNext) {
    std::string why;
    auto disk = testing::TestMount::tmpfs(256 * 1024, why);
    if (!disk) GTEST_SKIP() << why;
    const fs::path logs = disk->path() / "logs";
    auto run = [&](const std::vector<std::string>& messages) {
        auto guard = install({.log_root = logs, .filter = "", .console = false});
        ASSERT_TRUE(guard.ok()) << guard.error().full_text();
        for (const auto& m : messages) info("korvanel", m);
    };
    run({"before the disk filled"});
    {
        // Every block taken, the log file's last one only partly used.
        const int fd = ::open((disk->path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Large blocks fill quickly until a write falls short, then single bytes take what is
        // left.
        for (std::size_t size : {std::size_t(4096), std::size_t(1)}) {
            const std::string block(size, 'f');
            while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(size)) {
            }
        }
        ::close(fd);
    }
    // About 1.5 KB each: the third crosses into a block the disk no longer has.
    const std::string long_text(1500, 'x');
    // With blocks of 4096 bytes: the first line takes 67 and each long one 1547, so two end at
    // 3161 and the third would need 4708.
    run({"a " + long_text, "b " + long_text, "c " + long_text, "d " + long_text});
    fs::remove(disk->path() / "filler");
    run({"after the disk had room again"});

    std::string text;
    for (const auto& entry : fs::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    // Whole lines only: the two that fitted, the two cut short taken out.
    std::istringstream lines(text);
    std::vector<std::string> messages;
    // The message may hold no colon, so a line glued to the remains of another fails to match on
    // the second stamp.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO korvanel: ([^:]*))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 60) << "..." << line.substr(line.size() - 60);
        messages.push_back(m[1].str().substr(0, 6));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"before", "a xxxx", "b xxxx", "after "}));
}

TEST(LogBeforeInstall, EventsGoToStandardError) {
    ::testing::internal::CaptureStderr();
    warn("korvanel", "early warning", {{"k", "v"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" WARN korvanel: early warning k=\"v\"\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace korvanel::log
