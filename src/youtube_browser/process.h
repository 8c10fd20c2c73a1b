// Starting an owned browser and everything it spawns inside one process job
// (platform/process_job.h: its own session and process group, killed with
// the program, descendants found through /proc), its exact command line,
// the window guard that keeps a hidden browser hidden, and the stops.
//
// The owned browser gets its DevTools pipes as descriptors 3 (commands, it
// reads) and 4 (replies and events, it writes) and no other descriptor of
// ours; an argument vector, never a shell; and only the environment
// variables a browser needs on a Linux desktop. Without a display it runs
// headless ("--headless=new"): hidden is then all it can be.
//
// The blocking operations here run on the blocking pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/process_job.h"
#include "platform/window_system.h"
#include "youtube_browser/family.h"

namespace korvanel::youtube_browser {

struct BrowserLease;

// Shared between the guard thread and the browser handle: what the windows
// must be, and whether a hide by the guard ever failed.
struct WindowGuard {
    std::mutex mu;
    std::condition_variable wake;
    bool hidden = false;
    bool stop = false;
    bool failed = false;
    std::uint64_t wakeups = 0;
};

// One started browser (or sign-in browser): its job, its main process, its
// window system, and for an owned browser the guard. Dropping it stops the
// guard and closes the job, which ends every process left.
class OwnedProcess {
public:
    OwnedProcess() = default;
    OwnedProcess(OwnedProcess&&) noexcept = default;
    OwnedProcess& operator=(OwnedProcess&&) noexcept;
    ~OwnedProcess();

    int pid() const { return pid_; }
    bool headless() const { return windows_ && !windows_->has_display(); }
    platform::ProcessJob* job() const { return job_.get(); }
    const std::shared_ptr<platform::WindowSystem>& window_system() const { return windows_; }
    const std::shared_ptr<WindowGuard>& guard() const { return guard_; }
    // The main process has not exited (asks without waiting).
    bool running() const;
    // Stops and joins the guard thread (idempotent).
    void stop_guard();

    // Internal to the launches.
    OwnedProcess(std::unique_ptr<platform::ProcessJob> job, int pid, std::shared_ptr<platform::WindowSystem> windows)
        : job_(std::move(job)), pid_(pid), windows_(std::move(windows)) {}
    Status start_guard(bool hidden);

private:
    std::unique_ptr<platform::ProcessJob> job_;
    int pid_ = 0;
    std::shared_ptr<platform::WindowSystem> windows_;
    std::shared_ptr<WindowGuard> guard_;
    std::thread guard_thread_;
};

struct LaunchedBrowser {
    OwnedProcess process;
    platform::UniqueFd reply_read;     // the browser's descriptor 4
    platform::UniqueFd command_write;  // the browser's descriptor 3
};

namespace process {

// The variables the browser sees (when the program has them): PATH, HOME,
// USER, LOGNAME, LANG, LANGUAGE, LC_*, TZ, TMPDIR, DISPLAY, XAUTHORITY,
// WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XDG_SESSION_TYPE, DBUS_SESSION_BUS_ADDRESS.
std::vector<std::string> environment_allow_list();
// What the sign-in browser is given on top of them: ACCESSIBILITY_ENABLED=1,
// so it publishes the accessibility tree the sign-in's return is read from.
std::map<std::string, std::string> login_environment();

struct LaunchPlan {
    bool visible = false;
    bool headless = false;       // no display: "--headless=new"
    bool x11 = false;            // the X11 guard watches it: "--ozone-platform=x11"
    bool without_sandbox = false;  // only when the program runs as root
};
// The owned browser's arguments after the executable, in order.
std::vector<std::string> owned_arguments(const std::filesystem::path& profile, BrowserFamily family,
                                         const LaunchPlan& plan);
// The sign-in browser's arguments, ending with the Google sign-in address.
std::vector<std::string> login_arguments(const std::filesystem::path& profile, BrowserFamily family,
                                         const LaunchPlan& plan);
// The sign-in address: /ServiceLogin?service=youtube&continue=<YouTube>/.
std::string sign_in_address();
// Test builds only: "--host-resolver-rules" from KORVANEL_TEST_RESOLVE's
// port-443 entries with every other host refused, and
// "--ignore-certificate-errors-spki-list" with the hashes of
// KORVANEL_TEST_CA_FILE's certificates. Nothing in a release build.
std::vector<std::string> test_seam_arguments();
// base64(SHA-256(SubjectPublicKeyInfo)) of every certificate in the PEM text.
std::vector<std::string> spki_hashes(std::string_view pem);

// Starts the owned browser on the lease's profile. Errors:
// "youtube_browser_profile_path_invalid", "youtube_browser_supported_browser_not_installed",
// "youtube_browser_command_invalid", "youtube_browser_job_create_failed",
// "youtube_browser_process_start_failed", "youtube_browser_window_guard_failed".
Result<LaunchedBrowser> launch(const BrowserLease& lease, bool visible, BrowserFamily family);
// Starts the visible sign-in browser on the Google sign-in page for YouTube
// (no pipes, no guard). Without any display: "youtube_browser_window_unavailable".
Result<OwnedProcess> launch_login(const BrowserLease& lease, BrowserFamily family);

// Sets what the guard keeps the windows at and applies it at once.
// Errors: "youtube_browser_window_guard_unavailable",
// "youtube_browser_window_guard_failed", "youtube_browser_window_unavailable".
Status set_window_guard(OwnedProcess& process, bool hidden);
// One window pass; "youtube_browser_window_unavailable" when it fails.
Result<platform::WindowPass> apply_window_visibility(const OwnedProcess& process, platform::WindowPassMode mode);

// Ends every process of the job and waits for them (at most 5 s:
// "youtube_browser_owned_job_stop_timeout").
Status stop_owned_job(OwnedProcess& process);
// Waits up to `limit` for the main process to end by itself.
void wait_for_exit(OwnedProcess& process, std::chrono::milliseconds limit);
// Asks the sign-in browser to close (SIGTERM to its main process, what a
// window's close button does) and waits for the job to empty, at most 10 s.
// Without `force` a browser that stays open is left running with the error
// ("youtube_browser_login_close_failed", "youtube_browser_login_close_timeout").
Status close_login_browser(OwnedProcess& process, bool force);

}  // namespace process

}  // namespace korvanel::youtube_browser
