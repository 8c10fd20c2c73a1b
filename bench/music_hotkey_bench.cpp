// The skip hotkey thread's CPU: the real thread polling an X11 display's key
// map every 8 ms beside the same thread and loop over a key source that makes
// no X call, and beside a bare thread that only sleeps 8 ms in a loop (the
// cost of the wake-ups themselves on this machine), each for the same span,
// as percent of one core. A thread's CPU time is its scheduler run time
// (/proc/self/task/TID/schedstat, in ns).
//
//   xvfb-run -a korvanel_music_hotkey_bench [SECONDS]   (60 unless given)
#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "donation_music/hotkey.h"
#include "platform/key_state.h"

namespace {

using namespace korvanel;
namespace hotkey = korvanel::donation_music::hotkey;

struct NoKeys final : platform::KeyStateSource {
    platform::KeyState read(std::uint32_t) override { return {}; }
};

// Run time of this process's "music-hotkey" thread, in ns; -1 when none runs.
long long hotkey_thread_ns() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    long long found = -1;
    while (dirent* e = ::readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "music-hotkey") continue;
        std::ifstream sched(task + "/schedstat");
        sched >> found;
        break;
    }
    ::closedir(dir);
    return found;
}

double run(const char* label, const hotkey::KeySourceOpener& open, int seconds) {
    auto handle = hotkey::new_hotkey_state();
    hotkey::start_hotkey(*handle, {true, "Ctrl+F9"}, [] {}, open);
    if (hotkey::hotkey_status(*handle).state == "unavailable") {
        std::fprintf(stderr, "%s: no key source (is DISPLAY set?)\n", label);
        std::exit(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long long before = hotkey_thread_ns();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = hotkey_thread_ns();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    hotkey::stop_hotkey(*handle);
    const double cpu = static_cast<double>(after - before) / 1e9;
    const double percent = 100.0 * cpu / wall;
    std::printf("%-10s wall %.2f s  thread CPU %.3f s  %.3f %% of one core\n", label, wall, cpu, percent);
    return percent;
}

double bare_sleeps(int seconds) {
    std::atomic<bool> stop{false};
    std::thread sleeper([&stop] {
        ::pthread_setname_np(::pthread_self(), "music-hotkey");
        while (!stop.load()) std::this_thread::sleep_for(hotkey::kPollInterval);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long long before = hotkey_thread_ns();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = hotkey_thread_ns();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    sleeper.join();
    const double cpu = static_cast<double>(after - before) / 1e9;
    const double percent = 100.0 * cpu / wall;
    std::printf("%-10s wall %.2f s  thread CPU %.3f s  %.3f %% of one core\n", "sleep-only", wall, cpu, percent);
    return percent;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const double x11 = run("x11", [] { return platform::open_session_key_state(); }, seconds);
    const double floor = run("no-x", [] {
        return Result<std::unique_ptr<platform::KeyStateSource>>(
            std::unique_ptr<platform::KeyStateSource>(std::make_unique<NoKeys>()));
    }, seconds);
    const double wakeups = bare_sleeps(seconds);
    std::printf("X calls add %.3f %%, the loop %.3f %% over bare wake-ups\n", x11 - floor, floor - wakeups);
    return x11 < 1.0 ? 0 : 1;
}
