// The real binary on a fresh temporary root: argument handling, the console
// start, the instance file, a second start, --shutdown, Ctrl+C and the
// listener rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/http_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One run of the program with its output in files.
class Program {
public:
    Program(const fs::path& dir, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        static int counter = 0;
        std::string tag = std::to_string(++counter);
        out_ = dir / ("out-" + tag);
        err_ = dir / ("err-" + tag);
        const char* bin = std::getenv("KORVANEL_BINARY_DIR");
        std::string exe = std::string(bin ? bin : ".") + "/src/main/korvanel";
        std::vector<std::string> argv_s{exe};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s;
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<char*> argv_p, env_p;
        for (auto& s : argv_s) argv_p.push_back(s.data());
        for (auto& s : env_s) env_p.push_back(s.data());
        argv_p.push_back(nullptr);
        env_p.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv_p.data(), env_p.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    // The exit code, or nothing when it has not ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            int st;
            if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (status_) return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    fs::path out_, err_;
    std::optional<int> status_;
};

// A listening socket on 127.0.0.1 that stays open while the object lives.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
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
    ~PortHolder() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that was free a moment ago, with the next few free as well as far as
// one can tell.
std::uint16_t free_port() {
    PortHolder p;
    return p.port();
}

const std::string kFatal = "\nKorvanel không thể khởi động:\n";

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvanel-shell-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        env_ = {{"KORVANEL_ROOT", root_.string()},
                {"KORVANEL_NO_BROWSER", "1"},
                {"NO_COLOR", "1"},
                {"HOME", root_.string()},
                {"PATH", "/usr/bin:/bin"},
                {"PORT", std::to_string(free_port())}};
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::unique_ptr<Program> start(const std::vector<std::string>& args) {
        return std::make_unique<Program>(root_, args, env_);
    }
    fs::path instance_path() const { return root_ / "data" / "instance.json"; }
    void write_instance(const nlohmann::ordered_json& j) {
        fs::create_directories(root_ / "data");
        std::ofstream(instance_path()) << j.dump(2);
    }
    nlohmann::ordered_json instance_record(std::uint16_t port) const {
        return {{"appId", "korvanel-native-v3"}, {"pid", 1},
                {"port", port},                   {"url", "http://127.0.0.1:" + std::to_string(port)},
                {"root", root_.string()},         {"executable", "/usr/bin/korvanel"},
                {"startedAt", "2026-01-15T10:20:30+00:00"}, {"controlToken", std::string(64, 'a')}};
    }
    std::string todays_log() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(root_ / "logs")) text += read_file(entry.path());
        return text;
    }
    fs::path root_;
    std::map<std::string, std::string> env_;
};

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    bool usage_error;  // else: nothing printed at all
};

class ArgsTest : public ShellTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ArgsTest, RefusedArgumentLists) {
    const ArgsCase& tc = GetParam();
    auto p = start(tc.args);
    EXPECT_EQ(p->wait(), tc.code);
    if (tc.usage_error) {
        EXPECT_EQ(p->err(), kFatal + "Tham số không hợp lệ. Dùng Korvanel.exe, --console hoặc --shutdown.\n\n");
    } else {
        EXPECT_EQ(p->err(), "");
    }
    EXPECT_EQ(p->out(), "");
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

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
    auto p = start({"--shutdown"});
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->out(), "Korvanel không chạy.\n");
    // --shutdown never starts logging.
    EXPECT_TRUE(fs::is_empty(root_ / "logs"));
}

TEST_F(ShellTest, ShutdownWithLeftoverInstanceFileCannotConnect) {
    write_instance(instance_record(free_port()));
    auto p = start({"--shutdown"});
    EXPECT_EQ(p->wait(), 1);
    EXPECT_NE(p->err().find(kFatal + "Không kết nối được tới Korvanel đang chạy"), std::string::npos) << p->err();
}

struct RecordCase {
    const char* name;
    std::function<void(nlohmann::ordered_json&, const fs::path& root)> change;
    const char* message;
};

class RecordTest : public ShellTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, ShutdownClientRefusesTheRecord) {
    auto j = instance_record(4321);
    GetParam().change(j, root_);
    write_instance(j);
    auto p = start({"--shutdown"});
    EXPECT_EQ(p->wait(), 1);
    EXPECT_NE(p->err().find(kFatal + GetParam().message), std::string::npos) << p->err();
}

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
    auto p = start({"--console"});
    EXPECT_EQ(p->wait(), 1);
    EXPECT_EQ(p->err(), kFatal + GetParam().message + "\n\n");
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

TEST_F(ShellTest, ConfigurationErrorEndsTheStart) {
    env_["PORT"] = "0";
    auto p = start({"--console"});
    EXPECT_EQ(p->wait(), 1);
    EXPECT_EQ(p->err(), kFatal + "PORT must be between 1 and 65535: number would be zero for non-zero type\n\n");
}

// The whole life of a console copy: start, record, health, a second start,
// --shutdown, the clean stop.
TEST_F(ShellTest, ConsoleCopyRunsIsFoundAgainAndStopsOnRequest) {
    auto first = start({"--console"});
    ASSERT_TRUE(first->wait_for_output("Nhấn Ctrl+C để tắt.")) << first->out() << first->err();
    const std::string port = env_["PORT"];
    const std::string url = "http://127.0.0.1:" + port;
    EXPECT_NE(first->out().find("\nKorvanel V5.1.0 đang chạy tại " + url + "\nDữ liệu: " + (root_ / "data").string() +
                                "\nNhấn Ctrl+C để tắt.\n\n"),
              std::string::npos)
        << first->out();

    struct stat st {};
    ASSERT_EQ(::stat(instance_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = read_file(instance_path());
    EXPECT_NE(text.back(), '\n');
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"appId", "pid", "port", "url", "root", "executable", "startedAt",
                                              "controlToken"}));
    EXPECT_EQ(j["appId"], "korvanel-native-v3");
    EXPECT_EQ(j["pid"], first->pid());
    EXPECT_EQ(j["port"], std::stoi(port));
    EXPECT_EQ(j["url"], url);
    EXPECT_EQ(j["root"], root_.string());
    EXPECT_TRUE(std::regex_match(j["controlToken"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(j["startedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
    EXPECT_EQ(todays_log().find(j["controlToken"].get<std::string>()), std::string::npos);

    korvanel::net::HttpClient client;
    auto health = client.perform({.method = "GET", .url = url + "/health"});
    ASSERT_TRUE(health.ok()) << health.error().full_text();
    EXPECT_EQ(health->status, 200);

    auto second = start({"--console"});
    EXPECT_EQ(second->wait(), 0);
    EXPECT_EQ(second->out(), "Korvanel đã chạy tại " + url + "\n");

    auto stop = start({"--shutdown"});
    EXPECT_EQ(stop->wait(), 0) << stop->err();
    EXPECT_EQ(stop->out(), "Đã gửi lệnh tắt Korvanel an toàn.\n");
    EXPECT_EQ(first->wait(), 0) << first->err();
    EXPECT_NE(todays_log().find("  INFO korvanel: Korvanel stopped cleanly"), std::string::npos) << todays_log();
}

TEST_F(ShellTest, InterruptStopsCleanly) {
    auto p = start({"--console"});
    ASSERT_TRUE(p->wait_for_output("Nhấn Ctrl+C để tắt.")) << p->out() << p->err();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 0) << p->err();
    EXPECT_NE(todays_log().find("Korvanel stopped cleanly"), std::string::npos);
}

TEST_F(ShellTest, OccupiedPortMovesToTheNext) {
    PortHolder busy;
    ASSERT_TRUE(busy.ok());
    env_["PORT"] = std::to_string(busy.port());
    auto p = start({"--console"});
    ASSERT_TRUE(p->wait_for_output("Nhấn Ctrl+C để tắt.")) << p->out() << p->err();
    EXPECT_NE(p->out().find("http://127.0.0.1:" + std::to_string(busy.port() + 1) + "\n"), std::string::npos)
        << p->out();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
}

}  // namespace
