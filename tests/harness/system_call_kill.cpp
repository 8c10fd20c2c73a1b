/*
 * Finds the system calls a start-up makes on chosen files, then repeats the start-up with strace
 * killing the program at one of them. calls_touching() turns a trace into (name, count) points,
 * spread() thins them out, and kill_at_each() gives each point a fresh root, has killed_at() run
 * it and hands the root to the caller's check. The counts must be those strace's injection uses,
 * so parsing and injection depend on each other. In these runs the RunningProgram's child is
 * strace, with the program below it.
 */
#include "harness/system_call_kill.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "harness/temp_root.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the program prints once its start-up is done.
constexpr std::string_view kStarted = "đang chạy tại";

// The comma list strace's trace= takes: {"pwrite64", "fdatasync"} gives "pwrite64,fdatasync".
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Puts strace in the place of the program: its own options first, then the binary, then the
// program's arguments, since strace takes the first word that is no option as the command.
// `options.program` is overwritten, so the binary run is the one binary_path() names.
ProgramOptions under_strace(ProgramOptions options, std::vector<std::string> strace_args) {
    std::vector<std::string> args = std::move(strace_args);
    args.push_back(RunningProgram::binary_path().string());
    if (options.args.empty()) options.args = {"--console"};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.program = strace_path();
    options.args = std::move(args);
    return options;
}

// strace keeps the signals a terminal sends from the program it runs; the
// program is stopped by its own process id.
void stop_traced(RunningProgram& app) {
    // app.pid() is strace's, so the program's own id is read from the file in its data folder.
    // Without that file no SIGINT is sent, and strace gets SIGKILL after 30 seconds.
    auto instance = parse_json(file_text(app.root() / "data" / "instance.json"));
    if (instance.ok() && instance->contains("pid")) ::kill((*instance)["pid"].get<int>(), SIGINT);
    if (!app.wait_exit(30s)) app.send_signal(SIGKILL);
}

}  // namespace

fs::path strace_path() {
    const fs::path path = "/usr/bin/strace";
    std::error_code ec;
    return fs::exists(path, ec) ? path : fs::path();
}

std::vector<KillPoint> calls_touching(ProgramOptions options, const std::vector<std::string>& syscalls,
                                      const std::vector<std::string>& watched) {
    TempRoot traces("korvanel-trace");
    const fs::path trace = traces.path() / "calls.txt";
    std::vector<std::string> traced = syscalls;
    traced.push_back("write");  // the line that says the start-up is done
    auto app = RunningProgram::start(under_strace(
        std::move(options), {"-f", "-qq", "-y", "-s", "48", "-e", "trace=" + joined(traced), "-o", trace.string()}));
    EXPECT_TRUE(app->wait_for_stdout(kStarted, 60s)) << app->stderr_text();
    stop_traced(*app);

    // strace counts a thread's calls of one name, whichever file they touch.
    std::map<std::pair<std::string, std::string>, int> counted;
    std::vector<KillPoint> points;
    std::istringstream lines(file_text(trace));
    for (std::string line; std::getline(lines, line);) {
        // Ends the list where the program prints its start-up text, as killed_at() does not wait
        // for calls after that. The search uses plain ASCII because strace writes the non-ASCII
        // letters of kStarted as escapes.
        if (line.find("Korvanel V") != std::string::npos) break;
        // "<thread>  <name>(<arguments>) = <result>", or "<unfinished ...>"
        // with a "<... name resumed>" line later, which is no new call.
        const auto space = line.find(' ');
        // "4711  pwrite64(5</data/x>, ..." gives the thread "4711" and the name "pwrite64".
        const auto start = line.find_first_not_of(' ', space);
        const auto paren = line.find('(', start);
        if (space == std::string::npos || start == std::string::npos || paren == std::string::npos) continue;
        const std::string thread = line.substr(0, space);
        const std::string name = line.substr(start, paren - start);
        // Drops the write calls that were traced just for the start-up line, unless the caller
        // asked for them.
        if (std::find(syscalls.begin(), syscalls.end(), name) == syscalls.end()) continue;
        // Counted before the path is looked at: if a thread's third pwrite64 is its first on a
        // watched file, nth must be 3.
        const int nth = ++counted[{thread, name}];
        for (const auto& path : watched) {
            if (line.find(path) != std::string::npos) {
                points.push_back({name, nth, line.substr(start, 160)});
                // A call that names two watched paths is still one point.
                break;
            }
        }
    }
    return points;
}

std::vector<KillPoint> spread(const std::vector<KillPoint>& points, std::size_t count) {
    if (points.size() <= count || count < 2) return points;
    std::vector<KillPoint> out;
    // Both ends are kept: 11 points and a count of 4 give the indexes 0, 3, 6 and 10. With more
    // points than `count` the step is at least 1, so none comes twice.
    for (std::size_t i = 0; i < count; ++i) out.push_back(points[i * (points.size() - 1) / (count - 1)]);
    return out;
}

::testing::AssertionResult killed_at(ProgramOptions options, const KillPoint& point) {
    const std::string name = point.syscall + " #" + std::to_string(point.nth) + " (" + point.call + ")";
    auto app = RunningProgram::start(under_strace(
        std::move(options), {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + point.syscall, "-e",
                             "inject=" + point.syscall + ":signal=KILL:when=" + std::to_string(point.nth)}));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (app->is_running() && std::chrono::steady_clock::now() < until) {
        // The start-up text means this run did not reach the point; the caller treats that as a
        // skip.
        if (app->stdout_text().find(kStarted) != std::string::npos) {
            stop_traced(*app);
            return ::testing::AssertionFailure() << "not killed at " << name << ": the start-up got through";
        }
        std::this_thread::sleep_for(20ms);
    }
    // No waiting: it fetches the code the loop has already collected, or nullopt when the 60
    // seconds ran out.
    const auto code = app->wait_exit(0ms);
    // strace ends itself with the signal that ended its command, so the program's SIGKILL shows
    // here as 137.
    if (code == 128 + SIGKILL) return ::testing::AssertionSuccess();
    if (!code) stop_traced(*app);
    return ::testing::AssertionFailure() << "not killed at " << name << ": exit " << code.value_or(-1) << "\n"
                                         << app->stderr_text();
}

void kill_at_each(const std::vector<KillPoint>& points, const ProgramOptions& options,
                  const std::function<void(const fs::path& root)>& prepare,
                  const std::function<void(const fs::path& root, const KillPoint& point)>& check) {
    std::vector<std::string> skipped;
    for (const KillPoint& point : points) {
        TempRoot root("korvanel-killed");
        prepare(root.path());
        ProgramOptions run = options;
        run.root = root.path();
        if (auto killed = killed_at(run, point); !killed) {
            skipped.push_back(killed.message());
            continue;
        }
        SCOPED_TRACE("killed at " + point.syscall + " #" + std::to_string(point.nth) + ": " + point.call);
        check(root.path(), point);
        // A failed ASSERT in `check` leaves just that function, so the loop has to stop by itself.
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::string why;
    for (const auto& text : skipped) why += text + "\n";
    // Of 40 points 4 may be skipped (40 <= 40) but not 5; with fewer than 10, none may.
    EXPECT_LE(skipped.size() * 10, points.size()) << why;
}

std::vector<std::string> leftovers_under(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    // The error_code forms keep an unreadable entry from throwing; an error ends the walk with
    // what was found so far.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".tmp") || name.ends_with(".tmp") || name.ends_with("-journal")) {
            found.push_back(fs::relative(it->path(), root).string());
        }
    }
    return found;
}

}  // namespace korvanel::testing
