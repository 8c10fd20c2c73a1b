#include "platform/process_job.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "harness/eventually.h"
#include "harness/temp_root.h"

namespace korvanel::platform {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::eventually;

std::string read_all(UniqueFd& fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void write_all(UniqueFd& fd, const std::string& text) {
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Alive means running or stopped: a zombie has ended already.
bool alive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone(int pid) { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat").good(); }

ChildSpawn sh(std::string script) {
    ChildSpawn s;
    s.program = "/bin/sh";
    s.args = {"-c", std::move(script)};
    s.environment = ChildEnvironment::allow({"PATH"});
    return s;
}

struct Ran {
    ChildExit exit;
    std::string out, err;
};

Ran run(ProcessJob& job, const ChildSpawn& s) {
    auto child = job.spawn(s);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().full_text());
    if (!child.ok()) return {};
    Ran r;
    if (child->stdout_pipe) r.out = read_all(child->stdout_pipe);
    if (child->stderr_pipe) r.err = read_all(child->stderr_pipe);
    auto exit = job.wait(child->pid, 10s);
    EXPECT_TRUE(exit.ok() && exit->has_value());
    if (exit.ok() && exit->has_value()) r.exit = **exit;
    return r;
}

std::unique_ptr<ProcessJob> new_job() {
    auto job = ProcessJob::create();
    EXPECT_TRUE(job.ok());
    return std::move(job).value();
}

TEST(ProcessJob, ChildSeesOnlyItsOwnStreamsDescriptorsAndEnvironment) {
    auto job = new_job();
    ::setenv("KORVANEL_JOB_TEST_SECRET", "hidden", 1);
    struct Case {
        const char* name;
        ChildEnvironment env;
        std::string want;
    };
    const Case cases[] = {
        {"exact", ChildEnvironment::exactly({{"A", "1"}}), "A=1\n"},
        {"allow-list", ChildEnvironment::allow({"KORVANEL_JOB_TEST_SECRET", "NOT_SET_HERE"}, {{"B", "2"}}),
         "B=2\nKORVANEL_JOB_TEST_SECRET=hidden\n"},
    };
    for (const auto& c : cases) {
        ChildSpawn s;
        s.program = "/usr/bin/env";
        s.environment = c.env;
        const auto r = run(*job, s);
        EXPECT_EQ(r.out, c.want) << c.name;
    }
    ChildSpawn whole;
    whole.program = "/usr/bin/env";
    whole.environment = ChildEnvironment::whole();
    EXPECT_NE(run(*job, whole).out.find("KORVANEL_JOB_TEST_SECRET=hidden"), std::string::npos);

    // Standard input is /dev/null; nothing of ours leaks past descriptor 2.
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
    const auto r = run(*job, sh("cat; echo err >&2; ls /proc/$$/fd"));
    ::close(leaked);
    EXPECT_EQ(r.out, "0\n1\n2\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_TRUE(r.exit.success());
}

TEST(ProcessJob, PipesReachTheChildOnStandardInputAndOnMappedDescriptors) {
    auto job = new_job();
    auto s = sh("read a; read b <&3; echo \"$a $b\" >&4; ls /proc/$$/fd");
    s.stdin_mode = ChildStream::pipe;
    s.extra_pipes = {{3, false}, {4, true}};
    auto child = job->spawn(s);
    ASSERT_TRUE(child.ok()) << child.error().full_text();
    write_all(child->stdin_pipe, "one\n");
    write_all(child->extra.at(3), "two\n");
    child->stdin_pipe.reset();
    child->extra.at(3).reset();
    EXPECT_EQ(read_all(child->extra.at(4)), "one two\n");
    EXPECT_EQ(read_all(child->stdout_pipe), "0\n1\n2\n3\n4\n");
    auto exit = job->wait(child->pid, 10s);
    ASSERT_TRUE(exit.ok() && exit->has_value());
    EXPECT_TRUE((*exit)->success());
}

TEST(ProcessJob, ExitCodesSignalsFolderPriorityAndLimitsReachTheCaller) {
    // Run below the normal priority, as a program started under `nice` (a
    // thread's priority is its own on Linux, so before the job's threads
    // exist): the child's figure is added to ours, not set in its place.
    errno = 0;
    int own_nice = ::getpriority(PRIO_PROCESS, 0);
    if (own_nice < 12) {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, own_nice + 3), 0);
        own_nice += 3;
    }
    auto job = new_job();
    korvanel::testing::TempRoot root;
    EXPECT_EQ(run(*job, sh("exit 7")).exit.shell_code(), 7);
    const auto killed = run(*job, sh("kill -KILL $$")).exit;
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(killed.shell_code(), 137);

    auto in_folder = sh("pwd; nice; ulimit -n");
    in_folder.working_folder = root.path();
    in_folder.nice = 5;
    in_folder.limits = {{RLIMIT_NOFILE, 64, 64}};

    EXPECT_EQ(run(*job, in_folder).out,
              std::filesystem::canonical(root.path()).string() + "\n" + std::to_string(std::min(own_nice + 5, 19)) +
                  "\n64\n");
}

TEST(ProcessJob, SpawnFailuresAreErrorsAndLeaveNoChild) {
    auto job = new_job();
    korvanel::testing::TempRoot root;
    ChildSpawn missing;
    missing.program = "/nonexistent/tool";
    ChildSpawn relative;
    relative.program = "sh";
    auto bad_folder = sh("true");
    bad_folder.working_folder = root.path() / "missing";
    auto bad_fd = sh("true");
    bad_fd.extra_pipes = {{3, false}, {3, true}};
    auto low_fd = sh("true");
    low_fd.extra_pipes = {{1, false}};
    for (const auto* s : {&missing, &relative, &bad_folder, &bad_fd, &low_fd}) {
        auto r = job->spawn(*s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), "process_spawn_failed") << r.error().full_text();
    }
    EXPECT_TRUE(job->members().empty());
    EXPECT_EQ(job->wait(12345678, 1ms).error().code(), "process_unknown");
}

TEST(ProcessJob, WaitStopsAtItsLimitAndASignalEndsTheChild) {
    auto job = new_job();
    auto child = job->spawn(sh("exec sleep 300"));
    ASSERT_TRUE(child.ok());
    auto early = job->wait(child->pid, 50ms);
    ASSERT_TRUE(early.ok());
    EXPECT_FALSE(early->has_value());
    ASSERT_TRUE(job->send_signal(child->pid, SIGTERM).ok());
    auto exit = job->wait(child->pid, 10s);
    ASSERT_TRUE(exit.ok() && exit->has_value());
    EXPECT_EQ((*exit)->signal, SIGTERM);
    EXPECT_TRUE(job->send_signal(child->pid, SIGTERM).ok());  // already ended: nothing to do
    EXPECT_TRUE(gone(child->pid));                              // reaped by the job
}

// Each case leaves a process behind in a different way; closing the job must
// end and reap it, and nothing else.
struct Leftover {
    const char* name;
    const char* script;     // prints the pid of what it leaves behind
    bool parent_exits;      // the tool itself ends before the job is closed
};

class ProcessJobLeftovers : public ::testing::TestWithParam<Leftover> {};

TEST_P(ProcessJobLeftovers, ClosingTheJobEndsEveryDescendant) {
    const auto& c = GetParam();
    auto bystander_job = new_job();
    auto bystander = bystander_job->spawn(sh("exec sleep 300"));
    ASSERT_TRUE(bystander.ok());

    auto job = new_job();
    auto child = job->spawn(sh(c.script));
    ASSERT_TRUE(child.ok());
    std::string line;
    char ch;
    while (::read(child->stdout_pipe.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    const int left = std::atoi(line.c_str());
    ASSERT_GT(left, 0) << line;
    ASSERT_TRUE(eventually([&] { return alive(left); }, 5s));
    if (c.parent_exits) {
        auto exit = job->wait(child->pid, 10s);
        ASSERT_TRUE(exit.ok() && exit->has_value());
        EXPECT_TRUE(alive(left));
    }
    ASSERT_TRUE(job->close().ok());
    EXPECT_TRUE(eventually([&] { return gone(left); }, 5s)) << c.name;
    EXPECT_TRUE(gone(child->pid));
    EXPECT_TRUE(alive(bystander->pid)) << "another job's process was ended";
    EXPECT_TRUE(job->close().ok());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessJobLeftovers,
    ::testing::Values(
        Leftover{"background_in_group", "sleep 300 & echo $!; sleep 300", false},
        Leftover{"background_group_parent_gone", "sleep 300 & echo $!", true},
        Leftover{"own_session_parent_alive", "setsid sleep 300 & echo $!; sleep 300", false},
        Leftover{"own_session_parent_gone", "setsid sleep 300 & echo $!", true},
        Leftover{"double_fork_daemon", "(setsid sh -c 'sleep 300 & echo $!' &); sleep 1; exit 0", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessJob, AChildStartedOutsideAnyJobIsLeftToItsOwner) {
    auto job = new_job();
    auto busy = job->spawn(sh("while true; do sleep 0.05; done"));  // members come and go
    ASSERT_TRUE(busy.ok());
    SpawnOptions detached;
    detached.program = "/bin/sleep";
    detached.args = {"300"};
    auto pid = spawn_detached(detached);
    ASSERT_TRUE(pid.ok());
    std::this_thread::sleep_for(1500ms);  // past a periodic look at /proc
    ASSERT_TRUE(job->close().ok());
    EXPECT_TRUE(alive(*pid));
    ::kill(*pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);  // still ours to reap
}

// Run at exit after every static object made later, as the job thread's
// sweeps run while the program ends: in a process that asks for it, it notes
// one more child started outside any job.
std::atomic<bool> start_a_child_at_exit{false};
[[maybe_unused]] const int exit_hook = std::atexit([] {
    if (!start_a_child_at_exit.load()) return;
    SpawnOptions late;
    late.program = "/bin/true";
    auto pid = spawn_detached(late);
    if (!pid.ok()) ::_exit(3);
    int status = 0;
    ::waitpid(*pid, &status, 0);
});

TEST(ProcessJob, ChildrenStartedOutsideAJobAreStillKnownWhileTheProgramEnds) {
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        SpawnOptions kept;
        kept.program = "/bin/sleep";
        kept.args = {"300"};
        auto pid = spawn_detached(kept);
        if (!pid.ok()) ::_exit(2);
        // Ended and reaped, it stays noted: only the job thread's sweep, which
        // this forked copy does not run, forgets it.
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        start_a_child_at_exit = true;
        std::exit(0);  // the static objects go, then the hook runs
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(ProcessJob, AOneProcessChildCannotStartAnotherButItsThreadsRun) {
    auto job = new_job();
    // The shell must fork for /bin/true; a thread is started by Python.
    for (const bool single : {false, true}) {
        ChildSpawn forks = sh("/bin/true && echo started");
        forks.single_process = single;
        const Ran f = run(*job, forks);
        EXPECT_EQ(f.out == "started\n", !single) << f.out << f.err;
        EXPECT_EQ(f.exit.success(), !single);
    }
    ChildSpawn threads;
    threads.program = "/usr/bin/python3";
    threads.args = {"-c", "import threading; t = threading.Thread(target=print, args=('thread',)); t.start(); t.join()"};
    threads.single_process = true;
    const Ran t = run(*job, threads);
    EXPECT_EQ(t.out, "thread\n") << t.err;
    EXPECT_TRUE(t.exit.success());
}

TEST(ProcessJob, ChildrenDieWithTheProgram) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(report[0]);
        auto job = ProcessJob::create();
        if (!job.ok()) ::_exit(2);
        auto child = (*job)->spawn(sh("exec sleep 300"));
        if (!child.ok()) ::_exit(3);
        const std::string pid = std::to_string(child->pid) + "\n";
        [[maybe_unused]] auto n = ::write(report[1], pid.data(), pid.size());
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::string line;
    char ch;
    while (::read(report[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(report[0]);
    const int child = std::atoi(line.c_str());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(alive(child));
    ::kill(program, SIGKILL);  // no chance to close anything
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    EXPECT_TRUE(eventually([&] { return !alive(child); }, 5s));
}

}  // namespace
}  // namespace korvanel::platform
