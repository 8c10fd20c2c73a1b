/*
 * Spawns the korvanel binary with its output going to files and then watches it by polling: the
 * output files for text, /health for an answer, waitpid for its end. start() settles the root, the
 * port and the file names before the spawn, since the child's environment and redirections are
 * built from them. pid_ and exit_code_ carry the state afterwards: the code is filled in once,
 * when is_running() reaps the child, and wait_exit() and the destructor rely on it.
 */
#include "harness/running_program.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"

namespace korvanel::testing {

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Asks before it looks at the clock, so a limit of 0 still gives one check. The limit does not cut
// off a running check: a slow `done` can end later than the deadline.
bool poll_until(std::chrono::milliseconds limit, const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// As a shell reports it: an exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::filesystem::path RunningProgram::binary_path() {
    // The environment wins so a test can point at another build; the build
    // folder this harness was compiled in is the default.
    const char* dir = std::getenv("KORVANEL_BINARY_DIR");
    // A variable set to nothing counts as unset.
    if (dir == nullptr || *dir == '\0') dir = KORVANEL_TEST_BUILD_DIR;
    return std::filesystem::path(dir) / "src" / "main" / "korvanel";
}

std::unique_ptr<RunningProgram> RunningProgram::start(ProgramOptions options) {
    std::unique_ptr<RunningProgram> p(new RunningProgram());
    if (options.root.empty()) {
        p->owned_root_ = std::make_unique<TempRoot>("korvanel-app");
        p->root_ = p->owned_root_->path();
    } else {
        p->root_ = options.root;
    }
    p->port_ = options.port != 0 ? options.port : free_port();
    const auto out_dir = options.output_dir.empty() ? p->root_ / "test-output" : options.output_dir;
    std::filesystem::create_directories(out_dir);
    static int run_counter = 0;
    // Process id and counter keep apart the files of several runs that share a root or an output
    // folder, such as a restart on the same root.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++run_counter);
    p->stdout_file_ = out_dir / ("stdout-" + tag + ".txt");
    p->stderr_file_ = out_dir / ("stderr-" + tag + ".txt");

    platform::SpawnOptions spawn;
    spawn.program = options.program.empty() ? binary_path() : options.program;
    spawn.args = options.args;
    spawn.env_overrides = {
        {"KORVANEL_ROOT", p->root_.string()},
        {"KORVANEL_NO_BROWSER", "1"},
        {"PORT", std::to_string(p->port_)},
    };
    // Assigned last, so a test's value replaces the three above. port_ does not follow a PORT
    // given here and base_url() is built from port_, so another port belongs in `options.port`.
    for (const auto& [k, v] : options.env) spawn.env_overrides[k] = v;
    spawn.new_session = false;
    spawn.stdin_from_null = true;
    if (options.stdin_text) {
        const auto in_file = out_dir / ("stdin-" + tag + ".txt");
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before the child opens it.
        std::ofstream(in_file, std::ios::binary) << *options.stdin_text;
        spawn.stdin_file = in_file;
    }
    spawn.stdout_file = p->stdout_file_;
    spawn.stderr_file = p->stderr_file_;
    auto pid = platform::spawn_detached(spawn);
    // pid_ is still -1 here, so the destructor that runs on this throw signals nobody and just
    // lets go of an owned root.
    if (!pid.ok()) throw std::runtime_error(pid.error().full_text());
    p->pid_ = *pid;
    return p;
}

RunningProgram::~RunningProgram() {
    // Once the child is reaped its id may belong to another process, hence the look at exit_code_.
    // Waiting after the kill leaves no zombie, and it ends the child before owned_root_, destroyed
    // after this body, removes the folder.
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string RunningProgram::stdout_text() const { return read_file(stdout_file_); }
std::string RunningProgram::stderr_text() const { return read_file(stderr_file_); }

bool RunningProgram::wait_for_stdout(std::string_view text, std::chrono::milliseconds limit) const {
    // Reads the whole file anew on every try, so text that arrives in two writes is still found.
    return poll_until(limit, [&] { return stdout_text().find(text) != std::string::npos; });
}

bool RunningProgram::wait_for_stderr(std::string_view text, std::chrono::milliseconds limit) const {
    return poll_until(limit, [&] { return stderr_text().find(text) != std::string::npos; });
}

bool RunningProgram::wait_for_health(std::chrono::milliseconds limit) const {
    return poll_until(limit, [&] {
        // One second per try, so that a connection that hangs during start-up does not use up the
        // whole limit.
        auto r = http_get(base_url() + "/health", {}, std::chrono::milliseconds(1000));
        return r.ok() && r->status == 200;
    });
}

void RunningProgram::send_signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

// Also collects the exit code: waitpid gives a child's status just once, so it is kept in
// exit_code_ and later calls answer from there. A waitpid error counts as not running and leaves
// the code empty.
bool RunningProgram::is_running() {
    if (exit_code_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exit_code_ = decode_status(status);
        return false;
    }
    return r == 0;
}

std::optional<int> RunningProgram::wait_exit(std::chrono::milliseconds limit) {
    poll_until(limit, [&] { return !is_running(); });
    return exit_code_;
}

ProgramRun run_program(ProgramOptions options, std::chrono::milliseconds limit) {
    auto p = RunningProgram::start(std::move(options));
    ProgramRun run;
    const auto code = p->wait_exit(limit);
    // -1 stands for a run that outlived `limit`; `p` then kills it on return. The output is read
    // first because an owned root goes away with `p`, files included.
    run.exit_code = code.value_or(-1);
    run.stdout_text = p->stdout_text();
    run.stderr_text = p->stderr_text();
    return run;
}

Result<net::HttpResponse> http_get(const std::string& url, net::HeaderList headers, std::chrono::milliseconds limit) {
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = std::move(headers);
    req.timeout = limit;
    req.connect_timeout = limit;
    return net::HttpClient().perform(std::move(req));
}

Result<net::HttpResponse> http_post(const std::string& url, std::string body, net::HeaderList headers,
                                    std::chrono::milliseconds limit) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.timeout = limit;
    req.connect_timeout = limit;
    return net::HttpClient().perform(std::move(req));
}

}  // namespace korvanel::testing
