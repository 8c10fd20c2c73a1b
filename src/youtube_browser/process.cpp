/*
 * Starts a Chromium-family browser inside a process job, keeps its windows hidden or shown, and
 * ends it together with what it spawned. Both launches validate the leased profile path, find the
 * executable, turn the desktop's state into a LaunchPlan and an argument list, and share one spawn
 * helper; the owned launch adds two pipes and a guard thread. The resulting OwnedProcess is the
 * handle the later calls work on. Guard thread and callers exchange their wishes through
 * WindowGuard, under its mutex. The guard must be joined before the job goes away, because it
 * reaches the job through a raw pointer.
 */
#include "youtube_browser/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/net/test_seam.h"
#include "youtube_browser/origins.h"
#include "youtube_browser/profile.h"

extern char** environ;

namespace korvanel::youtube_browser {

namespace {

constexpr std::string_view kTarget = "korvanel::youtube_browser";
// The longest sleep between two guard passes, so a window that a hidden browser opens may stay on
// screen for about this long.
constexpr auto kGuardPeriod = std::chrono::milliseconds(100);
constexpr auto kPollStep = std::chrono::milliseconds(20);
// At 20 ms a step this gives close_login_browser about 500 looks at the job before it reports a
// timeout.
constexpr auto kLoginCloseLimit = std::chrono::seconds(10);

constexpr std::string_view kAllowedVariables[] = {
    "PATH",        "HOME",         "USER",           "LOGNAME",         "LANG",
    "LANGUAGE",    "TZ",           "TMPDIR",         "DISPLAY",         "XAUTHORITY",
    "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS",
};

// One switch with a comma-separated list: Chromium keeps the last value of a repeated switch, so
// another --disable-features later on the command line would replace this list instead of adding
// to it.
constexpr std::string_view kEdgeSwitches =
    "--disable-features=msImplicitSignin,msEdgeOnRampImport,msEdgeOnRampReimport";

Error process_err(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }

// Common to both launches: the arguments every Linux start needs before its own.
void add_platform_arguments(std::vector<std::string>& args, const process::LaunchPlan& plan) {
    if (plan.headless) args.emplace_back("--headless=new");
    // The guard can see only X11 windows: a desktop that also offers Wayland
    // would otherwise get windows nobody can hide.
    if (plan.x11) args.emplace_back("--ozone-platform=x11");
    if (plan.without_sandbox) args.emplace_back("--no-sandbox");
    for (auto& a : process::test_seam_arguments()) args.push_back(std::move(a));
}

process::LaunchPlan plan_for(const platform::WindowSystem& windows, bool visible) {
    process::LaunchPlan plan;
    plan.visible = visible;
    plan.headless = !windows.has_display();
    plan.x11 = windows.kind() == "x11";
    // Chromium refuses to start as root with its sandbox on; a program run as
    // root (as in CI containers) gets the browser without it, and says so.
    plan.without_sandbox = ::geteuid() == 0;
    if (plan.without_sandbox) {
        log::warn(kTarget, "the owned browser runs without its sandbox because Korvanel runs as root");
    }
    return plan;
}

// Arguments reach a program as C strings, which end at the first NUL: a profile argument with a
// NUL in the middle would arrive cut short and name another folder. The check runs before a job
// exists, so a refusal leaves nothing to undo.
Status check_no_nul(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    bool nul = exe.string().find('\0') != std::string::npos;
    for (const auto& a : args) nul = nul || a.find('\0') != std::string::npos;
    if (nul) return process_err("youtube_browser_command_invalid", "the browser's command line holds a NUL character");
    return ok_status();
}

Result<std::pair<OwnedProcess, platform::SpawnedChild>> spawn(const std::filesystem::path& exe,
                                                              const std::vector<std::string>& args,
                                                              const std::filesystem::path& profile, bool pipes,
                                                              std::shared_ptr<platform::WindowSystem> windows,
                                                              std::map<std::string, std::string> extra_environment = {}) {
    KV_TRY_STATUS(check_no_nul(exe, args));
    auto job = platform::ProcessJob::create();
    if (!job.ok()) return process_err("youtube_browser_job_create_failed", "cannot prepare the browser's process job").with_cause(job.error());
    platform::ChildSpawn spawn;
    spawn.program = exe;
    spawn.args = args;
    spawn.working_folder = profile;
    spawn.environment = platform::ChildEnvironment::allow(process::environment_allow_list(), std::move(extra_environment));
    spawn.stdin_mode = platform::ChildStream::null;
    spawn.stdout_mode = platform::ChildStream::null;
    spawn.stderr_mode = platform::ChildStream::null;
    if (pipes) {
        // The numbers are the descriptors as the browser sees them, and --remote-debugging-pipe
        // fixes them: Chromium reads commands from 3 and writes replies to 4. launch() picks our
        // ends by the same numbers, so both places must change together.
        spawn.extra_pipes = {platform::ExtraPipe{3, false}, platform::ExtraPipe{4, true}};
    }
    auto child = (*job)->spawn(spawn);
    if (!child.ok()) {
        return process_err("youtube_browser_process_start_failed", "cannot start " + exe.string()).with_cause(child.error());
    }
    // Read before the return statement moves *child away; the order in which the pair's arguments
    // are evaluated is not fixed.
    const int pid = child->pid;
    return std::pair(OwnedProcess(std::move(*job), pid, std::move(windows)), std::move(*child));
}

}  // namespace

// ---- OwnedProcess -------------------------------------------------------------------

OwnedProcess& OwnedProcess::operator=(OwnedProcess&& o) noexcept {
    // The old guard is joined first, since it calls into the old job and assigning over a joinable
    // std::thread would terminate the program. Then the old job is closed, and after that the new
    // members move in. The guard on self-assignment keeps the browser from being stopped by its
    // own handle.
    if (this != &o) {
        stop_guard();
        if (job_) (void)job_->close();
        job_ = std::move(o.job_);
        pid_ = std::exchange(o.pid_, 0);
        windows_ = std::move(o.windows_);
        guard_ = std::move(o.guard_);
        // A running guard survives the move: it holds the job's address, which moving the
        // unique_ptr leaves unchanged, and its own shared pointers to the rest.
        guard_thread_ = std::move(o.guard_thread_);
    }
    return *this;
}

// A std::thread destroyed while joinable terminates the program, hence the join first. Both steps
// do nothing on a moved-from object, whose guard_ and job_ are null.
OwnedProcess::~OwnedProcess() {
    stop_guard();
    if (job_) (void)job_->close();
}

bool OwnedProcess::running() const {
    // The defaulted move constructor leaves the old number in the source's pid_, so the null job_
    // is what marks a moved-from handle as not running.
    if (!job_ || pid_ <= 0) return false;
    auto exit = job_->wait(pid_, std::chrono::milliseconds(0));
    // An empty optional means the zero-length wait ran out with the process still alive. A failed
    // wait counts as not running.
    return exit.ok() && !exit->has_value();
}

// Setting stop under the mutex means the guard cannot miss it between testing its condition and
// falling asleep. guard_ is kept with stop set, so a later set_window_guard reports a stopped
// guard instead of waiting for one.
void OwnedProcess::stop_guard() {
    if (guard_) {
        {
            std::lock_guard lk(guard_->mu);
            guard_->stop = true;
            ++guard_->wakeups;
        }
        guard_->wake.notify_all();
    }
    if (guard_thread_.joinable()) guard_thread_.join();
}

Status OwnedProcess::start_guard(bool hidden) {
    // Made before the display check, so that set_window_guard finds a guard object even when no
    // thread is started.
    guard_ = std::make_shared<WindowGuard>();
    guard_->hidden = hidden;
    // Without a display nothing can show, so nothing needs watching.
    if (!windows_ || !windows_->has_display()) return ok_status();
    // The thread gets copies and the job's address, not `this`, because launch() moves the
    // OwnedProcess into its result while the thread is already running.
    auto guard = guard_;
    auto windows = windows_;
    platform::ProcessJob* job = job_.get();
    const int pid = pid_;
    try {
        guard_thread_ = std::thread([guard, windows, job, pid] {
            ::pthread_setname_np(::pthread_self(), "youtube-reader-windows");
            std::uint64_t seen = 0;
            for (;;) {
                bool hide;
                {
                    std::lock_guard lk(guard->mu);
                    if (guard->stop) break;
                    // Copied out so that the window pass runs without the mutex; otherwise
                    // set_window_guard and stop_guard would have to wait for the window system.
                    hide = guard->hidden;
                }
                auto exit = job->wait(pid, std::chrono::milliseconds(0));
                if (!exit.ok() || exit->has_value()) break;
                if (hide && !windows->pass(pid, platform::WindowPassMode::hide).ok()) {
                    std::lock_guard lk(guard->mu);
                    // Stays set for the life of this guard: the thread goes on trying, but
                    // set_window_guard answers with an error from here on.
                    guard->failed = true;
                }
                std::unique_lock lk(guard->mu);
                // The counter catches a request made during a pass. With seen at 2 and wakeups
                // raised to 3 meanwhile, the condition already holds and the loop goes round
                // without sleeping.
                guard->wake.wait_for(lk, kGuardPeriod, [&] { return guard->stop || guard->wakeups != seen; });
                seen = guard->wakeups;
            }
        });
    } catch (const std::system_error&) {
        return process_err("youtube_browser_window_guard_failed", "cannot start the window guard");
    }
    return ok_status();
}

namespace process {

std::vector<std::string> environment_allow_list() {
    std::vector<std::string> names(std::begin(kAllowedVariables), std::end(kAllowedVariables));
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        // The locale family is open-ended, so its names are taken from the program's own
        // environment: "LC_TIME=C" adds "LC_TIME".
        if (eq != std::string_view::npos && entry.substr(0, eq).starts_with("LC_")) {
            names.emplace_back(entry.substr(0, eq));
        }
    }
    return names;
}

std::map<std::string, std::string> login_environment() { return {{"ACCESSIBILITY_ENABLED", "1"}}; }

std::vector<std::string> owned_arguments(const std::filesystem::path& profile, BrowserFamily family,
                                         const LaunchPlan& plan) {
    std::vector<std::string> args = {
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-mode",
        "--disable-sync",
    };
    add_platform_arguments(args, plan);
    args.emplace_back("--new-window");
    // Chromium slows timers in pages it takes for background ones, which would also hit the page
    // of a hidden window.
    if (!plan.visible) args.emplace_back("--disable-background-timer-throttling");
    if (family == BrowserFamily::edge) args.emplace_back(kEdgeSwitches);
    args.emplace_back("about:blank");
    return args;
}

std::string sign_in_address() {
    // The continue value sits inside a query, so its "://" is written %3A%2F%2F and its closing
    // slash %2F.
    return std::string(kGoogleSignInOrigin) + "/ServiceLogin?service=youtube&continue=" +
           "https%3A%2F%2F" + std::string(kYoutubeWebHost) + "%2F";
}

std::vector<std::string> login_arguments(const std::filesystem::path& profile, BrowserFamily family,
                                         const LaunchPlan& plan) {
    std::vector<std::string> args = {
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-mode",
        "--disable-sync",
    };
    add_platform_arguments(args, plan);
    args.emplace_back("--new-window");
    // The Edge switches go right before the last argument.
    if (family == BrowserFamily::edge) args.emplace_back(kEdgeSwitches);
    args.push_back(sign_in_address());
    return args;
}

std::vector<std::string> spki_hashes(std::string_view pem) {
    std::vector<std::string> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return out;
    // A null result means the end of the text or a block that cannot be parsed, so certificates
    // after a broken one give no hash.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // Starting from null makes i2d_X509_PUBKEY allocate the buffer itself, which is why it is
        // released with OPENSSL_free.
        unsigned char* der = nullptr;
        const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
        if (len > 0) {
            out.push_back(base64_encode(crypto::sha256(std::string_view(reinterpret_cast<char*>(der), len))));
            OPENSSL_free(der);
        }
        X509_free(cert);
    }
    BIO_free(bio);
    return out;
}

std::vector<std::string> test_seam_arguments() {
    if (!net::test_seam::compiled_in()) return {};
    // A test browser reaches only the stand-ins mapped for port 443 and
    // never the real network: every other host fails to resolve.
    std::string rules;
    for (const auto& e : net::test_seam::resolve_entries()) {
        if (e.port != 443) continue;
        rules += "MAP " + e.host + ":443 " + e.address;
        if (e.target_port != 0) rules += ":" + std::to_string(e.target_port);
        rules += ",";
    }
    // The catch-all goes last because Chromium takes the first rule that matches. Host h mapped to
    // address a with target port 8443 gives "MAP h:443 a:8443,MAP * ~NOTFOUND".
    rules += "MAP * ~NOTFOUND";
    std::vector<std::string> out = {"--host-resolver-rules=" + rules};
    if (auto pem = net::test_seam::extra_ca_pem()) {
        std::string list;
        for (const auto& h : spki_hashes(*pem)) list += (list.empty() ? "" : ",") + h;
        if (!list.empty()) out.push_back("--ignore-certificate-errors-spki-list=" + list);
    }
    return out;
}

Result<LaunchedBrowser> launch(const BrowserLease& lease, bool visible, BrowserFamily family) {
    KV_TRY(auto profile, profile::validate_profile_path(lease));
    KV_TRY(auto exe, installed_executable(family));
    auto windows = platform::session_window_system();
    const LaunchPlan plan = plan_for(*windows, visible);
    const auto args = owned_arguments(profile, family, plan);
    KV_TRY(auto started, spawn(exe, args, profile, true, windows));
    auto& [record, child] = started;
    // A browser whose guard cannot start is stopped rather than returned, even when it was meant
    // to be visible, since a later request to hide it could not be kept up.
    if (auto guarded = record.start_guard(!visible); !guarded.ok()) {
        (void)stop_owned_job(record);
        return guarded.error();
    }
    LaunchedBrowser out;
    out.reply_read = std::move(child.extra.at(4));
    out.command_write = std::move(child.extra.at(3));
    out.process = std::move(record);
    return out;
}

Result<OwnedProcess> launch_login(const BrowserLease& lease, BrowserFamily family) {
    KV_TRY(auto profile, profile::validate_profile_path(lease));
    KV_TRY(auto exe, installed_executable(family));
    auto windows = platform::session_window_system();
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // has_display() can be false on a desktop that offers just Wayland, so a non-empty
    // WAYLAND_DISPLAY is accepted as well.
    if (!windows->has_display() && (wayland == nullptr || *wayland == '\0')) {
        return process_err("youtube_browser_window_unavailable", "there is no display to sign in on");
    }
    LaunchPlan plan = plan_for(*windows, true);
    // plan_for chose headless if has_display() was false, which includes the Wayland case let
    // through above; signing in needs a real window.
    plan.headless = false;
    const auto args = login_arguments(profile, family, plan);
    // The return to the YouTube home is read from the browser's accessibility
    // tree, which Chromium browsers on a Linux desktop publish only when asked
    // (a desktop without a screen reader never asks).
    KV_TRY(auto started, spawn(exe, args, profile, false, windows, process::login_environment()));
    return std::move(started.first);
}

Status set_window_guard(OwnedProcess& process, bool hidden) {
    const auto& guard = process.guard();
    if (!guard) return process_err("youtube_browser_window_guard_unavailable", "this browser has no window guard");
    {
        std::lock_guard lk(guard->mu);
        if (guard->failed || guard->stop) {
            return process_err("youtube_browser_window_guard_failed", "the window guard has stopped working");
        }
        // Recorded before the pass below: if windows were shown while this still said hidden, the
        // guard's next pass would hide them again.
        guard->hidden = hidden;
    }
    auto applied = apply_window_visibility(process, hidden ? platform::WindowPassMode::hide : platform::WindowPassMode::show);
    {
        std::lock_guard lk(guard->mu);
        // Wakes the guard for a fresh look at the setting instead of letting it sleep out its
        // period. This happens after a failed pass too, and the new setting stays in force.
        ++guard->wakeups;
    }
    guard->wake.notify_all();
    if (!applied.ok()) return applied.error();
    return ok_status();
}

Result<platform::WindowPass> apply_window_visibility(const OwnedProcess& process, platform::WindowPassMode mode) {
    // An ended browser has no windows to change, so the answer is an empty pass and not an error.
    if (!process.running()) return platform::WindowPass{};
    if (!process.window_system()) return process_err("youtube_browser_window_unavailable", "no window system");
    auto pass = process.window_system()->pass(process.pid(), mode);
    if (!pass.ok()) {
        return process_err("youtube_browser_window_unavailable", "the browser's windows cannot be reached").with_cause(pass.error());
    }
    return *pass;
}

Status stop_owned_job(OwnedProcess& process) {
    // The guard goes first so that it makes no more passes over a browser that is being ended.
    // Without a job there is nothing to stop, which counts as success.
    process.stop_guard();
    if (process.job() == nullptr) return ok_status();
    auto closed = process.job()->close();
    if (!closed.ok()) {
        if (closed.error().code() == "process_job_leftover") {
            return process_err("youtube_browser_owned_job_stop_timeout", "processes of the browser would not end")
                .with_cause(closed.error());
        }
        return process_err("youtube_browser_owned_job_stop_failed", "cannot stop the browser").with_cause(closed.error());
    }
    return ok_status();
}

void wait_for_exit(OwnedProcess& process, std::chrono::milliseconds limit) {
    if (process.job() != nullptr && process.pid() > 0) (void)process.job()->wait(process.pid(), limit);
}

Status close_login_browser(OwnedProcess& process, bool force) {
    Status asked;
    if (process.running()) asked = process.job()->send_signal(process.pid(), SIGTERM);
    // A signal can fail because the process ended in between; that is an error to the caller only
    // while the browser still runs.
    if (!asked.ok() && process.running()) {
        asked = process_err("youtube_browser_login_close_failed", "cannot ask the sign-in browser to close").with_cause(asked.error());
    }
    Status waited = asked;
    if (asked.ok()) {
        const auto deadline = std::chrono::steady_clock::now() + kLoginCloseLimit;
        for (;;) {
            // The main process may end before its helpers, so the job must be empty as well.
            if (!process.running() && (process.job() == nullptr || process.job()->members().empty())) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                waited = process_err("youtube_browser_login_close_timeout", "the sign-in browser did not close in time");
                break;
            }
            std::this_thread::sleep_for(kPollStep);
        }
    }
    if (waited.ok()) return stop_owned_job(process);
    if (force) return stop_owned_job(process);
    // Without force, a browser that is still open is left to its user and the caller gets the
    // reason.
    if (process.running()) return waited;
    // Only helpers of an ended browser remain: they go.
    return stop_owned_job(process);
}

}  // namespace process

}  // namespace korvanel::youtube_browser
