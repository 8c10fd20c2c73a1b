// Child processes that must never outlive their purpose: a speech tool run,
// the owned browser, a decode worker. Every process a job starts, and every
// process those start in turn, ends when the job is closed (or when this
// program dies), and is reaped.
//
// How it holds on Linux, which has no job object for an unprivileged program:
// - each child starts in a new session, so it and the descendants that keep
//   its session or process group are found by their ids;
// - the child gets SIGKILL when its parent thread ends (PR_SET_PDEATHSIG);
//   the death signal follows the spawning thread, not the process, so every
//   child is started from one long-lived thread ("korvanel-jobs") that lives
//   until the program exits;
// - the program is a child subreaper, so a descendant whose parent ended is
//   handed to us rather than to init, and it is reaped here;
// - descendants that left the session are found by reading /proc: the parent
//   links from the job's members, checked every second while a job is open
//   and again when it closes. A process that is started and orphaned between
//   two checks while it left the session is counted to the jobs that lost a
//   member in that second.
// Processes are told apart by pid and start time, so a reused pid is never
// signalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace korvanel::platform {

// What the child's environment holds. Nothing of ours passes unless asked
// for: a child sees the variables named in `inherit` (when this process has
// them) and then `set` on top; `inherit_all` passes the whole environment.
struct ChildEnvironment {
    bool inherit_all = false;
    std::vector<std::string> inherit;
    std::map<std::string, std::string> set;

    static ChildEnvironment exactly(std::map<std::string, std::string> vars) {
        ChildEnvironment e;
        e.set = std::move(vars);
        return e;
    }
    static ChildEnvironment allow(std::vector<std::string> names, std::map<std::string, std::string> vars = {}) {
        ChildEnvironment e;
        e.inherit = std::move(names);
        e.set = std::move(vars);
        return e;
    }
    static ChildEnvironment whole(std::map<std::string, std::string> vars = {}) {
        ChildEnvironment e;
        e.inherit_all = true;
        e.set = std::move(vars);
        return e;
    }
};

enum class ChildStream {
    null,     // /dev/null
    pipe,     // a pipe whose other end the caller gets
    inherit,  // this program's own stream
};

// A pipe beyond the three standard streams, placed at `child_fd` (3 or more)
// in the child. `child_writes`: the child writes and we read; otherwise we
// write and the child reads.
struct ExtraPipe {
    int child_fd = 3;
    bool child_writes = false;
};

// A resource limit set in the child before the program starts (setrlimit
// resource number, soft and hard value).
struct ChildLimit {
    int resource = 0;
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// A confined worker's limits: its CPU seconds, its writable memory (the data
// limit bounds what it writes to, heap, anonymous maps and stacks; an
// address-space limit also counted the C library's untouched arena
// reservations and left malloc failing over to one map per allocation), and
// no core file.
std::vector<ChildLimit> worker_limits(std::uint64_t cpu_seconds, std::uint64_t memory_bytes);

struct ChildSpawn {
    std::filesystem::path program;  // absolute path; no shell, no PATH search
    std::vector<std::string> args;  // argv[1..]
    std::optional<std::filesystem::path> working_folder;
    ChildEnvironment environment;   // empty by default
    ChildStream stdin_mode = ChildStream::null;
    ChildStream stdout_mode = ChildStream::pipe;
    ChildStream stderr_mode = ChildStream::pipe;
    std::vector<ExtraPipe> extra_pipes;
    int nice = 0;  // 0..19 added to our priority: higher runs the child lower
    std::vector<ChildLimit> limits;
    // The child (and what it runs) can start no other process: fork, vfork
    // and clone without CLONE_THREAD fail with EPERM; threads still start.
    bool single_process = false;
};

// Our ends of the child's pipes.
struct SpawnedChild {
    int pid = 0;
    UniqueFd stdin_pipe;   // write end, when stdin_mode is pipe
    UniqueFd stdout_pipe;  // read end, when stdout_mode is pipe
    UniqueFd stderr_pipe;  // read end, when stderr_mode is pipe
    std::map<int, UniqueFd> extra;  // by the child's descriptor number
};

struct ChildExit {
    std::optional<int> code;    // exit status when the child exited
    std::optional<int> signal;  // signal number when a signal ended it
    // The shell's view: the exit code, or 128 + the signal number.
    int shell_code() const { return code ? *code : 128 + signal.value_or(0); }
    bool success() const { return code && *code == 0; }
};

class ProcessJob {
public:
    // Errors: "process_job_failed" when the job thread cannot start.
    static Result<std::unique_ptr<ProcessJob>> create();
    ~ProcessJob();  // close()
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;

    // Starts a child in this job. Errors: "process_spawn_failed" with the
    // system error as cause (a missing program, a bad working folder, ...);
    // "process_job_closed" after close().
    Result<SpawnedChild> spawn(const ChildSpawn& options);

    // Waits until the child `pid` of this job has ended, at most `limit`.
    // nullopt when it is still running at the limit. The job reaps the child;
    // callers never call waitpid on it. Error "process_unknown" for a pid the
    // job did not start.
    Result<std::optional<ChildExit>> wait(int pid, std::chrono::milliseconds limit);

    // Sends `signal` to the child `pid` (only to it; its descendants stay).
    // A child that already ended is not an error.
    Status send_signal(int pid, int signal);

    // Kills every process of the job (the children, their sessions and
    // process groups, and the descendants that left them), and reaps them.
    // Waits a few seconds at most; error "process_job_leftover" when a
    // process would not die (stuck in the kernel). Later calls do nothing.
    Status close();

    // Pids of the job's processes still alive as of now (a fresh /proc read).
    std::vector<int> members();

    struct State;

private:
    explicit ProcessJob(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace korvanel::platform
