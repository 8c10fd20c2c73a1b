// The real program killed (SIGKILL, as by the system or a power cut) at one
// of its own system calls, through strace's fault injection: a traced run
// first lists the calls that touch the files of interest, each as strace's
// injection counts it (the n-th call of that name by that thread); each
// chosen point is then one run of the program, killed on entering that call.
//
//   auto points = calls_touching({.root = traced}, {"pwrite64", "fdatasync"}, {"/data/korvanel.sqlite"});
//   kill_at_each(spread(points, 40), {}, copy_prepared_root, start_again_and_look);
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/running_program.h"

namespace korvanel::testing {

struct KillPoint {
    std::string syscall;  // "pwrite64"
    int nth = 0;          // its count in the calling thread, from 1 (strace's when=)
    std::string call;     // the traced line, for the failure message
};

// strace where the test may use it (the machine's package); empty when missing.
std::filesystem::path strace_path();

// Runs the program under strace until its start-up is done (it prints where
// the dashboard is) and stops it; gives, in order, the calls of `syscalls`
// made before then whose traced line (paths of descriptors included) names
// one of `watched`.
std::vector<KillPoint> calls_touching(ProgramOptions options, const std::vector<std::string>& syscalls,
                                      const std::vector<std::string>& watched);

// At most `count` of `points`, spread evenly from the first to the last.
std::vector<KillPoint> spread(const std::vector<KillPoint>& points, std::size_t count);

// Runs the program under strace, killed on entering `point`; fails when it
// exits otherwise or gets through its start-up alive.
::testing::AssertionResult killed_at(ProgramOptions options, const KillPoint& point);

// Kills the program at each of `points` in turn, each time on a fresh root
// that `prepare` fills (nothing to do for a first start), then calls `check`
// on that root. strace counts each thread's calls and the threads share
// the work a little differently from run to run, so a point a run does not
// reach is skipped; more than one in ten skipped fails.
void kill_at_each(const std::vector<KillPoint>& points, const ProgramOptions& options,
                  const std::function<void(const std::filesystem::path& root)>& prepare,
                  const std::function<void(const std::filesystem::path& root, const KillPoint& point)>& check);

// Names under `root` (recursively) that a write cut off may have left: a
// ".tmp..." entry or a file ending in ".tmp", a SQLite rollback journal.
std::vector<std::string> leftovers_under(const std::filesystem::path& root);

}  // namespace korvanel::testing
