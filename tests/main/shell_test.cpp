// The real binary on a fresh temporary root: argument handling, the console
// start, the instance file, a second start, --shutdown, Ctrl+C and the
// listener rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "platform/folder_lock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvanel::testing::ProgramOptions;
using korvanel::testing::RunningProgram;

// CTest may not pass KORVANEL_BINARY_DIR through (a list-valued ENVIRONMENT
// property); the build folder compiled in stands in for it.
const bool kBinaryDirKnown = [] {
    ::setenv("KORVANEL_BINARY_DIR", KORVANEL_TEST_BUILD_DIR, 0);
    // The constant exists for its initializer, which runs before main and so before a test starts
    // the program. The last argument of setenv, 0, leaves a value that is already set alone.
    return true;
}();

// A listening socket on 127.0.0.1 that stays open while the object lives.
class PortHolder {
public:
    // The port in the zeroed address is 0, which lets the system choose a free one; getsockname
    // then tells which. If bind or listen fails, the descriptor goes back to -1 and the port stays
    // 0, so callers ask ok() before port().
    PortHolder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PortHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Says that Korvanel cannot start. Tests that compare the whole of standard error add the message
// and two line breaks to it.
const std::string kFatal = "\nKorvanel không thể khởi động:\n";

// Gives each test its own root and port, so copies of the program do not meet. A test changes env_
// or port_ first and calls run() or start() afterwards: options() copies both at that moment, and
// a later change does not reach a program already running.
class ShellTest : public ::testing::Test {
protected:
    fs::path root() const { return temp_.path(); }
    ProgramOptions options(std::vector<std::string> args) const {
        ProgramOptions o;
        o.args = std::move(args);
        o.env = env_;
        o.root = root();
        o.port = port_;
        return o;
    }
    // For programs that end by themselves, with exit code and output ready on return. start() is
    // for those the test has to watch or stop.
    korvanel::testing::ProgramRun run(std::vector<std::string> args) const {
        return korvanel::testing::run_program(options(std::move(args)));
    }
    std::unique_ptr<RunningProgram> start(std::vector<std::string> args) const {
        return RunningProgram::start(options(std::move(args)));
    }
    fs::path instance_path() const { return root() / "data" / "instance.json"; }
    void write_instance(const nlohmann::ordered_json& j) const { temp_.write("data/instance.json", j.dump(2)); }
    // A record the --shutdown client accepts as far as connecting: this root, a loopback URL with
    // the same port as the port field, a token of 64 characters. Tests of refusals spoil one field
    // of it, so the message they get belongs to that field.
    nlohmann::ordered_json instance_record(std::uint16_t port) const {
        return {{"appId", "korvanel-native-v3"}, {"pid", 1},
                {"port", port},                   {"url", "http://127.0.0.1:" + std::to_string(port)},
                {"root", root().string()},        {"executable", "/usr/bin/korvanel"},
                {"startedAt", "2026-01-15T10:20:30+00:00"}, {"controlToken", std::string(64, 'a')}};
    }
    // Joins whatever files the folder holds in no fixed order, so search it for text and do not
    // rely on what comes first. A missing folder throws.
    std::string log_text() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(root() / "logs")) {
            text += temp_.read(fs::relative(entry.path(), root()));
        }
        return text;
    }
    korvanel::testing::TempRoot temp_{"korvanel-shell"};
    std::uint16_t port_ = korvanel::testing::free_port();
    std::map<std::string, std::string> env_{{"NO_COLOR", "1"}};
};

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    bool usage_error;  // else: nothing printed at all
};

// ShellTest already is a gtest Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class ArgsTest : public ShellTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ArgsTest, RefusedArgumentLists) {
    const ArgsCase& tc = GetParam();
    auto r = run(tc.args);
    EXPECT_EQ(r.exit_code, tc.code);
    if (tc.usage_error) {
        EXPECT_EQ(r.stderr_text, kFatal + "Tham số không hợp lệ. Dùng Korvanel.exe, --console hoặc --shutdown.\n\n");
    } else {
        EXPECT_EQ(r.stderr_text, "");
    }
    EXPECT_EQ(r.stdout_text, "");
    // The arguments are judged before the program creates anything under its root.
    EXPECT_FALSE(fs::exists(root() / "data"));
}

// A worker switch counts only in first place: there an extra argument ends the program silently
// with 2, while in second place it is an ordinary bad argument with the usage text and 1. Switches
// are compared with their case, so --CONSOLE is unknown.
INSTANTIATE_TEST_SUITE_P(
    Shell, ArgsTest,
    ::testing::Values(ArgsCase{"Unknown", {"--bogus"}, 1, true},
                      ArgsCase{"BothSwitches", {"--console", "--shutdown"}, 1, true},
                      ArgsCase{"Capitals", {"--CONSOLE"}, 1, true},
                      ArgsCase{"SwitchWithExtra", {"--shutdown", "now"}, 1, true},
                      ArgsCase{"WorkerSecond", {"x", "--music-clip-decode-worker"}, 1, true},
                      ArgsCase{"ClipWorkerExtra", {"--music-clip-decode-worker", "x"}, 2, false},
                      ArgsCase{"RecognitionWorkerExtra", {"--music-recognition-decode-worker", "x"}, 2, false}),
    [](const ::testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.name); });

TEST_F(ShellTest, ShutdownWithoutInstanceFileSaysNothingRuns) {
    auto r = run({"--shutdown"});
    // Nothing to stop counts as success, unlike a record whose copy cannot be reached, which gives
    // 1.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "Korvanel không chạy.\n");
    // --shutdown never starts logging.
    EXPECT_TRUE(fs::is_empty(root() / "logs"));
}

TEST_F(ShellTest, ShutdownWithLeftoverInstanceFileCannotConnect) {
    // The record is well formed and nothing is expected to listen on its port, so the client gets
    // past its checks and fails at the connection.
    write_instance(instance_record(korvanel::testing::free_port()));
    auto r = run({"--shutdown"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.stderr_text.find(kFatal + "Không kết nối được tới Korvanel đang chạy"), std::string::npos)
        << r.stderr_text;
}

struct RecordCase {
    const char* name;
    // Gets the root as well, because the case with another root builds its path from it.
    std::function<void(nlohmann::ordered_json&, const fs::path& root)> change;
    const char* message;
};

class RecordTest : public ShellTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, ShutdownClientRefusesTheRecord) {
    // No listener is needed on 4321: each refusal has to come from reading the record, and a
    // connection attempt would end in a different message.
    auto j = instance_record(4321);
    GetParam().change(j, root());
    write_instance(j);
    auto r = run({"--shutdown"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.stderr_text.find(kFatal + GetParam().message), std::string::npos) << r.stderr_text;
}

// The token is tried one character short and one too long, 63 and 65 around 64. The host has to be
// a literal loopback address, so localhost is refused although it usually leads there. OtherPort
// keeps port 4321 in the record and puts 4322 in the URL, so the two must agree. Path, query,
// scheme and port mismatches share one message.
INSTANTIATE_TEST_SUITE_P(
    Shell, RecordTest,
    ::testing::Values(
        RecordCase{"MissingKey", [](auto& j, auto&) { j.erase("pid"); }, "Không đọc được file instance của Korvanel."},
        RecordCase{"OtherApp", [](auto& j, auto&) { j["appId"] = "other"; },
                   "File instance không thuộc Korvanel trong folder này."},
        RecordCase{"OtherRoot", [](auto& j, auto& root) { j["root"] = (root / "moved").string(); },
                   "File instance không thuộc Korvanel trong folder này."},
        RecordCase{"ShortToken", [](auto& j, auto&) { j["controlToken"] = std::string(63, 'a'); },
                   "Instance token không hợp lệ."},
        RecordCase{"LongToken", [](auto& j, auto&) { j["controlToken"] = std::string(65, 'a'); },
                   "Instance token không hợp lệ."},
        RecordCase{"HostName", [](auto& j, auto&) { j["url"] = "http://localhost:4321"; },
                   "Instance URL không dùng địa chỉ loopback."},
        RecordCase{"LanAddress", [](auto& j, auto&) { j["url"] = "http://192.168.1.5:4321"; },
                   "Instance URL không dùng địa chỉ loopback."},
        RecordCase{"Path", [](auto& j, auto&) { j["url"] = "http://127.0.0.1:4321/x"; },
                   "Instance URL không đúng định dạng local an toàn."},
        RecordCase{"Query", [](auto& j, auto&) { j["url"] = "http://127.0.0.1:4321/?a=1"; },
                   "Instance URL không đúng định dạng local an toàn."},
        RecordCase{"OtherPort", [](auto& j, auto&) { j["url"] = "http://127.0.0.1:4322"; },
                   "Instance URL không đúng định dạng local an toàn."},
        RecordCase{"Https", [](auto& j, auto&) { j["url"] = "https://127.0.0.1:4321"; },
                   "Instance URL không đúng định dạng local an toàn."},
        RecordCase{"NotAUrl", [](auto& j, auto&) { j["url"] = "::"; }, "Instance URL không hợp lệ"}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

struct HostCase {
    const char* name;
    const char* host;
    const char* message;
};

class HostTest : public ShellTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostTest, NonLoopbackHostIsRefused) {
    env_["HOST"] = GetParam().host;
    auto r = run({"--console"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, kFatal + GetParam().message + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    Shell, HostTest,
    ::testing::Values(
        HostCase{"Lan", "192.168.1.10",
                 "HOST chỉ được dùng địa chỉ loopback 127.0.0.1 hoặc ::1; từ chối mở dashboard ra LAN/Internet."},
        HostCase{"AnyV4", "0.0.0.0",
                 "HOST chỉ được dùng địa chỉ loopback 127.0.0.1 hoặc ::1; từ chối mở dashboard ra LAN/Internet."},
        HostCase{"AnyV6", "::",
                 "HOST chỉ được dùng địa chỉ loopback 127.0.0.1 hoặc ::1; từ chối mở dashboard ra LAN/Internet."},
        HostCase{"Name", "localhost", "HOST không hợp lệ: localhost"}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

TEST_F(ShellTest, FailedTrayStartWritesTheErrorWithoutDialogWhenBrowserIsOff) {
    env_["HOST"] = "10.0.0.1";
    // An empty list asks for the start without a console. The error still has to reach standard
    // error, and a dialog waiting for a click would keep the program from ending.
    auto r = run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text,
              kFatal + "HOST chỉ được dùng địa chỉ loopback 127.0.0.1 hoặc ::1; từ chối mở dashboard ra LAN/Internet.\n\n");
}

TEST_F(ShellTest, ConfigurationErrorEndsTheStart) {
    // Zero is just below the lowest port allowed. The test needs this entry to win over the port
    // that options() fills in as well.
    env_["PORT"] = "0";
    auto r = run({"--console"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, kFatal + "PORT must be between 1 and 65535: number would be zero for non-zero type\n\n");
}

// The limit for starts that must succeed. The test with the held lock uses a much shorter wait for
// one that must not.
constexpr auto kReady = 30s;
// The last line of the start message, so the address and the data folder above it have been
// printed by the time it is seen.
constexpr std::string_view kConsoleHint = "Nhấn Ctrl+C để tắt.";

// The whole life of a console copy: start, record, health, a second start,
// --shutdown, the clean stop.
TEST_F(ShellTest, ConsoleCopyRunsIsFoundAgainAndStopsOnRequest) {
    auto first = start({"--console"});
    ASSERT_TRUE(first->wait_for_stdout(kConsoleHint, kReady)) << first->stdout_text() << first->stderr_text();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_NE(first->stdout_text().find("\nKorvanel V5.1.0 đang chạy tại " + url + "\nDữ liệu: " +
                                        (root() / "data").string() + "\nNhấn Ctrl+C để tắt.\n\n"),
              std::string::npos)
        << first->stdout_text();

    struct stat st {};
    ASSERT_EQ(::stat(instance_path().c_str(), &st), 0);
    // The mask drops the file type and leaves the permissions: read and write for the owner,
    // nothing for others, since the record carries the control token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The database and the files SQLite keeps beside it while it runs.
    for (const char* name : {"korvanel.sqlite", "korvanel.sqlite-wal", "korvanel.sqlite-shm"}) {
        // Checked while the copy runs, because SQLite normally removes the -wal and -shm files
        // when the last connection closes.
        ASSERT_EQ(::stat((root() / "data" / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    std::string text = temp_.read("data/instance.json");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    // The ordered type keeps the keys as they stand in the file; plain json would sort them and
    // make the comparison below meaningless.
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"appId", "pid", "port", "url", "root", "executable", "startedAt",
                                              "controlToken"}));
    EXPECT_EQ(j["appId"], "korvanel-native-v3");
    EXPECT_EQ(j["pid"], first->pid());
    EXPECT_EQ(j["port"], port_);
    EXPECT_EQ(j["url"], url);
    EXPECT_EQ(j["root"], root().string());
    const std::string token = j["controlToken"].get<std::string>();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    // The fraction may be missing or have 3, 6 or 9 digits, and the offset is written as +00:00,
    // not Z.
    EXPECT_TRUE(std::regex_match(j["startedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));

    auto health = korvanel::testing::http_get(url + "/health");
    ASSERT_TRUE(health.ok()) << health.error().full_text();
    EXPECT_EQ(health->status, 200);

    auto second = run({"--console"});
    // Finding a running copy is not an error: the second start names its address and ends with 0.
    EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
    EXPECT_EQ(second.stdout_text, "Korvanel đã chạy tại " + url + "\n");

    auto stop = run({"--shutdown"});
    EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
    EXPECT_EQ(stop.stdout_text, "Đã gửi lệnh tắt Korvanel an toàn.\n");
    // The client reports only that the request was sent, so the end of the first copy is awaited
    // separately. The log is read after that, once its last line can be there.
    EXPECT_EQ(first->wait_exit(15s), 0) << first->stderr_text();
    std::string log = log_text();
    EXPECT_NE(log.find("  INFO korvanel: Korvanel stopped cleanly"), std::string::npos) << log;
    // The token lets its holder stop the program, so it must not end up in a log.
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(ShellTest, Ipv6LoopbackCopyIsNamedInBracketsAndStopsOnRequest) {
    env_["HOST"] = "::1";
    auto p = start({"--console"});
    ASSERT_TRUE(p->wait_for_stdout(kConsoleHint, kReady)) << p->stdout_text() << p->stderr_text();
    auto j = nlohmann::json::parse(temp_.read("data/instance.json"));
    // An IPv6 address contains colons itself, so without brackets the port could not be told from
    // it. The --shutdown below has to read this form back.
    EXPECT_EQ(j["url"], "http://[::1]:" + std::to_string(port_));
    auto stop = run({"--shutdown"});
    EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
    EXPECT_EQ(p->wait_exit(15s), 0);
}

TEST_F(ShellTest, WrongControlTokenIsRefusedByTheRunningCopy) {
    auto p = start({"--console"});
    ASSERT_TRUE(p->wait_for_stdout(kConsoleHint, kReady)) << p->stdout_text() << p->stderr_text();
    auto j = nlohmann::ordered_json::parse(temp_.read("data/instance.json"));
    // Still 64 characters, so the client's own length check lets it pass and the refusal comes
    // from the running copy as a 401.
    j["controlToken"] = std::string(64, '0');
    write_instance(j);
    auto stop = run({"--shutdown"});
    EXPECT_EQ(stop.exit_code, 1);
    EXPECT_EQ(stop.stderr_text, kFatal + "Korvanel từ chối lệnh tắt (HTTP 401).\n\n");
    // A refused request must leave the copy running.
    EXPECT_TRUE(p->is_running());
}

// A copy that holds the lock without answering (starting or stopping) is
// waited for; a leftover record of it does not confirm it.
TEST_F(ShellTest, HeldLockIsWaitedForUntilReleased) {
    // Nothing is expected to answer at this port, so the record must not make the new start report
    // a running copy and end.
    write_instance(instance_record(korvanel::testing::free_port()));
    auto held = korvanel::platform::FolderLock::open(root() / "data" / "korvanel.lock");
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(*held->try_lock(), korvanel::platform::LockAttempt::locked);
    auto p = start({"--console"});
    EXPECT_FALSE(p->wait_for_stdout(kConsoleHint, 1500ms));
    // Silence alone could also mean that the program gave up; still running shows that it waits.
    EXPECT_TRUE(p->is_running());
    { auto release = std::move(held).value(); }
    // The lock was moved into a variable that ended with its block, which released it, and the
    // waiting start can go on.
    ASSERT_TRUE(p->wait_for_stdout(kConsoleHint, kReady)) << p->stdout_text() << p->stderr_text();
    p->send_signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(15s), 0);
}

TEST_F(ShellTest, InterruptStopsCleanly) {
    auto p = start({"--console"});
    ASSERT_TRUE(p->wait_for_stdout(kConsoleHint, kReady)) << p->stdout_text() << p->stderr_text();
    // The signal a terminal sends for Ctrl+C.
    p->send_signal(SIGINT);
    EXPECT_EQ(p->wait_exit(15s), 0) << p->stderr_text();
    EXPECT_NE(log_text().find("Korvanel stopped cleanly"), std::string::npos);
}

TEST_F(ShellTest, OccupiedPortMovesToTheNext) {
    // Declared before the program, so it is destroyed after it and the port stays taken for the
    // whole test.
    PortHolder busy;
    ASSERT_TRUE(busy.ok());
    port_ = busy.port();
    auto p = start({"--console"});
    ASSERT_TRUE(p->wait_for_stdout(kConsoleHint, kReady)) << p->stdout_text() << p->stderr_text();
    // The next free port: usually the one right after, but another test
    // running beside this one may hold that one too.
    const std::string out = p->stdout_text();
    const std::string prefix = "http://127.0.0.1:";
    const auto at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    // stoi stops at the first character that is not a digit, here the line break after the
    // address.
    const int shown = std::stoi(out.substr(at + prefix.size()));
    EXPECT_GT(shown, busy.port()) << out;
    // With 40000 taken, the 200 tries run from 40000 to 40199, so the port shown lies between
    // 40001 and 40199.
    EXPECT_LT(shown, busy.port() + 200) << out;  // the program tries 200 ports
    p->send_signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(15s), 0);
}

}  // namespace
