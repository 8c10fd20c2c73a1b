/*
 * Starts xdg-open for a web address and watches the child process until it ends or the limit
 * passes. Exit code 0 and a child still running count as opened; another exit code or a signal
 * becomes an error with the reason as its cause. After the limit a background thread takes over
 * the wait, so the watching holds the caller for about the limit at most.
 */
#include "desktop/browser_opener.h"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace korvanel::desktop {

Status open_dashboard_in_browser(const std::string& url, std::chrono::milliseconds hand_off_limit) {
    if (!platform::is_openable_url(url)) {
        return Error("open_url_refused", "only http and https addresses are opened");
    }
    platform::SpawnOptions o;
    o.program = "/usr/bin/xdg-open";
    o.args = {url};
    o.stdin_from_null = true;
    auto pid = platform::spawn_detached(o);
    if (!pid.ok()) return Error("open_url_failed", "cannot start the browser opener").with_cause(pid.error());

    const auto deadline = std::chrono::steady_clock::now() + hand_off_limit;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, so the deadline is tested about every 20 ms.
        const pid_t r = ::waitpid(*pid, &status, WNOHANG);
        if (r == *pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok_status();
            const std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                                      : "signal " + std::to_string(WTERMSIG(status));
            return Error("open_url_failed", "the browser opener failed")
                .with_cause(Error("opener_exit", "xdg-open ended with " + how));
        }
        if (r < 0 && errno != EINTR) return ok_status();  // reaped elsewhere: no verdict to read
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Handed off: someone still has to reap the opener when the browser ends.
    try {
        // The process id is copied into the thread, which outlives this call.
        std::thread([child = *pid] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the opener stays a zombie until the program exits.
    }
    return ok_status();
}

}  // namespace korvanel::desktop
