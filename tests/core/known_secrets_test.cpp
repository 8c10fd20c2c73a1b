// The credentials the program holds, replaced wherever they stand: in a log
// line (file and console), a connector status and free text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/known_secrets.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/time.h"

namespace korvanel::known_secrets {
namespace {

class KnownSecrets : public ::testing::Test {
protected:
    void SetUp() override { forget_all_for_tests(); }
    void TearDown() override { forget_all_for_tests(); }
};

TEST_F(KnownSecrets, EveryOccurrenceIsReplacedWhateverSurroundsIt) {
    remember({"  widgetTok3n99  ", "short7", "widgetTok3n99XL-longer", ""});
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"bad token widgetTok3n99", "bad token [redacted]"},
        {"{\"t\":\"widgetTok3n99\"}x=widgetTok3n99", "{\"t\":\"[redacted]\"}x=[redacted]"},
        // The longer value is replaced whole, not broken by the shorter one inside it.
        {"widgetTok3n99XL-longer.", "[redacted]."},
        // Values shorter than the minimum are no credentials and stay.
        {"short7 stays", "short7 stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;
    EXPECT_EQ(scrub("..widgetTok3n99.."), "..[redacted]..");
    EXPECT_EQ(scrub("widgetTok3n9"), "widgetTok3n9");
}

TEST_F(KnownSecrets, ASlotKeepsOnlyItsLatestValues) {
    remember_in_slot("access", {"ya29.first-access"});
    remember_in_slot("access", {"ya29.second-access"});
    EXPECT_EQ(scrub("ya29.first-access ya29.second-access"), "ya29.first-access [redacted]");
    remember({"ya29.first-access"});  // a lasting value is kept apart from the slot
    remember_in_slot("access", {});
    EXPECT_EQ(scrub("ya29.first-access ya29.second-access"), "[redacted] ya29.second-access");
}

TEST_F(KnownSecrets, StatusesAndLogLinesCarryNoKnownValue) {
    remember({"Zq81streamerKey"});
    EXPECT_EQ(redact("login failed for Zq81streamerKey"), "login failed for [redacted]");

    char folder[] = "/tmp/korvanel-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path logs = std::filesystem::path(folder) / "logs";
    ::testing::internal::CaptureStdout();
    {
        auto guard = log::install({.log_root = logs, .filter = "", .console = true});
        ASSERT_TRUE(guard.ok());
        log::warn("korvanel::connectors", "widget Zq81streamerKey refused", {{"error", "key=Zq81streamerKey"}});
    }
    const std::string console = ::testing::internal::GetCapturedStdout();
    std::ifstream in(logs / ("korvanel-native.log." + time::format_rfc3339_millis(time::now_utc()).substr(0, 10)));
    std::stringstream file;
    file << in.rdbuf();
    std::filesystem::remove_all(folder);
    for (const std::string& text : {console, file.str()}) {
        EXPECT_NE(text.find("widget [redacted] refused error=\"key=[redacted]\""), std::string::npos) << text;
        EXPECT_EQ(text.find("Zq81streamerKey"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace korvanel::known_secrets
