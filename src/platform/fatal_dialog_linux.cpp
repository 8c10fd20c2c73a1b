/*
 * Prints the message to standard error before anything else, then hands title and message to
 * zenity as a child process, returning quietly when a check or the spawn fails.
 */
#include "platform/fatal_dialog.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace korvanel::platform {

namespace {

// A variable set to an empty string counts as unset.
bool has_desktop() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

constexpr const char* kZenityPaths[] = {"/usr/bin/zenity", "/usr/local/bin/zenity"};

}  // namespace

void show_fatal_error(std::string_view title, std::string_view message, bool allow_dialog,
                      std::chrono::seconds dialog_limit) {
    // A string_view need not end in a null byte, so the precision bounds the read.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    if (!allow_dialog || !has_desktop()) return;
    const char* zenity = nullptr;
    for (const char* p : kZenityPaths) {
        if (::access(p, X_OK) == 0) {
            zenity = p;
            break;
        }
    }
    if (zenity == nullptr) return;

    SpawnOptions o;
    o.program = zenity;
    // "--no-markup": the message is shown as plain text, whatever it holds.
    o.args = {"--error", "--no-markup", "--title=" + std::string(title), "--text=" + std::string(message)};
    o.new_session = false;
    auto pid = spawn_detached(o);
    if (!pid.ok()) return;
    auto ended = wait_detached(*pid, dialog_limit);
    // SIGTERM is sent only when the wait itself succeeded and answered false; after a failed wait
    // the child is left alone.
    if (ended.ok() && !*ended) end_detached(*pid, SIGTERM);
}

}  // namespace korvanel::platform
