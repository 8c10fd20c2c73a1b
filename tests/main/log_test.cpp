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
    auto f = parse_filter(tc.filter);
    ASSERT_TRUE(f.has_value()) << tc.filter;
    EXPECT_EQ(f->allows(tc.level, tc.target), tc.passes) << tc.filter << " " << tc.target;
}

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
    for (const char* bad : {"korvanel=info,loud", "korvanel=", "=info", "korvanel[span]=info", "", " , "}) {
        EXPECT_FALSE(parse_filter(bad).has_value()) << bad;
    }
}

class LogPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvanel-log-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::unsetenv("KORVANEL_LOG");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path today_file() const {
        return root_ / "logs" / ("korvanel-native.log." + time::format_rfc3339_millis(time::now_utc()).substr(0, 10));
    }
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
        error("korvanel", "two\nlines", {{"path", "a\"b"}});
    }
    std::string text = read_today();
    std::istringstream lines(text);
    std::string l1, l2, l3, extra;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    EXPECT_FALSE(std::getline(lines, extra)) << text;
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
    EXPECT_TRUE(std::regex_match(l1, std::regex(stamp + "  INFO korvanel: Korvanel stopped cleanly"))) << l1;
    EXPECT_TRUE(std::regex_match(
        l2, std::regex(stamp + R"(  WARN korvanel::server: listener failed error_code="bind_failed" retry_attempt=3)")))
        << l2;
    EXPECT_TRUE(std::regex_match(l3, std::regex(stamp + R"( ERROR korvanel: two\\nlines path="a\\"b")"))) << l3;
}

TEST_F(LogPipelineTest, RestartOnTheSameDayAppendsAndSecondInstallIsRefused) {
    {
        auto guard = install({.log_root = root_ / "logs", .filter = "", .console = false});
        ASSERT_TRUE(guard.ok());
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
        debug("korvanel", "debug passes");
        warn("somelib", "library warn dropped");
    }
    ::setenv("KORVANEL_LOG", "korvanel=debug,nonsense", 1);
    {
        auto guard = install({.log_root = root_ / "logs", .filter = "", .console = false});
        ASSERT_TRUE(guard.ok());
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

TEST_F(LogPipelineTest, ConsoleLineLeavesOutTheTargetAndColourFollowsNoColor) {
    ::setenv("NO_COLOR", "1", 1);
    ::testing::internal::CaptureStdout();
    {
        auto guard = install({.log_root = root_ / "logs", .filter = "", .console = true});
        ASSERT_TRUE(guard.ok());
        info("korvanel::server", "plain console");
    }
    std::string plain = ::testing::internal::GetCapturedStdout();
    ::unsetenv("NO_COLOR");
    ::testing::internal::CaptureStdout();
    {
        auto guard = install({.log_root = root_ / "logs", .filter = "", .console = true});
        ASSERT_TRUE(guard.ok());
        info("korvanel::server", "coloured console");
    }
    std::string coloured = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(plain.find("  INFO plain console\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("korvanel::server"), std::string::npos);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_EQ(read_today().find('\x1b'), std::string::npos);
}

TEST_F(LogPipelineTest, UnusableLogRootFailsWithTheAppenderMessage) {
    std::ofstream(root_ / "not-a-folder") << "x";
    auto guard = install({.log_root = root_ / "not-a-folder", .filter = "", .console = false});
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error().message(), "initializing rolling file appender failed");
    EXPECT_NE(guard.error().cause(), nullptr);
}

TEST(LogBeforeInstall, EventsGoToStandardError) {
    ::testing::internal::CaptureStderr();
    warn("korvanel", "early warning", {{"k", "v"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" WARN korvanel: early warning k=\"v\"\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace korvanel::log
