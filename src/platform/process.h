// Starting this program again (the restart after a staged restore), and
// other child processes, with an argument vector only: no shell ever parses
// anything. Every descriptor of ours is close-on-exec, so a child inherits
// neither the folder lock nor the listening port.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/process_job.h"  // ChildExit

namespace korvanel::platform {

// The running executable's full path (/proc/self/exe resolved).
Result<std::filesystem::path> executable_path();

// The arguments this process was started with, without the program's name.
Result<std::vector<std::string>> launch_arguments();

struct SpawnOptions {
    std::filesystem::path program;      // absolute path
    std::vector<std::string> args;      // argv[1..]
    std::optional<std::filesystem::path> working_folder;
    // Variables set (or replaced) on top of this process's environment.
    std::map<std::string, std::string> env_overrides;
    bool new_session = true;  // detach from our terminal's job control
    // Standard streams are inherited unless redirected here; output files are
    // created or truncated, owner-only.
    bool stdin_from_null = false;
    std::optional<std::filesystem::path> stdin_file;  // read from this file instead
    std::optional<std::filesystem::path> stdout_file;
    std::optional<std::filesystem::path> stderr_file;
};

// Starts the program and returns its process id without waiting for it.
// Error "process_spawn_failed" with the system error as cause.
Result<int> spawn_detached(const SpawnOptions& options);

// spawn_detached of executable_path().
Result<int> spawn_self(std::vector<std::string> args, std::filesystem::path working_folder,
                       std::map<std::string, std::string> env_overrides);

// Waits at most `limit` for a child started by spawn_detached to end, and
// reaps it (an interrupted wait is taken up again); nullopt while it still
// runs at the limit, so `limit` 0 only looks. Error "process_wait_failed"
// when it is not a child of ours to wait for (reaped already).
Result<std::optional<ChildExit>> wait_detached(int pid, std::chrono::milliseconds limit);

// Sends `signal` to a child started by spawn_detached and reaps it.
void end_detached(int pid, int signal);

// Reaps a child started by spawn_detached whenever it ends, from a thread of
// its own: a child handed off and never waited for leaves no zombie.
void reap_detached_later(int pid);

// Every open descriptor from `from` upward gets FD_CLOEXEC (a safety net for
// descriptors opened by libraries without it).
void mark_descriptors_close_on_exec(int from = 3);

}  // namespace korvanel::platform
