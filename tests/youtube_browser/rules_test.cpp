// The owned browser's pure rules: what addresses events may carry, which
// events pass and what of them, the command list, page scripts, launch
// arguments, the failure classifier and the session record's form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/async/io_runtime.h"
#include "core/crypto.h"
#include "core/ids.h"
#include "harness/private_folder.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"
#include "platform/os_error.h"
#include "youtube_browser/youtube_browser.h"
#include "youtube_web_session/operations.h"
#include "youtube_web_session/youtube_web_session.h"

namespace korvanel::youtube_browser {
namespace {

using protocol::EventFilter;
using protocol::reduce_event_url;

// Reduction has three outcomes here: a fixed page address without query or fragment, the live chat
// page with its v parameter alone, or about:blank for whatever else comes in. The caller gets a
// usable string in each case, so a refused address needs no error path.
TEST(EventUrls, OnlyTheAllowedFormsSurviveReduction) {
    // The input is Json rather than a string so that the number and null rows can be passed in as
    // well; a value of the wrong type must end as about:blank, not as an exception.
    struct Case {
        Json in;
        std::string out;
    };
    // Some rows are stricter than they look. An explicit port 443 is refused though it is the
    // https default, an empty user name with a password counts as user information, and two v
    // parameters are refused even when they agree. Other rows normalise: the host is put in lower
    // case, a missing path becomes a slash, and the sign-in host loses its path along with the
    // query.
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1", "https://www.youtube.com/watch"},
        {"https://www.youtube.com/watch#frag", "https://www.youtube.com/watch"},
        {"https://www.youtube.com/", "https://www.youtube.com/"},
        {"https://www.youtube.com", "https://www.youtube.com/"},
        {"https://WWW.YouTube.com/?q=1", "https://www.youtube.com/"},
        {"https://www.youtube.com/live_chat?is_popout=1&v=dQw4w9WgXcQ", "https://www.youtube.com/live_chat?v=dQw4w9WgXcQ"},
        {"https://www.youtube.com/live_chat?v=dQw4w9WgXcQ&v=dQw4w9WgXcQ", "about:blank"},
        {"https://www.youtube.com/live_chat?v=short", "about:blank"},
        {"https://www.youtube.com/live_chat", "about:blank"},
        {"https://accounts.google.com/ServiceLogin?continue=x#y", "https://accounts.google.com/"},
        {"https://www.youtube.com/feed/subscriptions", "about:blank"},
        {"https://www.youtube.com:443/watch", "about:blank"},
        {"https://user@www.youtube.com/watch", "about:blank"},
        {"https://:pw@www.youtube.com/watch", "about:blank"},
        {"http://www.youtube.com/watch", "about:blank"},
        {"https://mail.google.com/mail", "about:blank"},
        {"https://example.com/", "about:blank"},
        {"not a url", "about:blank"},
        {Json(42), "about:blank"},
        {Json(), "about:blank"},
    };
    // The loop has no row number, so the dumped input is what names the failing row.
    for (const auto& c : cases) EXPECT_EQ(reduce_event_url(c.in), c.out) << c.in.dump();

    // The query goes, so the key value does not come out with the reduced address.
    EXPECT_EQ(protocol::reduce_live_chat_data_url(
                  "https://www.youtube.com/youtubei/v1/live_chat/get_live_chat?key=abc&prettyPrint=false"),
              "https://www.youtube.com/youtubei/v1/live_chat/get_live_chat");
    // Each row departs from the accepted address in one point: fragment, longer path, port, scheme
    // or host. The path must match as a whole, since the replay endpoint begins with the same
    // text. A fragment is refused here, whereas the page reducer above merely cuts it off.
    for (const char* refused : {"https://www.youtube.com/youtubei/v1/live_chat/get_live_chat#x",
                                "https://www.youtube.com/youtubei/v1/live_chat/get_live_chat_replay",
                                "https://www.youtube.com:8443/youtubei/v1/live_chat/get_live_chat",
                                "http://www.youtube.com/youtubei/v1/live_chat/get_live_chat",
                                "https://m.youtube.com/youtubei/v1/live_chat/get_live_chat"}) {
        EXPECT_FALSE(protocol::reduce_live_chat_data_url(refused)) << refused;
    }
}

// Builds a DevTools event as the filter receives it. An empty session leaves sessionId out
// altogether instead of sending an empty string, which is how the tests below make an event that
// belongs to no session.
Json frame(const std::string& method, Json params, const std::string& session = "") {
    Json f = {{"method", method}, {"params", std::move(params)}};
    if (!session.empty()) f["sessionId"] = session;
    return f;
}

// Carries a query on purpose, so that tests using it also show that the query is cut from what
// passes.
const std::string kChatData = "https://www.youtube.com/youtubei/v1/live_chat/get_live_chat?key=k";

// The filter's answer has two layers: the outer one tells whether reading may go on, the inner one
// whether this event passes. A dropped event is therefore ok() without a value, and both layers
// must be checked before the event is read.
TEST(EventFilter, PassesOnlyNamedEventsCutToTheirMembers) {
    EventFilter filter;
    // The frame's address is outside the allowed forms, so it is replaced by about:blank while the
    // event itself still passes; securityOrigin is not a kept member and disappears.
    auto nav = filter.filter(frame("Page.frameNavigated",
                                   {{"frame", {{"id", "F"}, {"loaderId", "L"}, {"url", "https://evil.test/p?secret=1"},
                                               {"securityOrigin", "https://evil.test"}}}},
                                   "S1"));
    ASSERT_TRUE(nav.ok() && nav->has_value());
    // The whole of params is compared, so a member newly let through would fail here too.
    EXPECT_EQ((*nav)->params, (Json{{"frame", {{"id", "F"}, {"loaderId", "L"}, {"url", "about:blank"}}}}));
    EXPECT_EQ((*nav)->session_id, "S1");

    auto detached = filter.filter(frame("Inspector.detached", {{"reason", "target_closed"}}));
    ASSERT_TRUE(detached.ok() && detached->has_value());
    // The reason is cut as well, and what remains is an empty object, not null.
    EXPECT_EQ((*detached)->params, Json::object());
    // No session in the frame must come out as an unset session id, not as an empty one.
    EXPECT_FALSE((*detached)->session_id);

    for (const char* dropped : {"Page.lifecycleEvent", "Network.dataReceived", "Runtime.consoleAPICalled"}) {
        auto r = filter.filter(frame(dropped, {{"x", 1}}));
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value()) << dropped;
    }
    // A message without a method gets the same quiet answer as an unlisted event; it does not
    // count as a failure.
    auto no_method = filter.filter(Json{{"params", Json::object()}});
    EXPECT_TRUE(no_method.ok() && !no_method->has_value());
}

// The filter keeps state between calls. A sent request with a live chat address is remembered by
// session and request id, later network events pass while that pair is known, and the finishing
// event passes once and removes it. The order of the calls below is thus part of what is checked.
TEST(EventFilter, TracksOnlyLiveChatRequestsAndForgetsThemOnce) {
    EventFilter filter;
    // R0 goes to another address, so it is never remembered. Its loadingFinished event carries no
    // address to judge by, which is why the filter has to decide from what it saw when the request
    // was sent.
    auto other = filter.filter(frame("Network.requestWillBeSent",
                                     {{"requestId", "R0"}, {"request", {{"url", "https://www.youtube.com/api/stats"}}}}, "S"));
    EXPECT_TRUE(other.ok() && !other->has_value());
    auto other_done = filter.filter(frame("Network.loadingFinished", {{"requestId", "R0"}}, "S"));
    EXPECT_TRUE(other_done.ok() && !other_done->has_value());

    auto sent = filter.filter(frame("Network.requestWillBeSent",
                                    {{"requestId", "R1"}, {"type", "XHR"},
                                     {"request", {{"url", kChatData}, {"postData", "{\"secret\":1}"}}}}, "S"));
    ASSERT_TRUE(sent.ok() && sent->has_value());
    // Of the request only the reduced address is left: postData is gone, and so is the query of
    // kChatData.
    EXPECT_EQ((*sent)->params["request"],
              (Json{{"url", "https://www.youtube.com/youtubei/v1/live_chat/get_live_chat"}}));
    auto answered = filter.filter(frame("Network.responseReceived",
                                        {{"requestId", "R1"},
                                         {"response", {{"status", 200}, {"url", kChatData}, {"headers", {{"set-cookie", "x"}}}}}},
                                        "S"));
    ASSERT_TRUE(answered.ok() && answered->has_value());
    // Response headers can carry cookies, so they must not get past the filter even for a tracked
    // request.
    EXPECT_FALSE((*answered)->params["response"].contains("headers"));
    // This event still passes, and it takes R1 out of the tracking; the identical event that
    // follows finds nothing and is dropped.
    auto finished = filter.filter(frame("Network.loadingFinished", {{"requestId", "R1"}, {"encodedDataLength", 5}}, "S"));
    EXPECT_TRUE(finished.ok() && finished->has_value());
    auto again = filter.filter(frame("Network.loadingFinished", {{"requestId", "R1"}}, "S"));
    EXPECT_TRUE(again.ok() && !again->has_value());
    // The same request id in another session is another request.
    auto elsewhere = filter.filter(frame("Network.responseReceived", {{"requestId", "R1"}}, "T"));
    EXPECT_TRUE(elsewhere.ok() && !elsewhere->has_value());

    // A detached session's requests are forgotten.
    ASSERT_TRUE(filter.filter(frame("Network.requestWillBeSent", {{"requestId", "R2"}, {"request", {{"url", kChatData}}}}, "S")).ok());
    // The detached session is named inside params, while the frame itself has no sessionId. The
    // filter must forget by the inner value, or R2 would stay tracked.
    ASSERT_TRUE(filter.filter(frame("Target.detachedFromTarget", {{"sessionId", "S"}, {"targetId", "T1"}})).ok());
    auto after = filter.filter(frame("Network.responseReceived", {{"requestId", "R2"}}, "S"));
    EXPECT_TRUE(after.ok() && !after->has_value());
    // R1 left when it finished, R2 when its session was detached, and R0 was never taken in, so
    // the count is back to zero.
    EXPECT_EQ(filter.tracked(), 0u);
}

// Tracking is bounded at 128 open requests. Going over the bound is an error, not a dropped event:
// silently ignoring the request would lose its later response and finishing events without a
// trace.
TEST(EventFilter, A129thTrackedRequestStopsTheReader) {
    EventFilter filter;
    // Fills the table with R0 to R127. None of them finishes, so all 128 places are taken when
    // R128 arrives.
    for (int i = 0; i < 128; ++i) {
        auto r = filter.filter(frame("Network.requestWillBeSent",
                                     {{"requestId", "R" + std::to_string(i)}, {"request", {{"url", kChatData}}}}));
        ASSERT_TRUE(r.ok());
    }
    auto over = filter.filter(frame("Network.requestWillBeSent", {{"requestId", "R128"}, {"request", {{"url", kChatData}}}}));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code(), "youtube_browser_cdp_request_tracking_full");
}

TEST(Commands, OnlyTheListedMethodsAreAllowedExactly) {
    EXPECT_TRUE(is_allowed_method("Browser.getVersion"));
    EXPECT_TRUE(is_allowed_method("Network.getResponseBody"));
    // Matching is by exact text: a different first letter is enough for a refusal, and the
    // trailing blank further down is not trimmed away.
    EXPECT_FALSE(is_allowed_method("browser.getVersion"));
    EXPECT_FALSE(is_allowed_method("Network.getCookies"));
    EXPECT_FALSE(is_allowed_method("Browser.getVersion "));
}

// Filling replaces each marker with the JSON text of its value. The set of values must fit the
// markers of the template exactly: one missing or one too many is refused.
TEST(PageScripts, ValuesEnterAsJsonLiteralsOnly) {
    static constexpr ScriptTemplate kScript{"probe", "(() => ({v: __VIDEO__, all: __INCLUDE_INITIAL__}))()"};
    // The value tries to close the string and add a call of its own. Written as JSON, its two
    // inner quotes become backslash-quote, so the whole text stays inside one string literal; the
    // boolean enters as a bare true.
    auto filled = PageScript::fill(kScript, {{"__VIDEO__", Json("x\"); alert(1); (\"")}, {"__INCLUDE_INITIAL__", Json(true)}});
    ASSERT_TRUE(filled.ok());
    EXPECT_EQ(filled->expression(), "(() => ({v: \"x\\\"); alert(1); (\\\"\", all: true}))()");
    // A value that looks like a marker stays data.
    auto marker_value = PageScript::fill(kScript, {{"__VIDEO__", Json("__INCLUDE_INITIAL__")}, {"__INCLUDE_INITIAL__", Json(1)}});
    ASSERT_TRUE(marker_value.ok());
    // Replacing one marker after another over the growing text could turn this inserted value into
    // 1. The quoted marker must still be there, so filled-in text may not be searched again.
    EXPECT_NE(marker_value->expression().find("\"__INCLUDE_INITIAL__\""), std::string::npos);

    // Left unfilled, the second marker would reach the page as an undefined name, so the script is
    // refused before it can be run.
    EXPECT_EQ(PageScript::fill(kScript, {{"__VIDEO__", Json(1)}}).error().code(), "youtube_browser_script_invalid");
    EXPECT_EQ(PageScript::fill(kScript, {{"__VIDEO__", Json(1)}, {"__INCLUDE_INITIAL__", Json(1)}, {"__OTHER__", Json(1)}})
                  .error()
                  .code(),
              "youtube_browser_script_invalid");
}

class LaunchArguments : public ::testing::Test {
protected:
    // The seam arguments depend on these two variables. Unsetting them before each test keeps a
    // value from the shell, or from a test that stopped halfway, out of the argument lists.
    void SetUp() override {
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
    }
    // Copies the last n arguments. The list must hold at least n of them, or the start would lie
    // before its beginning; the cast is there because iterator arithmetic takes a signed distance.
    static std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t n) {
        return std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
    }
};

// Checks the fixed places at both ends of the command line and leaves the middle free. The page to
// open comes last, as a bare argument after the switches.
TEST_F(LaunchArguments, OwnedBrowserCommandLinesKeepTheirOrder) {
    process::LaunchPlan hidden;
    const auto edge = process::owned_arguments("/data/youtube-web-session/profile-edge", BrowserFamily::edge, hidden);
    EXPECT_EQ(edge[0], "--remote-debugging-pipe");
    EXPECT_EQ(edge[1], "--user-data-dir=/data/youtube-web-session/profile-edge");
    EXPECT_EQ(tail(edge, 3), (std::vector<std::string>{
                                 "--disable-background-timer-throttling",
                                 "--disable-features=msImplicitSignin,msEdgeOnRampImport,msEdgeOnRampReimport",
                                 "about:blank"}));
    // A prefix is searched for, since this switch would carry a value after its name and an exact
    // comparison would miss it.
    for (const auto& a : edge) EXPECT_FALSE(a.starts_with("--remote-debugging-io-pipes")) << a;

    // Being shown and running headless are separate fields of the plan, so a visible window needs
    // both set.
    process::LaunchPlan visible;
    visible.visible = true;
    visible.headless = false;
    const auto chrome = process::owned_arguments("/p", BrowserFamily::chrome, visible);
    EXPECT_EQ(tail(chrome, 2), (std::vector<std::string>{"--new-window", "about:blank"}));

    // Headless mode and the missing sandbox each add a switch of their own. Their places are not
    // fixed, so they are searched for, and only the page at the end is tied to its position.
    process::LaunchPlan linux_plan;
    linux_plan.headless = true;
    linux_plan.without_sandbox = true;
    const auto headless = process::owned_arguments("/p", BrowserFamily::chrome, linux_plan);
    EXPECT_NE(std::find(headless.begin(), headless.end(), "--headless=new"), headless.end());
    EXPECT_NE(std::find(headless.begin(), headless.end(), "--no-sandbox"), headless.end());
    EXPECT_EQ(headless.back(), "about:blank");

    // The login browser gets the sign-in page in place of about:blank, with the Edge feature
    // switch just before it.
    const auto login = process::login_arguments("/p", BrowserFamily::edge, visible);
    EXPECT_EQ(login.back(),
              "https://accounts.google.com/ServiceLogin?service=youtube&continue=https%3A%2F%2Fwww.youtube.com%2F");
    EXPECT_EQ(login[login.size() - 2],
              "--disable-features=msImplicitSignin,msEdgeOnRampImport,msEdgeOnRampReimport");
    // Without this switch the login browser has no DevTools pipe, so the program cannot steer it
    // that way while the user signs in.
    EXPECT_EQ(std::find(login.begin(), login.end(), "--remote-debugging-pipe"), login.end());
}

// Three entries go in and two rules come out: the one for port 80 is left out. A target keeps its
// port when it has one, as 40123 does, and stands without one otherwise.
TEST_F(LaunchArguments, TestBuildsMapOnlyTheStandInsAndTrustOnlyTheTestCa) {
    testing::TempRoot root;
    testing::TestCa ca(root.path());
    ::setenv("KORVANEL_TEST_RESOLVE", "www.youtube.com:443:127.0.0.1:40123,api.example.test:80:127.0.0.1,accounts.google.com:443:127.0.0.1", 1);
    ::setenv("KORVANEL_TEST_CA_FILE", ca.ca_file().c_str(), 1);
    const auto args = process::test_seam_arguments();
    ASSERT_EQ(args.size(), 2u);
    // The closing rule makes every other host name fail to resolve, so a browser started by a test
    // cannot reach the real network by name. It has to stand after the specific rules, because the
    // first match decides.
    EXPECT_EQ(args[0], "--host-resolver-rules=MAP www.youtube.com:443 127.0.0.1:40123,"
                       "MAP accounts.google.com:443 127.0.0.1,MAP * ~NOTFOUND");
    const auto hashes = process::spki_hashes(ca.ca_pem());
    ASSERT_EQ(hashes.size(), 1u);
    // Chromium takes base64 SHA-256 hashes of public keys here and overlooks certificate errors
    // for chains that contain such a key. Other certificates are checked as usual.
    EXPECT_EQ(args[1], "--ignore-certificate-errors-spki-list=" + hashes[0]);
    // Decoding gives the raw digest, which shows that the hash is base64 of the bytes and not of
    // their hexadecimal text.
    EXPECT_EQ(base64_decode(hashes[0])->size(), crypto::sha256_size);
    // Two certificates, two hashes; text that is no certificate, none.
    EXPECT_EQ(process::spki_hashes(ca.ca_pem() + ca.issue({"www.youtube.com"}).cert_pem).size(), 2u);
    // Unreadable text gives an empty list rather than an error, so callers have to expect no
    // hashes.
    EXPECT_TRUE(process::spki_hashes("garbage").empty());

    ::unsetenv("KORVANEL_TEST_RESOLVE");
    ::unsetenv("KORVANEL_TEST_CA_FILE");
    // With neither variable set the catch-all rule is still there: forgetting the setup cuts the
    // browser off instead of letting it out. No certificate switch is added.
    EXPECT_EQ(process::test_seam_arguments(), (std::vector<std::string>{"--host-resolver-rules=MAP * ~NOTFOUND"}));
}

// The list holds names, not values. Display, session bus and locale names must be on it, or the
// browser could not open its window or would speak another language.
TEST(Environment, TheBrowserSeesOnlyWhatADesktopBrowserNeeds) {
    ::setenv("LC_TIME", "vi_VN.UTF-8", 1);
    const auto names = process::environment_allow_list();
    for (const char* wanted : {"PATH", "HOME", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                               "DBUS_SESSION_BUS_ADDRESS", "LANG", "TZ", "LC_TIME"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
    }
    // LD_PRELOAD would make the loader bring foreign code into the browser process, and the
    // program's own settings and token are no business of a browser.
    for (const char* refused : {"KORVANEL_DATA_ROOT", "ADMIN_TOKEN", "LD_PRELOAD", "KORVANEL_TEST_RESOLVE"}) {
        EXPECT_EQ(std::find(names.begin(), names.end(), refused), names.end()) << refused;
    }
}

// A table in the environment stands in for the usual search, so the result does not depend on
// which browsers this machine has.
TEST(Discovery, TheTestTableReplacesTheInstalledOnes) {
    testing::TempRoot root;
    ::setenv("KORVANEL_TEST_BROWSERS", "none", 1);
    // The word none makes an empty table, which is different from leaving the variable unset.
    EXPECT_TRUE(process::find_installed().empty());
    EXPECT_EQ(process::require_installed().error().code(), "youtube_browser_supported_browser_not_installed");
    ::setenv("KORVANEL_TEST_BROWSERS", "edge=/usr/bin/true,chrome=/usr/bin/false,opera=/no/such/file,bogus=/usr/bin/true", 1);
    // Four entries give two browsers: opera falls out because its file does not exist, bogus
    // because it names no known family, although its file does exist.
    const auto found = process::find_installed();
    ASSERT_EQ(found.size(), 2u);
    // Chrome comes first even though the table names edge first, so the order is the finder's own
    // and not that of the table.
    EXPECT_EQ(found[0], (InstalledBrowser{BrowserFamily::chrome, "/usr/bin/false"}));
    EXPECT_EQ(found[1], (InstalledBrowser{BrowserFamily::edge, "/usr/bin/true"}));
    EXPECT_EQ(*process::installed_executable(BrowserFamily::edge), "/usr/bin/true");
    // A family whose file is missing gives the same code as a machine without any browser.
    EXPECT_EQ(process::installed_executable(BrowserFamily::opera).error().code(),
              "youtube_browser_supported_browser_not_installed");
    ::unsetenv("KORVANEL_TEST_BROWSERS");
}

// The flag passed to check_executable is true for programs from the test table and relaxes the
// ownership rule; the checks on path, links and write permission hold either way, as the cases
// show.
TEST(Discovery, OnlyPlainFilesOfTheAdministratorAreStarted) {
    // Made by the test itself, so a checkout below /tmp does not decide what it sees.
    testing::PrivateFolder fixture("korvanel-discovery");
    ASSERT_FALSE(fixture.path().empty()) << "neither the home folder nor the build folder is closed to other users";
    const auto build = fixture.path();

    // A folder anyone may write, wherever it lies, makes its programs unsafe.
    const auto open_to_all = build / "open";
    // The mode is set by a separate chmod, since permissions given at creation are cut by the
    // process's umask.
    std::filesystem::create_directory(open_to_all);
    ::chmod(open_to_all.c_str(), 0777);
    std::filesystem::copy_file("/usr/bin/env", open_to_all / "browser");
    // The copied program itself is in order; the folder's mode alone causes the refusal, because
    // whoever may write there could swap the file.
    EXPECT_FALSE(process::check_executable(open_to_all / "browser", true).ok());
    std::filesystem::remove_all(open_to_all);

    EXPECT_TRUE(process::check_executable("/usr/bin/env", false).ok());
    // The real program behind Debian's launcher script counts as a plain file.
    if (std::filesystem::exists("/usr/lib/chromium/chromium")) {
        EXPECT_TRUE(process::check_executable("/usr/lib/chromium/chromium", false).ok());
    }
    // This leads to the very file accepted above, yet it is refused: the path must be absolute and
    // written without dot-dot steps.
    EXPECT_FALSE(process::check_executable("/usr/bin/../bin/env", false).ok());
    EXPECT_FALSE(process::check_executable("usr/bin/env", false).ok());

    // Links and second names are refused wherever they sit.
    std::filesystem::copy_file("/usr/bin/env", build / "real");
    // Shows that the untouched copy is accepted, so each refusal further down comes from the one
    // change made just before it.
    EXPECT_TRUE(process::check_executable(build / "real", true).ok());
    // A file of the user (not root) is refused outside the test table.
    if (::geteuid() != 0) {
        // Skipped for root, because the copy would then belong to root and the ownership rule
        // would have nothing to refuse.
        EXPECT_FALSE(process::check_executable(build / "real", false).ok());
    }
    std::filesystem::create_symlink(build / "real", build / "link");
    EXPECT_FALSE(process::check_executable(build / "link", true).ok());
    std::filesystem::create_hard_link(build / "real", build / "second");
    // The second name raises the file's link count to two, so even the original name is refused
    // until the other is gone.
    EXPECT_FALSE(process::check_executable(build / "real", true).ok());
    // Brings the link count back to one, leaving the group's write permission as the sole reason
    // for the last refusal.
    std::filesystem::remove(build / "second");
    ::chmod((build / "real").c_str(), 0775);
    EXPECT_FALSE(process::check_executable(build / "real", true).ok());
}

// Classification walks the chain of causes and prefers the deepest code it knows as a startup
// failure. The stage is then derived from that code.
TEST(LaunchFailures, TheInnermostStartupCodeAndItsStageAreKept) {
    struct Case {
        Error failure;
        std::string code, stage;
    };
    // In the first row both codes are known and the inner one wins; the last row has the same
    // outer code without a cause and gets startup_page instead of handshake. An unknown code is
    // not passed through but replaced by startup_unknown.
    const Case cases[] = {
        {Error("youtube_browser_startup_target_unavailable", "a").with_cause(Error("youtube_browser_cdp_timeout", "b")),
         "youtube_browser_cdp_timeout", "handshake"},
        {Error("something_else", "x"), "youtube_browser_startup_unknown", "unknown"},
        {Error("youtube_browser_profile_logout_pending", ""), "youtube_browser_profile_logout_pending", "profile_busy"},
        {Error("youtube_browser_profile_changed", ""), "youtube_browser_profile_changed", "profile_access"},
        {Error("youtube_browser_personal_profile_forbidden", ""), "youtube_browser_personal_profile_forbidden", "profile_access"},
        {Error("youtube_browser_profile_owner_unavailable", ""), "youtube_browser_profile_owner_unavailable", "profile_identity"},
        {Error("youtube_browser_window_guard_failed", ""), "youtube_browser_window_guard_failed", "window"},
        {Error("youtube_browser_process_observer_failed", ""), "youtube_browser_process_observer_failed", "process"},
        {Error("youtube_browser_supported_browser_not_installed", ""), "youtube_browser_supported_browser_not_installed", "availability"},
        {Error("youtube_browser_startup_target_unavailable", ""), "youtube_browser_startup_target_unavailable", "startup_page"},
    };
    for (const auto& c : cases) {
        const auto f = login::classify_failure(c.failure);
        EXPECT_EQ(f.code, c.code) << c.failure.code();
        EXPECT_EQ(f.stage, c.stage) << c.failure.code();
    }

    // Here the cause is a plain spawn failure, which is no startup code, so the outer code stays.
    // The cause still supplies the system code: 13 is EACCES on Linux, hence the words Permission
    // denied.
    const Error started = with_family(
        Error("youtube_browser_process_start_failed", "cannot start")
            .with_cause(platform::os_error("process_spawn_failed", "exec", 13)),
        BrowserFamily::opera_gx);
    EXPECT_EQ(started.code(), "youtube_browser_process_start_failed");
    // The full text joins the messages from the outside in, while code() names the outermost error
    // alone.
    EXPECT_EQ(started.full_text(), "cannot start: exec: Permission denied");
    const auto f = login::classify_failure(started);
    // The written text is compared, so the order of the members is checked along with their
    // values.
    EXPECT_EQ(write_ordered(f.to_json()),
              R"({"code":"youtube_browser_process_start_failed","stage":"process","systemCode":13,"browser":"opera_gx"})");
    // What is not known is written as null and not left out, so a reader can rely on all four
    // members being there.
    EXPECT_EQ(write_ordered(login::classify_failure(Error("x", "y")).to_json()),
              R"({"code":"youtube_browser_startup_unknown","stage":"unknown","systemCode":null,"browser":null})");
    // A failed handshake may be the fault of one browser, so another family is worth a try; a busy
    // profile ends the attempts.
    EXPECT_TRUE(start_may_try_another_family("youtube_browser_pipe_handshake_failed"));
    EXPECT_FALSE(start_may_try_another_family("youtube_browser_profile_busy"));
}

TEST(Targets, ThePageListMustBeSmallUniqueAndClean) {
    // Wraps the entries in the form of a Target.getTargets reply.
    auto list = [](std::vector<Json> infos) { return Json{{"targetInfos", infos}}; };
    auto page = [](std::string id, std::string url = "about:blank") {
        return Json{{"targetId", id}, {"type", "page"}, {"url", url}};
    };
    // The service worker does not count as a page, so A is still the single blank one.
    EXPECT_EQ(*single_blank_page(list({page("A"), Json{{"targetId", "W"}, {"type", "service_worker"}}})), "A");
    // One page too many and one page that is not blank are each enough for no answer.
    EXPECT_FALSE(single_blank_page(list({page("A"), page("B", "https://x.test/")})));
    EXPECT_FALSE(single_blank_page(list({page("A", "chrome://newtab/")})));
    // The ids come back in the order of the list, and here a page need not be blank.
    EXPECT_EQ(*page_target_ids(list({page("A"), page("B", "x")})), (std::vector<std::string>{"A", "B"}));

    // Makes 65 entries with just one page among them. The bound is on the whole list, so the other
    // targets count towards it even though they would be skipped later.
    std::vector<Json> many(64, Json{{"type", "other"}});
    many.push_back(page("A"));
    EXPECT_FALSE(single_blank_page(list(many)));
    EXPECT_EQ(page_target_ids(list(many)).error().code(), "youtube_browser_startup_target_unavailable");
    // Control characters in an id, a repeated id and a list of the wrong type all end in the same
    // error code, so the caller has one failure to handle.
    EXPECT_EQ(page_target_ids(list({page("A\tB")})).error().code(), "youtube_browser_startup_target_unavailable");
    EXPECT_EQ(page_target_ids(list({page("A"), page("A")})).error().code(), "youtube_browser_startup_target_unavailable");
    EXPECT_EQ(page_target_ids(Json{{"targetInfos", "x"}}).error().code(), "youtube_browser_startup_target_unavailable");
    // The length limit is inclusive: 256 passes, 257 does not.
    EXPECT_TRUE(is_valid_target_id(std::string(256, 'a')));
    EXPECT_FALSE(is_valid_target_id(std::string(257, 'a')));
    // These two bytes are the UTF-8 form of U+0085, a control character. Looking for bytes below
    // 32 would miss it, so the check has to work on decoded characters, which also lets the
    // accented id below pass.
    EXPECT_FALSE(is_valid_target_id("a\xc2\x85"));
    EXPECT_TRUE(is_valid_target_id("tài"));
}

TEST(Profiles, NamesMustBeCleanUnicode) {
    EXPECT_TRUE(profile::is_safe_component("Korvanel data"));
    EXPECT_TRUE(profile::is_safe_component("Dữ liệu"));
    // A reserved device name on Windows, but an ordinary file name here.
    EXPECT_TRUE(profile::is_safe_component("com1"));
    // The last byte pair is an overlong form of the slash, which strict UTF-8 decoding refuses,
    // and a lone 0xff is never valid. The string with a null inside is built with its length,
    // since it would otherwise end after the first letter.
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a\nb"),
                                  std::string("a\x7f"), std::string("a\xc2\x9f"), std::string("\xff"),
                                  std::string("\xc0\xaf"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(profile::is_safe_component(bad)) << bad;
    }
    // The text is a fixed first line and the folder's path, with no line break at the end, so it
    // ties a profile to one place on the disk.
    EXPECT_EQ(profile::owner_text("/home/a/data/youtube-web-session"),
              "korvanel-youtube-browser-profile-v1\n/home/a/data/youtube-web-session");
    EXPECT_EQ(profile_choice::choice_text({BrowserFamily::edge, false}), R"({"family":"edge","legacy":false})");
}

TEST(SessionRecord, MembersGoOutInTheDashboardsOrder) {
    youtube_web_session::YoutubeWebSessionStatus s;
    s.supported = true;
    s.generation = 7;
    // Members such as startupFailure and transport are left out while unset, whereas error is
    // written as null. A reader must therefore tell a missing member from an empty one.
    EXPECT_EQ(write_ordered(s.to_json()),
              R"({"supported":true,"remembered":false,"browserOpen":false,"signedIn":false,"loginInProgress":false,)"
              R"("generation":7,"state":"anonymous","error":null})");
    s.state = youtube_web_session::YoutubeWebSessionState::error;
    s.error = "youtube_browser_profile_owner_invalid";
    // The missing system code is a normal case: a timeout in the handshake has no operating system
    // error behind it.
    s.startup_failure = BrowserLaunchFailure{"youtube_browser_cdp_timeout", "handshake", std::nullopt, BrowserFamily::chrome};
    s.transport = "web";
    s.detected_video_id = "dQw4w9WgXcQ";
    s.channel_url = "https://www.youtube.com/@x";
    const std::string text = write_ordered(s.to_json());
    EXPECT_LT(text.find("\"error\""), text.find("\"startupFailure\""));
    EXPECT_LT(text.find("\"startupFailure\""), text.find("\"transport\""));
    EXPECT_LT(text.find("\"detectedVideoId\""), text.find("\"channelUrl\""));

    youtube_web_session::YoutubeWebSessionDiagnostics d;
    // Unlike the session status, the diagnostics write their unset values as null, so the set of
    // members stays the same from the start.
    EXPECT_EQ(write_ordered(d.to_json()),
              R"({"launchAttempts":0,"lastLaunchAt":null,"lastLaunchFailure":null,"browserRecoveries":0,)"
              R"("lastRecoveryAt":null,"discoveryChecks":0,"lastDiscoveryAt":null,"discoveryState":null})");
    // The states are walked by number, 0 to 8. A state added after them needs this bound raised,
    // or its name goes unchecked.
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(youtube_web_session::state_name(static_cast<youtube_web_session::YoutubeWebSessionState>(i)).empty());
    }
}

// The probe's findings become the first record. A profile on disk sets remembered but not a
// signed-in state, since a folder alone does not prove that its login still works.
TEST(SessionRecord, TheProbeDecidesTheFirstState) {
    StartupProbe probe;
    probe.browser_installed = true;
    probe.profile_present = true;
    probe.generation = 42;
    auto clean = youtube_web_session::YoutubeWebSession::from_probe("/data", probe);
    EXPECT_EQ(clean->generation().load(), 42u);
    EXPECT_EQ(clean->inner().status.state, youtube_web_session::YoutubeWebSessionState::anonymous);
    EXPECT_TRUE(clean->inner().status.remembered);

    // The same probe, now with an outstanding logout: the error takes the place of anonymous, and
    // the pending flag is carried over, which is what blocks a new start in the BeginStart test
    // below.
    probe.error_code = "youtube_web_session_logout_failed";
    probe.logout_outstanding = true;
    auto pending = youtube_web_session::YoutubeWebSession::from_probe("/data", probe);
    EXPECT_EQ(pending->inner().status.state, youtube_web_session::YoutubeWebSessionState::error);
    EXPECT_EQ(pending->inner().status.error, "youtube_web_session_logout_failed");
    EXPECT_TRUE(pending->inner().logout_pending);
}

// The status call works out its answer from the stored record and the state of the browser at that
// moment, without writing the answer back. The steps below change one input at a time and ask
// again.
TEST(SessionRecord, ABrowserThatEndedByItselfChangesOnlyTheAnswer) {
    using youtube_web_session::YoutubeWebSessionState;
    // Pipe a carries replies from the browser, pipe b commands to it.
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    ::close(a[1]);  // the browser's end of its replies: gone
    // The connection takes over a[0] and b[1] through UniqueFd, so just the other two ends are
    // closed by hand; closing all four would close descriptors twice.
    auto connection = DevToolsConnection::start(platform::UniqueFd(a[0]), platform::UniqueFd(b[1]));
    ASSERT_TRUE(connection.ok());
    ::close(b[0]);
    // A process record whose process is not running: the browser has ended.
    auto ended = std::make_shared<OwnedBrowser>(*connection, OwnedProcess(), BrowserLease(), false, BrowserFamily::chrome);
    // Stops here if the record counts as running, since none of the answers below would then mean
    // anything.
    ASSERT_FALSE(is_alive(*ended));

    StartupProbe probe;
    probe.browser_installed = true;
    auto session = youtube_web_session::YoutubeWebSession::from_probe("/data", probe);
    auto& inner = session->inner();
    // The fields are set directly, which puts the session in the middle of a connected run without
    // starting a browser.
    inner.browser = ended;
    inner.status.state = YoutubeWebSessionState::connected;
    inner.recovery_allowed = true;
    async::IoRuntime io;
    auto crashed = io.block_on(youtube_web_session::status(*session));
    // A hidden browser that ended while recovery is allowed is reported as opening, because the
    // program means to bring it back.
    EXPECT_EQ(crashed.state, YoutubeWebSessionState::opening);
    EXPECT_EQ(crashed.error, "youtube_web_browser_recovering");
    EXPECT_FALSE(crashed.browser_open);
    EXPECT_EQ(inner.status.state, YoutubeWebSessionState::connected) << "the stored record stays";

    ended->clear_hidden();  // the streamer had it shown: closing it was theirs
    auto closed = io.block_on(youtube_web_session::status(*session));
    // Just the hidden mark has changed since the last question, with recovery still allowed, and
    // the answer turns from opening to closed.
    EXPECT_EQ(closed.state, YoutubeWebSessionState::closed);
    EXPECT_EQ(closed.error, "youtube_web_browser_closed");

    inner.status.state = YoutubeWebSessionState::error;
    inner.status.error = "youtube_web_browser_recovering";
    // A stored error is given out as it is; the ended browser does not cover it with closed or
    // opening.
    EXPECT_EQ(io.block_on(youtube_web_session::status(*session)).state, YoutubeWebSessionState::error);
    session->generation().fetch_add(1);
    // The generation in the answer is read from the live counter, so it moves on although the
    // stored record was not touched.
    EXPECT_EQ(io.block_on(youtube_web_session::status(*session)).generation, probe.generation + 1);
}

// A new run needs a usable browser and no pending logout. It raises the generation and wipes what
// the last run left behind; a refusal gives an error and leaves the generation alone.
TEST(SessionRecord, BeginStartMakesANewRunOnlyWhenItMay) {
    using youtube_web_session::YoutubeWebSessionState;
    async::IoRuntime io;
    struct Case {
        const char* name;
        bool supported;
        bool logout_pending;
        std::optional<std::string> code;  // none: a new run
    };
    const Case cases[] = {
        {"a usable browser", true, false, std::nullopt},
        {"no browser on this machine", false, false, "youtube_web_browser_unavailable"},
        {"a logout still pending", true, true, "youtube_web_session_logout_failed"},
    };
    for (const auto& c : cases) {
        StartupProbe probe;
        probe.browser_installed = c.supported;
        probe.generation = 100;
        auto session = youtube_web_session::YoutubeWebSession::from_probe("/data", probe);
        session->inner().logout_pending = c.logout_pending;
        // Leftovers of an earlier run, set so that the checks at the end can show that a new run
        // clears them.
        session->inner().sign_in_opened = true;
        session->inner().status.error = "youtube_web_login_timeout";
        auto begun = io.block_on(youtube_web_session::begin_start(*session, io));
        if (c.code) {
            ASSERT_FALSE(begun.ok()) << c.name;
            EXPECT_EQ(begun.error().code(), *c.code) << c.name;
            // Refused starts do not count as runs: the number stays at 100.
            EXPECT_EQ(session->generation().load(), 100u) << c.name;
            continue;
        }
        ASSERT_TRUE(begun.ok()) << c.name;
        EXPECT_TRUE(*begun) << c.name;
        // One start raises the number by exactly one, from 100 to 101.
        EXPECT_EQ(session->generation().load(), 101u) << c.name;
        EXPECT_EQ(session->inner().status.state, YoutubeWebSessionState::opening) << c.name;
        EXPECT_EQ(session->inner().status.error, std::nullopt) << c.name;
        EXPECT_EQ(session->inner().status.transport, "web") << c.name;
        EXPECT_FALSE(session->inner().sign_in_opened) << c.name << ": a new run may open the sign-in again";
    }
}

// Goes through a logout on real folders: a profile is chosen and recorded first, so that there is
// something to remove, and then both the files and the session record are examined.
TEST(SessionRecord, LogoutRemovesTheOwnedProfilesAndEndsAnonymous) {
    using youtube_web_session::YoutubeWebSessionState;
    korvanel::testing::TempRoot root;
    const auto data = root.path() / "data";
    std::filesystem::create_directories(data);
    ::setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);
    ::setenv("KORVANEL_TEST_BROWSERS", "chrome=/usr/bin/true", 1);
    {
        // The chosen profile goes out of scope at the end of this block, so this variable no
        // longer holds it when logout comes to remove the folders.
        auto chosen = profile_choice::choose(data, {});
        ASSERT_TRUE(chosen.ok()) << chosen.error().full_text();
        ASSERT_TRUE(profile_choice::save_choice(*chosen).ok());
    }
    StartupProbe probe;
    probe.browser_installed = true;
    probe.profile_present = true;
    auto session = youtube_web_session::YoutubeWebSession::from_probe(data, probe);
    async::IoRuntime io;
    // Read before the logout, to be compared afterwards.
    const auto before = session->generation().load();
    const auto code = io.block_on(youtube_web_session::logout(*session, io));
    ::unsetenv("KORVANEL_TEST_BROWSERS");
    ::unsetenv("XDG_DATA_HOME");
    // No code means success. The expectations come after the two variables are unset, so a failure
    // here leaves nothing behind for later tests.
    EXPECT_EQ(code, std::nullopt);
    // Asks for a higher number and not for a step of one, so logout is free to raise it more than
    // once.
    EXPECT_GT(session->generation().load(), before);
    EXPECT_EQ(session->inner().status.state, YoutubeWebSessionState::anonymous);
    EXPECT_FALSE(session->inner().status.remembered);
    EXPECT_FALSE(session->inner().logout_pending);
    const auto owned = data / "youtube-web-session";
    // The recorded choice has to go with the profiles, or the next start would follow it to a
    // folder that is no longer there.
    EXPECT_FALSE(std::filesystem::exists(owned / "browser.json"));
    // A marker left over would make a finished logout look like one still outstanding.
    EXPECT_FALSE(std::filesystem::exists(owned / "logout.pending"));
    // The owned folder itself must survive, since the iterator throws when it is missing. Plain
    // files may stay in it, but no profile folder.
    for (const auto& entry : std::filesystem::directory_iterator(owned)) EXPECT_FALSE(entry.is_directory()) << entry.path();
}

}  // namespace
}  // namespace korvanel::youtube_browser
