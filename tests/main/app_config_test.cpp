/*
 * Runs load_app_config and parse_dotenv against a throwaway root folder and checks the resulting
 * settings, paths, files or error messages. The fixture clears the variables the loader reads,
 * makes the folder and points KORVANEL_ROOT at it; a test then writes its files and sets its
 * variables before it loads. Two tables drive the parameterized tests, one for single settings and
 * one for dotenv text. The environment and the current folder belong to the whole process, so
 * these tests must not run at the same time in threads of one process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_config.h"
#include "platform/atomic_file.h"

namespace korvanel::main {
namespace {

namespace fs = std::filesystem;

// What the program's entry passes for the first-run .env.
Result<bool> create_private_file(const fs::path& target, std::string_view content) {
    // The first-run test reads this mode back from the .env it finds, so the two must stay in
    // step.
    return platform::write_new_file_atomically(target, content, {.mode = 0600});
}

// Every variable the loader reads; each test starts with none of them set.
constexpr const char* kVariables[] = {
    "KORVANEL_ROOT", "KORVANEL_DATA_ROOT", "KORVANEL_LOG_ROOT", "KORVANEL_FONT_ROOT", "KORVANEL_ALERT_MEDIA_ROOT",
    "SQLITE_PATH", "PORT", "HOST", "SESSION_NAME", "FX_CACHE_HOURS", "FX_RATES_JSON", "ADMIN_TOKEN",
    "TOKEN_ENCRYPTION_KEY_FILE", "YOUTUBE_PROVIDER", "YOUTUBE_STREAM_URL", "YOUTUBE_OAUTH_CLIENT_ID",
    "YOUTUBE_OAUTH_BROKER_URL", "STREAMELEMENTS_WIDGET_URL", "STREAMLABS_ALERT_BOX_URL", "ONECOMME_LOCAL_URL",
    "ONECOMME_LOG_DIRECTORY", "GANK_OVERLAY_URL", "GANK_WEBHOOK_SECRET", "ZYPAGE_ALL_URL", "ZYPAGE_DONATION_URL",
    "ZYPAGE_OVERLAY_URL", "ZYPAGE_CURRENCY", "KORVANEL_UPDATE_MANIFEST_URL", "KORVANEL_SUPPORT_DSN", "FLATPAK_ID",
    "XDG_DATA_HOME",
};

// Gives each test its own root and a known environment.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing comes first, because a value from the developer's shell would change the
        // defaults under test, and because this list includes KORVANEL_ROOT, which is set at the
        // end of SetUp.
        for (const char* v : kVariables) ::unsetenv(v);
        char tmpl[] = "/tmp/korvanel-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("KORVANEL_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        // Variables set by a test would otherwise leak into later suites in the same process.
        for (const char* v : kVariables) ::unsetenv(v);
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    // Makes missing parent folders and replaces an existing file. The temporary stream closes at
    // the end of its statement, so a load that follows sees the full text.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that is missing reads as an empty string, so comparing with non-empty text also
    // proves the file exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Keeps the permission bits and drops the file type. If stat fails the zeroed struct gives 0,
    // which matches none of the expected modes.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    fs::path root_;
};

TEST_F(ConfigTest, DefaultsApplyAndFoldersAreCreated) {
    auto c = load_app_config({}, create_private_file);
    ASSERT_TRUE(c.ok()) << c.error().full_text();
    EXPECT_EQ(c->root, root_);
    EXPECT_EQ(c->writable_root, root_);
    EXPECT_FALSE(c->packaged);
    EXPECT_EQ(c->port, 3000);
    EXPECT_EQ(c->host, "127.0.0.1");
    EXPECT_EQ(c->session_name, "Main Korvanel");
    EXPECT_EQ(c->fx_cache_hours, 6);
    EXPECT_EQ(c->youtube_provider, "youtube_web");
    EXPECT_EQ(c->zypage_currency, "VND");
    EXPECT_EQ(c->onecomme_local_url, "http://localhost:11180");
    EXPECT_TRUE(c->fx_rates.empty());
    EXPECT_FALSE(c->admin_token.has_value());
    EXPECT_FALSE(c->gank_webhook_secret.has_value());
    EXPECT_EQ(c->sqlite_path, root_ / "data/korvanel.sqlite");
    EXPECT_EQ(c->token_encryption_key_file, root_ / "data/settings.key");
    EXPECT_EQ(c->instance_path, root_ / "data" / "instance.json");
    EXPECT_EQ(c->lock_path, root_ / "data" / "korvanel.lock");
    EXPECT_EQ(c->tts_engine_dir, root_ / "data" / "tts-engine" / "vieneu-v3-turbo");
    // Nothing in the test makes these folders, so finding them shows that the load did.
    for (const fs::path& dir : {c->data_root, c->log_root, c->font_root, c->alert_media_root, c->sticker_media_dir,
                                c->sound_media_dir, c->tts_cache_dir, c->tts_engine_dir, c->voices_dir}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    EXPECT_EQ(mode_of(c->data_root), 0700u);
    // There is no example in the root and the embedded text is empty, so a first run has nothing
    // to copy.
    EXPECT_FALSE(fs::exists(root_ / ".env"));
}

// PORT is 3001 in the file and 4000 in the environment, and 4000 wins. SESSION_NAME is set in the
// file alone, so it comes from there, without its quotes.
TEST_F(ConfigTest, FirstRunCopiesExampleOnceAndEnvironmentWins) {
    const std::string example = "# comment\nPORT=3001\nSESSION_NAME=\"Marathon 2\"\n";
    write(root_ / ".env.example", example);
    ::setenv("PORT", "4000", 1);
    auto c = load_app_config({}, create_private_file);
    ASSERT_TRUE(c.ok()) << c.error().full_text();
    EXPECT_EQ(read(root_ / ".env"), example);
    EXPECT_EQ(mode_of(root_ / ".env"), 0600u);
    EXPECT_EQ(c->port, 4000);
    EXPECT_EQ(c->session_name, "Marathon 2");

    // The example is still in the root, so the second load would undo this edit if it copied
    // again. SESSION_NAME is then unset because an environment value would hide the edited one.
    write(root_ / ".env", "SESSION_NAME=Edited\n");
    ::unsetenv("SESSION_NAME");
    auto again = load_app_config({}, create_private_file);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(read(root_ / ".env"), "SESSION_NAME=Edited\n");
    EXPECT_EQ(again->session_name, "Edited");
}

// The root has no .env.example, so the text passed in becomes the .env unchanged. The currency is
// put in upper case in the loaded settings, not in the file.
TEST_F(ConfigTest, EmbeddedExampleServesARootWithoutOne) {
    auto c = load_app_config("ZYPAGE_CURRENCY=usd\n", create_private_file);
    ASSERT_TRUE(c.ok()) << c.error().full_text();
    EXPECT_EQ(read(root_ / ".env"), "ZYPAGE_CURRENCY=usd\n");
    EXPECT_EQ(c->zypage_currency, "USD");
}

// One bad line refuses the whole load, even though the PORT line before it is valid. The outer
// message names the file and the cause carries the detail.
TEST_F(ConfigTest, MalformedEnvFileIsRefusedWithItsPath) {
    write(root_ / ".env", "PORT=3001\nthis line has no equals sign\n");
    auto c = load_app_config({}, create_private_file);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "cannot read " + (root_ / ".env").string());
    ASSERT_NE(c.error().cause(), nullptr);
}

// An absolute data root is taken as it is, while the relative "mylogs" is resolved against the
// root. The database and key defaults do not follow the data root, so moving it leaves an existing
// database where it was.
TEST_F(ConfigTest, MovedDataRootLeavesDatabaseAndKeyUnderRoot) {
    fs::path elsewhere = root_ / "elsewhere";
    ::setenv("KORVANEL_DATA_ROOT", elsewhere.c_str(), 1);
    ::setenv("KORVANEL_LOG_ROOT", "mylogs", 1);
    auto c = load_app_config({}, create_private_file);
    ASSERT_TRUE(c.ok()) << c.error().full_text();
    EXPECT_EQ(c->data_root, elsewhere);
    EXPECT_EQ(c->instance_path, elsewhere / "instance.json");
    EXPECT_EQ(c->lock_path, elsewhere / "korvanel.lock");
    EXPECT_EQ(c->tts_cache_dir, elsewhere / "tts-cache");
    EXPECT_EQ(c->sqlite_path, root_ / "data/korvanel.sqlite");
    EXPECT_EQ(c->token_encryption_key_file, root_ / "data/settings.key");
    EXPECT_EQ(c->log_root, root_ / "mylogs");
}

// A packaged run ignores the path variables set here and keeps its data under XDG_DATA_HOME plus
// the Flatpak id.
TEST_F(ConfigTest, FlatpakRunKeepsEveryWritablePathUnderItsDataFolder) {
    fs::path data_home = root_ / "xdg";
    ::setenv("FLATPAK_ID", "app.korvanel.Korvanel", 1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("KORVANEL_DATA_ROOT", (root_ / "ignored").c_str(), 1);
    ::setenv("SQLITE_PATH", (root_ / "ignored.sqlite").c_str(), 1);
    ::setenv("TOKEN_ENCRYPTION_KEY_FILE", (root_ / "ignored.key").c_str(), 1);
    fs::path local_state = data_home / "app.korvanel.Korvanel";
    write(local_state / ".env", "SESSION_NAME=Packaged\n");
    // Port values 1 and 2 mark the two example sources. The .env in the data folder already
    // exists, so neither is copied and the port stays at its default of 3000.
    write(root_ / ".env.example", "PORT=1\n");
    auto c = load_app_config("PORT=2\n", create_private_file);
    ASSERT_TRUE(c.ok()) << c.error().full_text();
    EXPECT_TRUE(c->packaged);
    EXPECT_EQ(c->package_family, "app.korvanel.Korvanel");
    EXPECT_EQ(c->writable_root, local_state);
    EXPECT_NE(c->root, root_);
    EXPECT_EQ(c->session_name, "Packaged");
    EXPECT_EQ(c->port, 3000);
    EXPECT_EQ(c->data_root, local_state / "data");
    EXPECT_EQ(c->sqlite_path, local_state / "data/korvanel.sqlite");
    EXPECT_EQ(c->token_encryption_key_file, local_state / "data/settings.key");
    EXPECT_FALSE(fs::exists(root_ / "ignored"));
    EXPECT_FALSE(fs::exists(root_ / ".env"));
}

// The id becomes a folder name below the data home, and "../escape" would lead out of it.
TEST_F(ConfigTest, FlatpakIdWithUnsafeCharactersIsRefused) {
    ::setenv("FLATPAK_ID", "../escape", 1);
    auto c = load_app_config({}, create_private_file);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "Invalid Windows package family");
}

TEST_F(ConfigTest, DevelopmentCheckoutIsTheRootWhenNoRootIsSet) {
    ::unsetenv("KORVANEL_ROOT");
    // An empty CMakeLists.txt and an apps/web folder are enough for the current folder to be taken
    // as a checkout.
    write(root_ / "CMakeLists.txt", "");
    fs::create_directories(root_ / "apps" / "web");
    fs::path before = fs::current_path();
    fs::current_path(root_);
    auto c = load_app_config({}, create_private_file);
    // Restored before the first assertion, since a failing ASSERT returns at once and would leave
    // later tests inside a folder that TearDown deletes.
    fs::current_path(before);
    ASSERT_TRUE(c.ok()) << c.error().full_text();
    EXPECT_EQ(c->root, root_);
}

// One variable at a time: the value it takes, or the message it is refused with.
struct VariableCase {
    // Used as the generated test's name, so it must be unique in its suite and hold letters and
    // digits, without blanks or dashes.
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* error;  // nullptr: accepted
    // May be empty, in which case an accepted value gets no further check.
    std::function<void(const AppConfig&)> check;
};

// Deriving from ConfigTest runs its SetUp before each case, so variables from one case do not
// reach the next.
class VariableTest : public ConfigTest, public ::testing::WithParamInterface<VariableCase> {};

TEST_P(VariableTest, ValueOrMessage) {
    const VariableCase& tc = GetParam();
    for (auto [k, v] : tc.env) ::setenv(k, v, 1);
    auto c = load_app_config({}, create_private_file);
    if (tc.error != nullptr) {
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().message(), tc.error);
        // A refused load has no config, so the checks below must not be reached.
        return;
    }
    ASSERT_TRUE(c.ok()) << c.error().full_text();
    if (tc.check) tc.check(*c);
}

const char* kPortError = "PORT must be between 1 and 65535";
// Text that does not parse as a 64-bit integer gets this message, while a parsed value of zero or
// less gets the next one. So "1.5" is refused here and "-2" there.
const char* kHoursInteger = "FX_CACHE_HOURS must be a positive integer";
const char* kHoursPositive = "FX_CACHE_HOURS must be positive";
const char* kTokenShort = "ADMIN_TOKEN must contain at least 16 characters";
// Expected when the text does not parse, as with "{"; valid JSON of another kind, such as "[1]",
// gets the next message.
const char* kFxNotJson = R"(FX_RATES_JSON must be a JSON object such as {"USD":"26000"})";
const char* kFxNotObject = "FX_RATES_JSON must be a JSON object";

// The checks run long after these helpers return, so the lambdas capture the expected value by
// copy.
auto port_is(std::uint16_t p) {
    return [p](const AppConfig& c) { EXPECT_EQ(c.port, p); };
}
auto hours_is(std::int64_t h) {
    return [h](const AppConfig& c) { EXPECT_EQ(c.fx_cache_hours, h); };
}
// Compares the whole map, so an unexpected extra currency fails as well as a missing one.
auto rates_are(std::map<std::string, std::string> want) {
    return [want](const AppConfig& c) { EXPECT_EQ(c.fx_rates, want); };
}

// Limits are tested on both sides: port 65535 passes and 65536 fails, a token of 15 characters
// fails and one of 16 passes. 9223372036854775808 is one more than a signed 64-bit integer holds.
// In RatesMixed the codes are put in upper case, the number 25000 becomes text and the null entry
// is dropped. RatesKeepDigits has more digits than a double can keep. In RatesLaterKeyWins both
// keys become USD and "2" is kept, from "usd", which sorts after "USD" in byte order. The blank
// host includes a UTF-8 no-break space.
INSTANTIATE_TEST_SUITE_P(
    Config, VariableTest,
    ::testing::Values(
        VariableCase{"PortPlus", {{"PORT", "+8080"}}, nullptr, port_is(8080)},
        VariableCase{"PortBlanks", {{"PORT", "  3000 \t"}}, nullptr, port_is(3000)},
        VariableCase{"PortEmpty", {{"PORT", ""}}, nullptr, port_is(3000)},
        VariableCase{"PortMax", {{"PORT", "65535"}}, nullptr, port_is(65535)},
        VariableCase{"PortZero", {{"PORT", "0"}}, kPortError, {}},
        VariableCase{"PortNegative", {{"PORT", "-1"}}, kPortError, {}},
        VariableCase{"PortTooLarge", {{"PORT", "65536"}}, kPortError, {}},
        VariableCase{"PortJunk", {{"PORT", "80a"}}, kPortError, {}},
        VariableCase{"PortDoubleSign", {{"PORT", "++80"}}, kPortError, {}},
        VariableCase{"HoursZero", {{"FX_CACHE_HOURS", "0"}}, kHoursPositive, {}},
        VariableCase{"HoursNegative", {{"FX_CACHE_HOURS", "-2"}}, kHoursPositive, {}},
        VariableCase{"HoursFraction", {{"FX_CACHE_HOURS", "1.5"}}, kHoursInteger, {}},
        VariableCase{"HoursWord", {{"FX_CACHE_HOURS", "x"}}, kHoursInteger, {}},
        VariableCase{"HoursOverflow", {{"FX_CACHE_HOURS", "9223372036854775808"}}, kHoursInteger, {}},
        VariableCase{"HoursPlus", {{"FX_CACHE_HOURS", "+3"}}, nullptr, hours_is(3)},
        VariableCase{"TokenShort", {{"ADMIN_TOKEN", "123456789012345"}}, kTokenShort, {}},
        VariableCase{"TokenLongEnough", {{"ADMIN_TOKEN", "1234567890123456"}}, nullptr,
                     [](const AppConfig& c) { EXPECT_EQ(c.admin_token, "1234567890123456"); }},
        VariableCase{"TokenBlank", {{"ADMIN_TOKEN", "   "}}, nullptr,
                     [](const AppConfig& c) { EXPECT_FALSE(c.admin_token.has_value()); }},
        VariableCase{"RatesMixed", {{"FX_RATES_JSON", R"({"usd":25000,"eur":"27000.5","jpy":null})"}}, nullptr,
                     rates_are({{"EUR", "27000.5"}, {"USD", "25000"}})},
        VariableCase{"RatesKeepDigits", {{"FX_RATES_JSON", R"({"USD":26000.123456789012345})"}}, nullptr,
                     rates_are({{"USD", "26000.123456789012345"}})},
        VariableCase{"RatesLaterKeyWins", {{"FX_RATES_JSON", R"({"usd":"2","USD":"1"})"}}, nullptr,
                     rates_are({{"USD", "2"}})},
        VariableCase{"RatesArray", {{"FX_RATES_JSON", "[1]"}}, kFxNotObject, {}},
        VariableCase{"RatesNotJson", {{"FX_RATES_JSON", "{"}}, kFxNotJson, {}},
        VariableCase{"ZypageFallsBackInOrder",
                     {{"ZYPAGE_DONATION_URL", "https://d.example"}, {"ZYPAGE_OVERLAY_URL", "https://o.example"}},
                     nullptr, [](const AppConfig& c) { EXPECT_EQ(c.zypage_url, "https://d.example"); }},
        VariableCase{"HostBlankTakesDefault", {{"HOST", " \xC2\xA0 "}}, nullptr,
                     [](const AppConfig& c) { EXPECT_EQ(c.host, "127.0.0.1"); }},
        VariableCase{"WebhookSecretTrimmed", {{"GANK_WEBHOOK_SECRET", " s3cret "}}, nullptr,
                     [](const AppConfig& c) { EXPECT_EQ(c.gank_webhook_secret, "s3cret"); }}),
    [](const ::testing::TestParamInfo<VariableCase>& info) { return std::string(info.param.name); });

struct DotenvCase {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> entries;  // empty with ok=false: refused
    bool ok;
};

class DotenvTest : public ::testing::TestWithParam<DotenvCase> {};

TEST_P(DotenvTest, Parses) {
    const DotenvCase& tc = GetParam();
    auto parsed = parse_dotenv(tc.text);
    // Must be fatal, because the loop below reads the parsed entries and a refused text has none.
    ASSERT_EQ(parsed.ok(), tc.ok);
    if (!tc.ok) return;
    std::vector<std::pair<std::string, std::string>> got;
    // Copied to a vector of pairs, not a map, so that order and repeated keys are compared too.
    for (const auto& e : *parsed) got.emplace_back(e.key, e.value);
    EXPECT_EQ(got, tc.entries);
}

// Inside double quotes "#" is plain text and backslash-n becomes a line break; single quotes keep
// the backslash. Without quotes, " #" starts a comment and outer blanks are dropped, so "B = two
// words " gives "two words". A double-quoted value may run over several lines, but it must be
// closed and nothing but blanks or a comment should be relied on after it.
INSTANTIATE_TEST_SUITE_P(
    Config, DotenvTest,
    ::testing::Values(
        DotenvCase{"Plain", "A=1\n\n# note\nB = two words \n", {{"A", "1"}, {"B", "two words"}}, true},
        DotenvCase{"Export", "export A=1\r\n", {{"A", "1"}}, true},
        DotenvCase{"Quoted", "A=\"x # y\\n\"\nB='lit\\n'\n", {{"A", "x # y\n"}, {"B", "lit\\n"}}, true},
        DotenvCase{"InlineComment", "A=1 # one\n", {{"A", "1"}}, true},
        DotenvCase{"Multiline", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}, true},
        DotenvCase{"EmptyValue", "A=\n", {{"A", ""}}, true},
        DotenvCase{"RepeatedKeyKeptInOrder", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}, true},
        DotenvCase{"NoEquals", "A\n", {}, false},
        DotenvCase{"BadKey", "1A=2\n", {}, false},
        DotenvCase{"Unterminated", "A=\"open\n", {}, false},
        DotenvCase{"TextAfterQuote", "A=\"x\" y\n", {}, false}),
    [](const ::testing::TestParamInfo<DotenvCase>& info) { return std::string(info.param.name); });

// The parser returns both entries in order, as RepeatedKeyKeptInOrder shows, so it is the loading
// step that settles on the first.
TEST_F(ConfigTest, RepeatedKeyInEnvFileKeepsItsFirstValue) {
    write(root_ / ".env", "SESSION_NAME=First\nSESSION_NAME=Second\n");
    auto c = load_app_config({}, create_private_file);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->session_name, "First");
}

}  // namespace
}  // namespace korvanel::main
