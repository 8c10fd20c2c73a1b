// Starts the real korvanel binary on a fresh temporary root, for integration
// tests that check it from outside.
//
//   auto app = RunningProgram::start({.args = {"--console"}});
//   ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(20)));
//   auto r = http_get(app->base_url() + "/health");
//   app->send_signal(SIGINT);
//   EXPECT_EQ(app->wait_exit(std::chrono::seconds(10)), 0);
//
// The child gets this process's environment plus KORVANEL_ROOT=<root>,
// KORVANEL_NO_BROWSER=1, PORT=<a free port> and `env` (which wins), with
// standard input from /dev/null and standard output and error captured in
// files under the root's "test-output" folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/net/http_client.h"
#include "harness/temp_root.h"

namespace korvanel::testing {

struct ProgramOptions {
    // Empty: binary_path(). A test that installs an update runs a copy of
    // the binary inside its root instead.
    std::filesystem::path program{};
    std::vector<std::string> args{};
    std::map<std::string, std::string> env{};
    // Empty: a new temporary root owned by the RunningProgram.
    std::filesystem::path root{};
    // 0: a free port.
    std::uint16_t port = 0;
    // Given: the program reads this text on standard input (else nothing).
    std::optional<std::string> stdin_text{};
    // Where its output is captured; empty: the root's "test-output" (a test
    // whose root refuses writes keeps it elsewhere).
    std::filesystem::path output_dir{};
};

class RunningProgram {
public:
    // $KORVANEL_BINARY_DIR/src/main/korvanel.
    static std::filesystem::path binary_path();
    // Throws std::runtime_error when the binary cannot be started.
    static std::unique_ptr<RunningProgram> start(ProgramOptions options);
    ~RunningProgram();  // kills a child that is still running

    int pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& root() const { return root_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::string stdout_text() const;
    std::string stderr_text() const;
    // Polls the captured output for `text`.
    bool wait_for_stdout(std::string_view text, std::chrono::milliseconds limit) const;
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds limit) const;
    // Polls GET /health until it answers 200.
    bool wait_for_health(std::chrono::milliseconds limit) const;

    void send_signal(int signal) const;
    // The exit code (128 + signal number when killed by a signal), or nullopt
    // when it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool is_running();

private:
    RunningProgram() = default;
    std::unique_ptr<TempRoot> owned_root_;
    std::filesystem::path root_;
    std::filesystem::path stdout_file_, stderr_file_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
    std::optional<int> exit_code_;
};

// Runs the program to its end (for modes that exit by themselves, e.g.
// --shutdown or a wrong argument list): exit code and captured output.
struct ProgramRun {
    int exit_code = -1;
    std::string stdout_text;
    std::string stderr_text;
};
ProgramRun run_program(ProgramOptions options, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A tiny blocking HTTP client for tests: direct connection, no redirects.
Result<net::HttpResponse> http_get(const std::string& url, net::HeaderList headers = {},
                                   std::chrono::milliseconds limit = std::chrono::seconds(5));
Result<net::HttpResponse> http_post(const std::string& url, std::string body, net::HeaderList headers = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace korvanel::testing
