#include "platform/process_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/descriptor_io.h"
#include "platform/direct_children_linux.h"
#include "platform/single_process_filter_linux.h"
#include "platform/system_error_linux.h"

extern char** environ;

namespace korvanel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often the open jobs' descendants are looked up while nothing happens;
// a process that leaves the session and loses its parent within one period
// is counted by the lost-member rule instead of by its parent link.
constexpr auto kSweepPeriod = std::chrono::milliseconds(1000);
// With no job open, sweeps only reap orphans that were handed to us.
constexpr auto kIdleSweepPeriod = std::chrono::milliseconds(10000);
// close(): SIGKILL takes effect at once except for a process stuck in the
// kernel; past this the job reports the leftovers.
constexpr auto kCloseLimit = std::chrono::seconds(5);

struct Identity {
    int pid = 0;
    std::uint64_t start = 0;  // clock ticks since boot: tells a reused pid apart
    friend bool operator<(const Identity& a, const Identity& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.start < b.start;
    }
    friend bool operator==(const Identity& a, const Identity& b) = default;
};

struct ProcEntry {
    Identity id;
    char state = '?';
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
};

std::optional<ProcEntry> parse_stat(int pid, std::string_view text) {
    // "pid (comm) S ppid pgrp session ... starttime(22) ...": the command name
    // may itself hold spaces and parentheses, so fields count from the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < rest.size() && fields.size() < 20) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        const std::size_t b = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (i > b) fields.push_back(rest.substr(b, i - b));
        if (i < rest.size() && rest[i] == '\n') break;
    }
    if (fields.size() < 20) return std::nullopt;
    auto num = [](std::string_view f) { return std::strtoll(std::string(f).c_str(), nullptr, 10); };
    ProcEntry e;
    e.id.pid = pid;
    e.state = fields[0].empty() ? '?' : fields[0][0];
    e.ppid = static_cast<int>(num(fields[1]));
    e.pgrp = static_cast<int>(num(fields[2]));
    e.session = static_cast<int>(num(fields[3]));
    e.id.start = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
    return e;
}

std::optional<ProcEntry> read_stat(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    const long n = descriptor_io::read_some(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    return parse_stat(pid, std::string_view(buf, static_cast<std::size_t>(n)));
}

std::unordered_map<int, ProcEntry> read_proc_table() {
    std::unordered_map<int, ProcEntry> table;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return table;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        if (auto st = read_stat(static_cast<int>(pid))) table.emplace(st->id.pid, *st);
    }
    ::closedir(d);
    return table;
}

}  // namespace

struct ProcessJob::State {
    struct Child {
        Identity id;
        UniqueFd pidfd;  // readable once the child has ended; absent on kernels without pidfds
        std::optional<ChildExit> exit;
    };
    std::map<int, Child> children;      // by pid
    std::set<Identity> members;         // every live process of the job, children included
    std::set<int> sessions;             // = the children's pids (each starts a session)
    bool closed = false;
};

namespace {

// The one thread that starts job children (so their death signal holds for
// the program's whole life) and that watches and reaps them.
class JobThread {
public:
    static Result<JobThread*> get() {
        static JobThread* instance = nullptr;
        static Error failure;
        static std::once_flag once;
        std::call_once(once, [] {
            auto* t = new JobThread();  // never deleted: it lives as long as its children may
            if (auto st = t->start(); !st.ok()) {
                failure = st.error();
                delete t;
                return;
            }
            instance = t;
        });
        if (instance == nullptr) return failure;
        return instance;
    }

    std::mutex mu;
    std::condition_variable reaped;  // notified whenever a job child is reaped
    std::vector<std::shared_ptr<ProcessJob::State>> open_jobs;

    // Runs `fn` on the job thread and waits for its result.
    template <typename R>
    R on_thread(std::function<R()> fn) {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto fut = task->get_future();
        {
            std::lock_guard lk(queue_mu_);
            queue_.push_back([task] { (*task)(); });
        }
        wake();
        return fut.get();
    }

    // A full look at /proc: updates every open job's members, reaps what is
    // ours to reap. Caller holds `mu`.
    void sweep_locked();

private:
    Status start() {
        wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_fd_) {
            return Error("process_job_failed", "cannot start the process job thread")
                .with_cause(detail::system_error(errno, "eventfd"));
        }
        // Orphans of our children's children come back to us instead of init,
        // where the sweep can find and end them.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            return Error("process_job_failed", "cannot become a child subreaper")
                .with_cause(detail::system_error(errno, "prctl"));
        }
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error& e) {
            return Error("process_job_failed", "cannot start the process job thread")
                .with_cause(Error("system_error", e.what()));
        }
        return ok_status();
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "korvanel-jobs");
        // Signals meant for the program go to its other threads.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        auto last_sweep = Clock::now();
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({wake_fd_.get(), POLLIN, 0});
            bool any_open = false;
            bool unwatched_child = false;
            {
                std::lock_guard lk(mu);
                for (const auto& job : open_jobs) {
                    any_open = true;
                    for (const auto& [pid, c] : job->children) {
                        if (c.exit) continue;
                        if (c.pidfd) fds.push_back({c.pidfd.get(), POLLIN, 0});
                        else unwatched_child = true;
                    }
                }
            }
            auto period = std::chrono::duration_cast<std::chrono::milliseconds>(any_open ? kSweepPeriod : kIdleSweepPeriod);
            if (unwatched_child) period = std::chrono::milliseconds(50);
            const auto due = last_sweep + period;
            const auto wait = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count());
            const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
            if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (fds[0].revents != 0) {
                std::uint64_t n = 0;
                [[maybe_unused]] auto r = ::read(wake_fd_.get(), &n, sizeof n);
            }
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lk(queue_mu_);
                tasks.swap(queue_);
            }
            for (auto& t : tasks) t();
            // A child that ended is reaped at once; otherwise /proc is read
            // once a period, not on every request.
            const bool child_ended =
                std::any_of(fds.begin() + 1, fds.end(), [](const pollfd& p) { return p.revents != 0; });
            if (child_ended || Clock::now() >= due) {
                std::lock_guard lk(mu);
                sweep_locked();
                last_sweep = Clock::now();
            }
        }
    }

    UniqueFd wake_fd_;
    std::mutex queue_mu_;
    std::deque<std::function<void()>> queue_;
    // Processes we may reap once they end: the jobs' members. Anything else
    // whose parent is us is a child of another part of the program, reaped
    // by whoever started it, or an orphan no job owns.
    std::set<Identity> reapable_;
    // Orphans already judged, so each is judged once.
    std::set<Identity> orphans_seen_;
};

// What one sweep sees of /proc, read only where it looks: the stat of a
// process and its children (from /proc/<pid>/task/*/children, or from one
// full scan on kernels without those files).
class ProcView {
public:
    const ProcEntry* stat(int pid) {
        auto [it, fresh] = stats_.try_emplace(pid);
        if (fresh) it->second = read_stat(pid);
        return it->second ? &*it->second : nullptr;
    }

    std::vector<int> children(int pid) {
        if (!children_files_available()) return children_from_scan(pid);
        std::vector<int> out;
        const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = ::opendir(task_dir.c_str());
        if (d == nullptr) return out;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::ifstream in(task_dir + "/" + e->d_name + "/children");
            int child = 0;
            while (in >> child) out.push_back(child);
        }
        ::closedir(d);
        return out;
    }

private:
    static bool children_files_available() {
        static const bool available = [] {
            const std::string self = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
            return ::access(self.c_str(), R_OK) == 0;
        }();
        return available;
    }

    std::vector<int> children_from_scan(int pid) {
        if (!scanned_) {
            scanned_ = true;
            for (auto& [p, e] : read_proc_table()) {
                by_parent_[e.ppid].push_back(p);
                stats_[p] = e;
            }
        }
        const auto it = by_parent_.find(pid);
        return it == by_parent_.end() ? std::vector<int>{} : it->second;
    }

    std::unordered_map<int, std::optional<ProcEntry>> stats_;
    bool scanned_ = false;
    std::unordered_map<int, std::vector<int>> by_parent_;
};

void JobThread::sweep_locked() {
    // Taken before /proc is read: a child started elsewhere meanwhile is
    // either seen and noted, or not seen at all.
    std::lock_guard direct_lock(detail::direct_children_mutex());
    ProcView view;
    const int self = ::getpid();
    auto alive = [&](const Identity& id) {
        const ProcEntry* e = view.stat(id.pid);
        return e != nullptr && e->id.start == id.start && e->state != 'Z';
    };
    auto job_child = [&](const Identity& id) -> ProcessJob::State::Child* {
        for (auto& job : open_jobs) {
            if (auto it = job->children.find(id.pid); it != job->children.end() && it->second.id == id) {
                return &it->second;
            }
        }
        return nullptr;
    };
    auto member_anywhere = [&](const Identity& id) {
        return std::any_of(open_jobs.begin(), open_jobs.end(), [&](const auto& job) { return job->members.count(id) != 0; });
    };

    std::vector<bool> lost(open_jobs.size(), false);
    for (std::size_t j = 0; j < open_jobs.size(); ++j) {
        for (const auto& m : open_jobs[j]->members) {
            if (!alive(m)) lost[j] = true;
        }
    }
    // The jobs' children that ended are reaped first: once reaped, whatever
    // they left has been handed to us and shows in the listing below.
    bool any_child_reaped = false;
    for (std::size_t j = 0; j < open_jobs.size(); ++j) {
        for (auto& [pid, c] : open_jobs[j]->children) {
            if (c.exit) continue;
            int status = 0;
            pid_t r;
            do {
                r = ::waitpid(pid, &status, WNOHANG);
            } while (r < 0 && errno == EINTR);
            if (r != pid) continue;
            c.exit = detail::decode_wait_status(status);
            c.pidfd.reset();
            any_child_reaped = true;
            lost[j] = true;
        }
    }
    const bool some_lost = std::find(lost.begin(), lost.end(), true) != lost.end();

    // Our own children: children started elsewhere, and the orphans handed
    // to us.
    std::vector<const ProcEntry*> ours;
    for (int pid : view.children(self)) {
        if (const ProcEntry* e = view.stat(pid)) ours.push_back(e);
    }
    // While a child from elsewhere (the browser opener, a restart) lives, an
    // orphan nobody saw coming may be its descendant: it is left alone.
    bool foreign_child = false;
    for (const ProcEntry* e : ours) {
        if (e->state == 'Z' || job_child(e->id) != nullptr || member_anywhere(e->id)) continue;
        if (detail::is_direct_child(e->id.pid) || orphans_seen_.count(e->id) != 0) foreign_child = true;
    }
    for (const ProcEntry* e : ours) {
        if (e->state == 'Z' || job_child(e->id) != nullptr || detail::is_direct_child(e->id.pid)) continue;
        bool in_session = false;
        for (auto& job : open_jobs) {
            if (job->sessions.count(e->session) != 0 || job->sessions.count(e->pgrp) != 0) {
                job->members.insert(e->id);
                in_session = true;
            }
        }
        // Decided once, when first seen without its parent: the jobs that
        // lost a member meanwhile; with none, any open job, unless a child
        // from elsewhere could be its origin.
        if (!orphans_seen_.insert(e->id).second || in_session) continue;
        for (std::size_t j = 0; j < open_jobs.size(); ++j) {
            if (lost[j] || (!some_lost && !foreign_child)) open_jobs[j]->members.insert(e->id);
        }
    }
    // Descendants by parent link, however far they moved from the session.
    for (auto& job : open_jobs) {
        std::vector<int> frontier;
        for (const auto& m : job->members) {
            if (alive(m)) frontier.push_back(m.pid);
        }
        while (!frontier.empty()) {
            const int pid = frontier.back();
            frontier.pop_back();
            for (int child : view.children(pid)) {
                const ProcEntry* e = view.stat(child);
                if (e == nullptr || e->state == 'Z') continue;
                if (job->members.insert(e->id).second) frontier.push_back(child);
            }
        }
        for (const auto& m : job->members) reapable_.insert(m);
    }

    // The jobs' other processes handed to us are collected when they end.
    // Children of other code are theirs to reap.
    for (const ProcEntry* e : ours) {
        if (e->state != 'Z' || job_child(e->id) != nullptr || reapable_.count(e->id) == 0) continue;
        int status = 0;
        while (::waitpid(e->id.pid, &status, WNOHANG) < 0 && errno == EINTR) {
        }
    }

    for (auto& job : open_jobs) {
        std::erase_if(job->members, [&](const Identity& m) { return !alive(m); });
        // A session whose leader is reaped and that has no member left can
        // never gain one; its id may then be reused by anyone.
        std::erase_if(job->sessions, [&](int session) {
            const auto it = job->children.find(session);
            if (it == job->children.end() || !it->second.exit) return false;
            return std::none_of(job->members.begin(), job->members.end(), [&](const Identity& m) {
                const ProcEntry* e = view.stat(m.pid);
                return e != nullptr && (e->session == session || e->pgrp == session);
            });
        });
    }
    auto vanished = [&](const Identity& id) {
        const ProcEntry* e = view.stat(id.pid);
        return e == nullptr || e->id.start != id.start;
    };
    std::erase_if(reapable_, vanished);
    std::erase_if(orphans_seen_, vanished);
    detail::forget_direct_children_except([&](int pid) { return view.stat(pid) != nullptr; });
    if (any_child_reaped) reaped.notify_all();
}

// What the child needs, prepared before the fork: after it only
// async-signal-safe calls may run.
struct Prepared {
    std::vector<std::string> argv_text, env_text;
    std::vector<char*> argv, envp;
    std::string program, folder;
    std::vector<sock_filter> filter;
};

Prepared prepare(const ChildSpawn& o) {
    Prepared p;
    p.program = o.program.string();
    p.argv_text.push_back(p.program);
    p.argv_text.insert(p.argv_text.end(), o.args.begin(), o.args.end());
    std::map<std::string, std::string> env;
    const std::set<std::string> allowed(o.environment.inherit.begin(), o.environment.inherit.end());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(entry.substr(0, eq));
        if (o.environment.inherit_all || allowed.count(name) != 0) env[name] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [k, v] : o.environment.set) env[k] = v;
    for (const auto& [k, v] : env) p.env_text.push_back(k + "=" + v);
    for (auto& a : p.argv_text) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (auto& e : p.env_text) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    if (o.working_folder) p.folder = o.working_folder->string();
    if (o.single_process) p.filter = detail::single_process_filter();
    return p;
}

struct ChildFailure {
    int stage;
    int err;
};
enum Stage : int {
    kStageSetup = 1,
    kStageDescriptors,
    kStageFolder,
    kStagePriority,
    kStageLimits,
    kStageExec,
    kStageFilter
};

const char* stage_text(int stage) {
    switch (stage) {
        case kStageDescriptors: return "placing the child's descriptors";
        case kStageFolder: return "entering the working folder";
        case kStagePriority: return "lowering the child's priority";
        case kStageLimits: return "setting the child's limits";
        case kStageExec: return "starting the program";
        case kStageFilter: return "confining the child to one process";
        default: return "preparing the child";
    }
}

// Runs in the forked child: async-signal-safe calls only, no allocation.
[[noreturn]] void child_main(const Prepared& p, const ChildSpawn& o, int parent, int report_fd,
                             const int* targets, const int* sources, int count, int max_fd) {
    auto fail = [&](int stage) {
        const ChildFailure f{stage, errno};
        [[maybe_unused]] auto n = ::write(report_fd, &f, sizeof f);
        ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    if (::setsid() < 0) fail(kStageSetup);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kStageSetup);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed

    // Move every source above every target first, so placing one cannot
    // close another still to be placed.
    int floor = 3;
    for (int i = 0; i < count; ++i) floor = std::max(floor, targets[i] + 1);
    int moved[64];
    for (int i = 0; i < count; ++i) {
        moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, floor);
        if (moved[i] < 0) fail(kStageDescriptors);
    }
    const int report_high = ::fcntl(report_fd, F_DUPFD_CLOEXEC, floor);
    if (report_high < 0) fail(kStageDescriptors);
    report_fd = report_high;
    for (int i = 0; i < count; ++i) {
        if (::dup2(moved[i], targets[i]) < 0) fail(kStageDescriptors);
    }
    // Everything else is closed at exec; the report pipe stays open until then.
    for (int fd = 3; fd < floor; ++fd) {
        bool target = false;
        for (int i = 0; i < count; ++i) target = target || targets[i] == fd;
        if (!target) ::close(fd);
    }
    if (::close_range(static_cast<unsigned>(floor), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = floor; fd < max_fd; ++fd) {
            if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (!p.folder.empty() && ::chdir(p.folder.c_str()) != 0) fail(kStageFolder);
    // Added to the priority this program runs at: one started under `nice`
    // keeps its children below itself, and an unprivileged user may not set
    // a child above its parent (that would fail the start).
    if (o.nice > 0) {
        errno = 0;
        const int own = ::getpriority(PRIO_PROCESS, 0);
        if ((own == -1 && errno != 0) || ::setpriority(PRIO_PROCESS, 0, std::min(own + o.nice, 19)) != 0) {
            fail(kStagePriority);
        }
    }
    for (const auto& l : o.limits) {
        const rlimit rl{static_cast<rlim_t>(l.soft), static_cast<rlim_t>(l.hard)};
        if (::setrlimit(static_cast<__rlimit_resource_t>(l.resource), &rl) != 0) fail(kStageLimits);
    }
    // Last before exec: the filter binds exec's own process too.
    if (!p.filter.empty() && detail::install_single_process_filter(p.filter) != 0) fail(kStageFilter);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    fail(kStageExec);
    ::_exit(127);
}

struct PipePair {
    UniqueFd read, write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return Error("process_spawn_failed", "cannot create a pipe").with_cause(detail::system_error(errno, "pipe2"));
    }
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<SpawnedChild> spawn_on_thread(ProcessJob::State& job, const ChildSpawn& o) {
    auto fail = [&](int err, const std::string& what) {
        return Error("process_spawn_failed", what).with_cause(detail::system_error(err, o.program.string()));
    };
    if (!o.program.is_absolute()) return fail(EINVAL, "program path is not absolute");
    if (o.extra_pipes.size() > 32) return fail(EINVAL, "too many extra pipes");
    std::set<int> used{0, 1, 2};
    for (const auto& e : o.extra_pipes) {
        if (e.child_fd < 3 || e.child_fd > 1000 || !used.insert(e.child_fd).second) {
            return fail(EINVAL, "extra pipe descriptor " + std::to_string(e.child_fd) + " is not usable");
        }
    }
    const Prepared prepared = prepare(o);

    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return fail(errno, "cannot open /dev/null");

    SpawnedChild out;
    std::vector<UniqueFd> child_ends;  // closed in the parent once the child has them
    std::vector<int> targets, sources;
    auto stream = [&](int target, ChildStream mode, bool child_writes, UniqueFd& ours) -> Status {
        if (mode == ChildStream::inherit) return ok_status();
        if (mode == ChildStream::null) {
            targets.push_back(target);
            sources.push_back(null_fd.get());
            return ok_status();
        }
        KV_TRY(auto p, make_pipe());
        ours = child_writes ? std::move(p.read) : std::move(p.write);
        child_ends.push_back(child_writes ? std::move(p.write) : std::move(p.read));
        targets.push_back(target);
        sources.push_back(child_ends.back().get());
        return ok_status();
    };
    KV_TRY_STATUS(stream(0, o.stdin_mode, false, out.stdin_pipe));
    KV_TRY_STATUS(stream(1, o.stdout_mode, true, out.stdout_pipe));
    KV_TRY_STATUS(stream(2, o.stderr_mode, true, out.stderr_pipe));
    for (const auto& e : o.extra_pipes) {
        UniqueFd ours;
        KV_TRY_STATUS(stream(e.child_fd, ChildStream::pipe, e.child_writes, ours));
        out.extra.emplace(e.child_fd, std::move(ours));
    }
    KV_TRY(auto report, make_pipe());
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    const int max_fd = static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 65536));

    const int parent = ::getpid();
    const pid_t pid = ::_Fork();
    if (pid < 0) return fail(errno, "cannot start " + o.program.string());
    if (pid == 0) {
        child_main(prepared, o, parent, report.write.get(), targets.data(), sources.data(),
                   static_cast<int>(targets.size()), max_fd);
    }
    report.write.reset();
    child_ends.clear();
    ChildFailure failure{};
    // Fed by the child between fork and exec; the pipe's close on exec ends it.
    const long n = descriptor_io::read_some(report.read.get(), &failure, sizeof failure);
    if (n == static_cast<long>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Error("process_spawn_failed", std::string("cannot start ") + o.program.string() + " (" +
                                                 stage_text(failure.stage) + ")")
            .with_cause(detail::system_error(failure.err, stage_text(failure.stage)));
    }
    ProcessJob::State::Child c;
    c.id.pid = pid;
    if (auto st = read_stat(pid)) c.id.start = st->id.start;
    c.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    out.pid = pid;
    job.members.insert(c.id);
    job.sessions.insert(pid);
    job.children.emplace(pid, std::move(c));
    return out;
}

}  // namespace

ProcessJob::ProcessJob(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<ProcessJob>> ProcessJob::create() {
    KV_TRY(auto* t, JobThread::get());
    auto state = std::make_shared<State>();
    {
        std::lock_guard lk(t->mu);
        t->open_jobs.push_back(state);
    }
    return std::unique_ptr<ProcessJob>(new ProcessJob(std::move(state)));
}

ProcessJob::~ProcessJob() { [[maybe_unused]] auto st = close(); }

Result<SpawnedChild> ProcessJob::spawn(const ChildSpawn& options) {
    KV_TRY(auto* t, JobThread::get());
    auto state = state_;
    return t->on_thread<Result<SpawnedChild>>([t, state, &options]() -> Result<SpawnedChild> {
        std::lock_guard lk(t->mu);
        if (state->closed) return Error("process_job_closed", "the process job is closed");
        return spawn_on_thread(*state, options);
    });
}

Result<std::optional<ChildExit>> ProcessJob::wait(int pid, std::chrono::milliseconds limit) {
    KV_TRY(auto* t, JobThread::get());
    std::unique_lock lk(t->mu);
    const auto it = state_->children.find(pid);
    if (it == state_->children.end()) return Error("process_unknown", "this job did not start process " + std::to_string(pid));
    const auto deadline = Clock::now() + limit;
    // A job that is already closed is no longer swept by the thread.
    while (!it->second.exit) {
        if (state_->closed) {
            t->sweep_locked();
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) it->second.exit = detail::decode_wait_status(status);
            if (it->second.exit) break;
        }
        if (t->reaped.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(200))) ==
                std::cv_status::timeout &&
            Clock::now() >= deadline) {
            break;
        }
    }
    if (it->second.exit) return std::optional<ChildExit>(*it->second.exit);
    return std::optional<ChildExit>();
}

Status ProcessJob::send_signal(int pid, int signal) {
    KV_TRY(auto* t, JobThread::get());
    std::lock_guard lk(t->mu);
    const auto it = state_->children.find(pid);
    if (it == state_->children.end()) return Error("process_unknown", "this job did not start process " + std::to_string(pid));
    // Unreaped, the pid cannot belong to anyone else yet.
    if (!it->second.exit && ::kill(pid, signal) != 0 && errno != ESRCH) {
        return Error("process_signal_failed", "cannot signal process " + std::to_string(pid))
            .with_cause(detail::system_error(errno, "kill"));
    }
    return ok_status();
}

std::vector<int> ProcessJob::members() {
    std::vector<int> out;
    auto t = JobThread::get();
    if (!t.ok()) return out;
    std::lock_guard lk((*t)->mu);
    if (!state_->closed) (*t)->sweep_locked();
    for (const auto& m : state_->members) {
        if (auto st = read_stat(m.pid); st && st->id.start == m.start && st->state != 'Z') out.push_back(m.pid);
    }
    return out;
}

Status ProcessJob::close() {
    auto got = JobThread::get();
    if (!got.ok()) return got.error();
    JobThread* t = *got;
    std::unique_lock lk(t->mu);
    if (state_->closed) return ok_status();
    const auto deadline = Clock::now() + kCloseLimit;
    const int self = ::getpid();
    // Every process seen in the job while closing: done when each has ended
    // and, where it is ours to reap, has been reaped.
    std::set<Identity> ending;
    std::size_t known = 0;
    for (;;) {
        t->sweep_locked();
        ending.insert(state_->members.begin(), state_->members.end());
        // A process that ended during a sweep may have handed orphans to us
        // after they were listed: the job is done only after a sweep that
        // found nothing new.
        const bool grew = ending.size() != known;
        known = ending.size();
        bool pending = false;
        for (const auto& [pid, c] : state_->children) {
            if (c.exit) continue;
            pending = true;
            ::kill(pid, SIGKILL);
        }
        for (int session : state_->sessions) ::kill(-session, SIGKILL);  // its process group
        for (const auto& m : ending) {
            const auto st = read_stat(m.pid);
            if (!st || st->id.start != m.start) continue;
            if (st->state != 'Z') {
                ::kill(m.pid, SIGKILL);
                pending = true;
            } else if (st->ppid == self) {
                pending = true;  // reaped by the next sweep
            }
        }
        if (!pending && !grew) break;
        if (Clock::now() >= deadline) {
            std::string left;
            for (const auto& m : ending) {
                if (const auto st = read_stat(m.pid); st && st->id.start == m.start) {
                    left += (left.empty() ? "" : ", ") + std::to_string(m.pid);
                }
            }
            state_->closed = true;
            std::erase(t->open_jobs, state_);
            return Error("process_job_leftover", "processes of the job would not end: " + left);
        }
        if (pending) {
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lk.lock();
        }
    }
    state_->closed = true;
    std::erase(t->open_jobs, state_);
    t->reaped.notify_all();
    return ok_status();
}

std::vector<ChildLimit> worker_limits(std::uint64_t cpu_seconds, std::uint64_t memory_bytes) {
    return {{RLIMIT_CPU, cpu_seconds, cpu_seconds}, {RLIMIT_DATA, memory_bytes, memory_bytes}, {RLIMIT_CORE, 0, 0}};
}

}  // namespace korvanel::platform
