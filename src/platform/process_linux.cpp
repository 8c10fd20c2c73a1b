#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/direct_children_linux.h"
#include "platform/system_error_linux.h"

extern char** environ;

namespace korvanel::platform {

namespace detail {
namespace {
// Never destroyed, like the job thread that reads them: the thread sweeps
// until the process ends, after the static objects are gone.
std::set<int>& direct_children() {
    static auto* pids = new std::set<int>();
    return *pids;
}
}  // namespace

std::mutex& direct_children_mutex() {
    static auto* mu = new std::mutex();
    return *mu;
}
void note_direct_child(int pid) { direct_children().insert(pid); }
bool is_direct_child(int pid) { return direct_children().count(pid) != 0; }
void forget_direct_children_except(const std::function<bool(int)>& still_there) {
    std::erase_if(direct_children(), [&](int pid) { return !still_there(pid); });
}

ChildExit decode_wait_status(int status) {
    ChildExit x;
    if (WIFEXITED(status)) x.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) x.signal = WTERMSIG(status);
    return x;
}
}  // namespace detail

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return Error("executable_path_failed", "cannot find this program's executable")
            .with_cause(Error("system_error", ec.message()));
    }
    return p;
}

Result<std::vector<std::string>> launch_arguments() {
    // NUL-separated, the program's name first.
    std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) {
        return Error("launch_arguments_failed", "cannot read this program's arguments")
            .with_cause(detail::system_error(errno, "/proc/self/cmdline"));
    }
    std::string bytes;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        args.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

void mark_descriptors_close_on_exec(int from) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd < from || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
}

Result<int> spawn_detached(const SpawnOptions& options) {
    auto fail = [](int err, const std::string& what) {
        return Error("process_spawn_failed", what).with_cause(detail::system_error(err, "posix_spawn"));
    };
    if (!options.program.is_absolute()) return fail(EINVAL, "program path is not absolute");

    std::vector<std::string> argv_text;
    argv_text.push_back(options.program.string());
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string name(entry.substr(0, eq));
        if (options.env_overrides.count(name) != 0) continue;
        env_text.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env_overrides) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Libraries may have opened descriptors without O_CLOEXEC; the child must
    // inherit neither the folder lock nor the listening socket.
    mark_descriptors_close_on_exec(3);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.working_folder) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_folder->c_str());
    }
    if (options.stdin_file) {
        posix_spawn_file_actions_addopen(&actions, 0, options.stdin_file->c_str(), O_RDONLY, 0);
    } else if (options.stdin_from_null) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.stdout_file) {
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (options.stderr_file) {
        posix_spawn_file_actions_addopen(&actions, 2, options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    // The child starts with no blocked signals and default dispositions, not
    // the mask our signal watcher installed.
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&reset, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &reset);

    pid_t pid = 0;
    std::unique_lock noted(detail::direct_children_mutex());
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    if (rc == 0) detail::note_direct_child(pid);
    noted.unlock();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(rc, "cannot start " + options.program.string());
    return static_cast<int>(pid);
}

Result<std::optional<ChildExit>> wait_detached(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return std::optional<ChildExit>(detail::decode_wait_status(status));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            return Error("process_wait_failed", "cannot wait for process " + std::to_string(pid))
                .with_cause(detail::system_error(errno, "waitpid"));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<ChildExit>();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), deadline - now));
    }
}

void end_detached(int pid, int signal) {
    ::kill(pid, signal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void reap_detached_later(int pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until the program exits.
    }
}

Result<int> spawn_self(std::vector<std::string> args, std::filesystem::path working_folder,
                       std::map<std::string, std::string> env_overrides) {
    KV_TRY(auto exe, executable_path());
    SpawnOptions o;
    o.program = std::move(exe);
    o.args = std::move(args);
    o.working_folder = std::move(working_folder);
    o.env_overrides = std::move(env_overrides);
    return spawn_detached(o);
}

}  // namespace korvanel::platform
