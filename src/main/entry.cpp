// The process entry: worker switches, the launch mode, the asynchronous
// runtime, and the one fatal error path every failure ends in.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/io_runtime.h"
#include "core/log.h"
#include "main/embedded_env_example.h"
#include "main/worker_modes.h"
#include "main/shell.h"
#include "platform/console.h"
#include "platform/creation_mask.h"
#include "platform/fatal_dialog.h"
#include "platform/open_url.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "sound/sound.h"
#include "system/system.h"

namespace korvanel::main {
namespace {

constexpr std::string_view kFatalHeading = "Korvanel không thể khởi động:";
constexpr std::string_view kUsage = "Tham số không hợp lệ. Dùng Korvanel.exe, --console hoặc --shutdown.";
// A decode-worker switch followed by anything else.
constexpr int kWorkerMisuse = 2;

struct WorkerSwitch {
    std::string_view name;
    int (*run)();
};

// Tested in this order, each only as the first argument.
constexpr WorkerSwitch kWorkerSwitches[] = {
    {"--music-clip-decode-worker", run_clip_decode_worker},
    {"--music-recognition-decode-worker", run_recognition_decode_worker},
    {sound::kWorkerSwitch, run_sound_check_worker},
};

struct LaunchRule {
    std::vector<std::string_view> args;
    LaunchMode mode;
};

const std::vector<LaunchRule>& launch_rules() {
    static const std::vector<LaunchRule> rules{
        {{}, LaunchMode::Tray},
        {{"--shutdown"}, LaunchMode::Shutdown},
        {{"--console"}, LaunchMode::Console},
    };
    return rules;
}

std::optional<LaunchMode> decide_launch_mode(const std::vector<std::string_view>& args) {
    for (const LaunchRule& rule : launch_rules()) {
        if (rule.args == args) return rule.mode;
    }
    return std::nullopt;
}

bool browser_disabled() {
    const char* v = std::getenv("KORVANEL_NO_BROWSER");
    return v != nullptr && std::string_view(v) == "1";
}

// A tray start (no argument at all) also shows the text in a dialog, unless
// KORVANEL_NO_BROWSER is "1"; every other start only writes it.
int fatal(const Error& error, bool tray_start) {
    const std::string dialog_text = std::string(kFatalHeading) + "\n" + error.full_text();
    auto put = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
    put("\n");
    if (tray_start && !browser_disabled()) {
        // Writes the text and its line break to standard error itself.
        platform::show_fatal_error("Korvanel", dialog_text, true);
    } else {
        put(dialog_text + "\n");
    }
    put("\n");
    return 1;
}

}  // namespace

void open_dashboard_unless_disabled(std::string_view url) {
    if (browser_disabled()) return;
    (void)platform::open_url(url);
}

int main(int argc, char** argv) {
    // Before anything makes a folder or a file, in every mode and every
    // worker: none of them is writable by other users, whatever the mask the
    // program was started under.
    platform::restrict_creation_mask();
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool tray_start = args.empty();
    // A closed standard output (a tray start whose launcher went away) must
    // not end the program in the middle of a write.
    ::signal(SIGPIPE, SIG_IGN);

    for (const WorkerSwitch& sw : kWorkerSwitches) {
        if (!args.empty() && args[0] == sw.name) {
            if (args.size() != 1) return kWorkerMisuse;
            return sw.run();
        }
    }
    if (std::optional<Status> update = system::apply_update(argc, argv)) {
        return update->ok() ? 0 : fatal(update->error(), tray_start);
    }
    std::optional<LaunchMode> mode = decide_launch_mode(args);
    if (!mode) return fatal(Error("usage", std::string(kUsage)), tray_start);
    // Sounds are decoded by the program's own worker, never in this process.
    if (auto self = platform::executable_path(); self.ok()) sound::use_check_worker(*self);

    AppContext ctx;
    ctx.mode = *mode;
    ctx.has_console = *mode == LaunchMode::Console || platform::has_terminal();
    ctx.embedded_env_example = kEmbeddedEnvExample;

    // Ctrl+C and SIGTERM reach the shutdown signal through the relay. The
    // watch must exist before the runtime's threads so that they inherit the
    // blocked signals. --shutdown keeps the default actions.
    StopRelay stop;
    ctx.stop = &stop;
    std::unique_ptr<platform::SignalWatch> watch;
    if (*mode != LaunchMode::Shutdown) {
        auto installed = platform::SignalWatch::install([&stop](platform::StopSignal) { stop.request(); });
        if (installed.ok()) watch = std::move(installed).value();
    }
    ctx.stop_watch_installed = *mode == LaunchMode::Shutdown || watch != nullptr;

    // The crash handlers, installed at the start-up's crash marker step,
    // run on a stack of each thread's own: this one's and, through the
    // option, every thread of the runtime's.
    system::prepare_thread_for_crash_handlers();
    Status outcome;
    try {
        async::IoRuntime io({.thread_start = &system::prepare_thread_for_crash_handlers});
        ctx.io = &io;
        try {
            outcome = io.block_on(run_app(ctx));
        } catch (const std::exception& e) {
            outcome = Error("unexpected_failure", e.what());
        }
        // Waits for blocking work still running, without a limit.
        io.stop();
        io.join();
    } catch (const std::exception& e) {
        outcome = Error("runtime_failed", e.what());
    }
    watch.reset();
    if (!outcome.ok()) return fatal(outcome.error(), tray_start);
    return 0;
}

}  // namespace korvanel::main
