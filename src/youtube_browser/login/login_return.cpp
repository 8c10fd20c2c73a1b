#include "youtube_browser/login/login_return.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "core/log.h"
#include "platform/window_system.h"
#include "youtube_browser/origins.h"

namespace korvanel::youtube_browser::login::login_return {

namespace {

constexpr std::string_view kObserverTarget = "korvanel::youtube_browser::login::login_return::windows_observer";
constexpr std::string_view kYoutubeDomain = "youtube.com";
constexpr auto kStopCheck = std::chrono::milliseconds(50);

Error return_err(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }

struct Pending {
    std::unique_ptr<AccessibleElement> owned;
    AccessibleElement* element = nullptr;
    std::size_t depth = 0;
    bool in_toolbar = false;
    std::optional<std::size_t> candidate;
};

struct ReturnCandidate {
    std::unique_ptr<AccessibleElement> owned;
    AccessibleElement* element = nullptr;
    bool holds_edit = false;
};

// A descriptor that becomes readable when the process exits; the analogue of
// holding a duplicate of its handle, so a reused pid is never mistaken for it.
int open_process_watch(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool process_running(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stop.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kStopCheck);
}

class TitleProbe final : public ReturnProbe {
public:
    explicit TitleProbe(std::shared_ptr<platform::WindowSystem> windows) : windows_(std::move(windows)) {}
    std::string_view kind() const override { return "title"; }
    bool home_reading(int pid) override {
        auto titles = windows_->visible_titles(pid);
        if (!titles.ok() || titles->size() != 1) return false;
        return is_youtube_home_title(titles->front());
    }

private:
    std::shared_ptr<platform::WindowSystem> windows_;
};

}  // namespace

WalkOutcome walk_window(AccessibleElement& root, const WalkLimits& limits) {
    WalkOutcome out;
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    std::vector<Pending> pending;
    std::vector<ReturnCandidate> candidates;
    pending.push_back(Pending{nullptr, &root, 0, false, std::nullopt});
    auto give_up = [&](std::string_view why) {
        log::debug(kObserverTarget, why, {{"visited", std::to_string(out.visited)}, {"tabs", std::to_string(out.tabs)}});
        out.complete = false;
        out.addresses = candidates.size();
        return out;
    };
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        ++out.visited;
        if (out.visited > limits.visited || next.depth > limits.depth || std::chrono::steady_clock::now() > deadline) {
            log::debug(kObserverTarget, "YouTube login chrome observation exceeded bounded budget",
                       {{"visited", std::to_string(out.visited)}, {"depth", std::to_string(next.depth)}});
            out.addresses = candidates.size();
            return out;
        }
        auto type = next.element->control_type();
        if (!type.ok()) return give_up("YouTube login chrome tree unavailable");
        if (*type == ControlType::document) continue;  // web content is never walked
        bool children_in_toolbar = next.in_toolbar;
        std::optional<std::size_t> children_candidate = next.candidate;
        if (*type == ControlType::tab_item) {
            if (++out.tabs > 1) {
                log::debug(kObserverTarget, "YouTube login handoff waits for one browser tab", {{"tabs", std::to_string(out.tabs)}});
                out.addresses = candidates.size();
                return out;
            }
        } else if (*type == ControlType::edit && next.in_toolbar) {
            auto password = next.element->is_password();
            auto focused = next.element->has_keyboard_focus();
            // The streamer is typing (or the field cannot say): not read now.
            if (!password.ok() || !focused.ok() || *password || *focused) return give_up("YouTube login address busy");
            if (next.candidate) candidates[*next.candidate].holds_edit = true;
            if (candidates.size() >= limits.address_fields) return give_up("YouTube login address fields exceeded");
            candidates.push_back(ReturnCandidate{nullptr, next.element, false});
            children_candidate = candidates.size() - 1;
        } else if (*type == ControlType::tool_bar) {
            children_in_toolbar = true;
        }
        auto child = next.element->first_child();
        while (true) {
            if (!child.ok()) return give_up("YouTube login chrome tree unavailable");
            if (*child == nullptr) break;
            if (pending.size() >= limits.pending) return give_up("YouTube login chrome observation exceeded bounded budget");
            AccessibleElement* raw = child->get();
            auto sibling = raw->next_sibling();
            pending.push_back(Pending{std::move(*child), raw, next.depth + 1, children_in_toolbar, children_candidate});
            child = std::move(sibling);
        }
        // A candidate is read after the walk, so it outlives its pending entry.
        if (children_candidate && children_candidate != next.candidate) {
            candidates.back().owned = std::move(next.owned);
        }
    }
    out.complete = true;
    out.addresses = candidates.size();
    log::debug(kObserverTarget, "YouTube login chrome observation",
               {{"tabs", std::to_string(out.tabs)}, {"visited", std::to_string(out.visited)},
                {"addresses", std::to_string(out.addresses)}});
    if (out.tabs == 1 && candidates.size() == 1 && !candidates.front().holds_edit) {
        auto value = candidates.front().element->value();
        if (value.ok()) out.address = std::move(*value);
    }
    return out;
}

bool windows_read_home(std::vector<std::unique_ptr<AccessibleElement>> windows, std::string_view title,
                       const WalkLimits& limits) {
    // A dialog beside the window (or a second window) leaves it unclear what the streamer sees.
    if (windows.size() != 1 || windows.front() == nullptr) return false;
    const WalkOutcome outcome = walk_window(*windows.front(), limits);
    if (outcome.complete && outcome.address) return is_youtube_home_address(*outcome.address);
    // A browser that exposes its window but not the frame's controls
    // (Chromium until an assistive technology asks it to build them) still
    // names the window after the page: the weaker title reading.
    return outcome.complete && outcome.tabs == 0 && outcome.addresses == 0 && is_youtube_home_title(title);
}

bool is_youtube_home_address(std::string_view text) {
    if (text.starts_with("https://")) text.remove_prefix(8);
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.starts_with("www.")) text.remove_prefix(4);
    return text == kYoutubeDomain;
}

bool is_youtube_home_title(std::string_view title) {
    if (title == "YouTube") return true;
    for (const std::string_view sep : {std::string_view(" - "), std::string_view(" \xE2\x80\x93 ")}) {
        if (!title.starts_with("YouTube") || title.substr(7, sep.size()) != sep) continue;
        const std::string_view rest = title.substr(7 + sep.size());
        if (!rest.empty() && rest.find(" - ") == std::string_view::npos &&
            rest.find(" \xE2\x80\x93 ") == std::string_view::npos)
            return true;
    }
    return false;
}

bool ReturnTracker::pass(bool home, std::chrono::steady_clock::time_point now) {
    if (!home) {
        seen_ = false;
        return false;
    }
    if (!seen_) {
        seen_ = true;
        first_seen_ = now;
    }
    return now - first_seen_ >= hold_;
}

Result<std::unique_ptr<ReturnProbe>> open_title_probe(std::shared_ptr<platform::WindowSystem> windows) {
    if (!windows || !windows->has_display()) {
        return return_err("youtube_web_login_detection_unavailable", "no window titles to read without a display");
    }
    return std::unique_ptr<ReturnProbe>(std::make_unique<TitleProbe>(std::move(windows)));
}

ProbeFactory default_probe_factory(std::shared_ptr<platform::WindowSystem> windows) {
    return [windows]() -> Result<std::unique_ptr<ReturnProbe>> {
        // Without a session bus the accessibility bus cannot be found, and
        // asking for it would only wait out its time limits.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus != nullptr && *bus != '\0') {
            auto tree = open_accessibility_probe();
            if (tree.ok()) return tree;
            log::info(kObserverTarget, "YouTube login return falls back to the window title",
                      {{"error", tree.error().full_text()}});
        }
        return open_title_probe(windows);
    };
}

Result<WatcherFlags> start_watcher(int pid, ProbeFactory factory, WatcherTiming timing) {
    if (pid <= 0) return return_err("youtube_browser_process_observer_failed", "the sign-in browser has no process id");
    const int pidfd = open_process_watch(pid);
    if (pidfd < 0) return return_err("youtube_browser_process_observer_failed", "the sign-in browser cannot be watched");
    if (!process_running(pidfd)) {
        ::close(pidfd);
        return return_err("youtube_browser_process_observer_failed", "the sign-in browser has already exited");
    }
    WatcherFlags flags;
    auto ready = std::make_shared<std::promise<bool>>();
    auto answered = ready->get_future();
    try {
        std::thread([pid, pidfd, factory = std::move(factory), flags, ready, timing]() mutable {
            // "youtube-login-return", as far as the kernel keeps a name (15 bytes).
            pthread_setname_np(pthread_self(), "youtube-login-r");
            auto probe = factory();
            if (!probe.ok()) {
                log::warn(kObserverTarget, "YouTube login return watcher unavailable", {{"error", probe.error().full_text()}});
                ready->set_value(false);
                ::close(pidfd);
                return;
            }
            ready->set_value(true);
            ready.reset();
            log::debug(kObserverTarget, "YouTube login return watcher started", {{"probe", std::string((*probe)->kind())}});
            ReturnTracker tracker(timing.hold);
            while (!flags.stop->load() && process_running(pidfd)) {
                const bool home = (*probe)->home_reading(pid);
                if (tracker.pass(home, std::chrono::steady_clock::now()) && process_running(pidfd) &&
                    !flags.stop->load()) {
                    flags.returned->store(true);
                    break;
                }
                sleep_unless_stopped(*flags.stop, timing.between_passes);
            }
            ::close(pidfd);
        }).detach();
    } catch (const std::exception& e) {
        ::close(pidfd);
        return return_err("youtube_web_login_detection_unavailable", std::string("no watcher thread: ") + e.what());
    }
    if (answered.wait_for(timing.ready_limit) != std::future_status::ready || !answered.get()) {
        flags.stop->store(true);
        return return_err("youtube_web_login_detection_unavailable", "the sign-in browser cannot be watched on this desktop");
    }
    return flags;
}

}  // namespace korvanel::youtube_browser::login::login_return
