/*
 * Watches one key combination from a background thread and calls a skip callback on each new press
 * it accepts. Callers put commands on a queue; the thread's timed wait on that queue either takes
 * a command or, when none arrives in time, polls the keys. HotkeyTable holds the press and capture
 * state and is touched by that thread alone, so it has no lock. Its state goes out through a
 * shared status cell, which readers copy without waiting for the thread. Capture and binding
 * changes wait for an acknowledgement, and stopping queues a final command before joining.
 */
#include "donation_music/hotkey.h"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/text.h"

namespace korvanel::donation_music::hotkey {

namespace {

struct ModifierName {
    std::string_view name;
    std::uint32_t bit;
};
constexpr std::array<ModifierName, 3> kModifiers{{{"Alt", kModAlt}, {"Ctrl", kModCtrl}, {"Shift", kModShift}}};


// F1..F24 without F12 (the debugger's key on Windows, which a global hook
// cannot take), written without sign or leading zeros.
std::optional<std::uint32_t> function_key(std::string_view key) {
    // One or two digits may follow the F. A leading zero is refused, so each key has one spelling:
    // "F5" passes, "F05" and "F0" do not.
    if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return std::nullopt;
    const std::string_view digits = key.substr(1);
    if (digits[0] == '0') return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : digits) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n < 1 || n > 24 || n == 12) return std::nullopt;
    // The Windows codes for function keys run from 112 for F1 to 135 for F24, so "F9" gives 120.
    return 111 + n;
}

}  // namespace

// Takes modifiers off the front up to the last plus; what remains is the main key. "Ctrl+Shift+F5"
// collects 2, then 2 | 4 = 6, and leaves "F5", which is 116. Modifiers may come in any order but
// must match in case. "Ctrl+" leaves an empty key and is refused.
std::optional<HotkeyBinding> parse_binding(std::string_view text) {
    HotkeyBinding binding;
    for (;;) {
        const auto plus = text.find('+');
        if (plus == std::string_view::npos) break;
        const std::string_view part = text.substr(0, plus);
        text.remove_prefix(plus + 1);
        bool known = false;
        for (const auto& m : kModifiers) {
            if (part != m.name) continue;
            // A repeated modifier, as in "Ctrl+Ctrl+A", is refused and not merged.
            if ((binding.modifiers & m.bit) != 0) return std::nullopt;
            binding.modifiers |= m.bit;
            known = true;
        }
        if (!known) return std::nullopt;
    }
    if (auto f = function_key(text)) {
        binding.virtual_key = *f;
        return binding;
    }
    // Letters and digits need Ctrl or Alt, since alone or with Shift they are ordinary typing: "A"
    // and "Shift+A" are refused. Their virtual-key codes equal the ASCII codes, so "Ctrl+A" gives
    // 65.
    if (text.size() == 1 && ((text[0] >= 'A' && text[0] <= 'Z') || text::is_ascii_digit(text[0])) &&
        (binding.modifiers & (kModCtrl | kModAlt)) != 0) {
        binding.virtual_key = static_cast<unsigned char>(text[0]);
        return binding;
    }
    return std::nullopt;
}

bool combination_down(const HotkeyBinding& binding, const platform::KeyState& keys) {
    return keys.key && keys.ctrl == ((binding.modifiers & kModCtrl) != 0) &&
           keys.alt == ((binding.modifiers & kModAlt) != 0) && keys.shift == ((binding.modifiers & kModShift) != 0);
}

// ---- The table ------------------------------------------------------------------------

HotkeyTable::HotkeyTable(HotkeySettings settings, platform::KeyStateSource& keys, HotkeyClock::time_point now)
    : settings_(std::move(settings)), keys_(keys), last_trigger_(now - std::chrono::seconds(1)) {
    // A combination already down when the thread starts waits for its release.
    held_ = down_now();
}

// A binding that doesn't parse counts as not down, and the key source isn't read for it.
bool HotkeyTable::down_now() {
    const auto binding = parse_binding(settings_.binding);
    if (!binding) return false;
    return combination_down(*binding, keys_.read(binding->virtual_key));
}

// The keys just recorded may still be down when the capture ends. Taking their present state as
// held keeps that same press from asking for a skip.
void HotkeyTable::end_capture() {
    held_ = down_now();
    capture_deadline_.reset();
}

void HotkeyTable::configure(const HotkeySettings& settings, HotkeyClock::time_point /*now*/) {
    // Equal settings still go through while a capture runs, because applying a binding also ends
    // the capture.
    if (settings == settings_ && !capture_deadline_) return;
    settings_ = settings;
    // The new combination, when already down, waits for its release too.
    held_ = down_now();
    capture_deadline_.reset();
}

void HotkeyTable::capture(bool active, HotkeyClock::time_point now) {
    if (active) {
        // Starting again during a capture moves the deadline to a full limit from now.
        capture_deadline_ = now + kCaptureLimit;
        return;
    }
    end_capture();
}

bool HotkeyTable::idle(HotkeyClock::time_point now) {
    // Once the deadline is reached the capture ends and this same call goes on to poll.
    // end_capture has just refreshed held_, so a combination still down doesn't fire.
    if (capture_deadline_) {
        if (now < *capture_deadline_) return false;
        end_capture();
    }
    if (!settings_.enabled) {
        // Clearing this is harmless to a later enable: settings_ changes only in configure, which
        // reads the keys again and marks a combination already down as held.
        held_ = false;
        return false;
    }
    const auto binding = parse_binding(settings_.binding);
    if (!binding) {
        held_ = false;
        return false;
    }
    const bool down = combination_down(*binding, keys_.read(binding->virtual_key));
    bool fire = false;
    // On the press, never on the release; once however long it is held.
    if (down && !held_ && now - last_trigger_ >= kMinTriggerGap) {
        last_trigger_ = now;
        fire = true;
    }
    // Updated even when the gap refused the press. After a skip at 0 ms, a press at 150 ms is
    // ignored and stays ignored past 200 ms while held; only a release and a new press can fire.
    held_ = down;
    return fire;
}

HotkeyCaptureStatus HotkeyTable::status() const {
    // A running capture is reported before the enabled flag, so a disabled hotkey also shows
    // "capturing" while a combination is recorded.
    return {capture_deadline_ ? "capturing" : settings_.enabled ? "active" : "disabled", settings_.binding};
}

// ---- The thread and its handle --------------------------------------------------------

namespace {

// The flag stays set, so an acknowledgement given before the sender starts to wait isn't lost.
struct AckSlot {
    std::mutex mu;
    std::condition_variable cv;
    bool acked = false;

    void ack() {
        {
            std::lock_guard lk(mu);
            acked = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [this] { return acked; });
    }
};

struct Command {
    // Stop is the default kind; stop_hotkey relies on this when it pushes an empty Command.
    enum class Kind { configure, capture, stop } kind = Kind::stop;
    HotkeySettings settings;
    bool active = false;
    std::shared_ptr<AckSlot> ack;
};

// Unbounded: a sender never waits for the thread to take a command.
class CommandQueue {
public:
    bool push(Command command) {
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
            items_.push_back(std::move(command));
        }
        cv_.notify_one();
        return true;
    }
    // The next command, or none once `limit` has passed.
    std::optional<Command> wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        // The predicate is checked before sleeping, so a queued command is returned at once.
        // Nothing is returned only when the queue is still empty at the limit.
        if (!cv_.wait_for(lk, limit, [this] { return !items_.empty(); })) return std::nullopt;
        Command c = std::move(items_.front());
        items_.pop_front();
        return c;
    }
    // Commands sent after the thread ended fail at once instead of waiting
    // out their acknowledgement.
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        // Commands still queued are dropped without an acknowledgement; their senders get the
        // error once kAckLimit has passed.
        items_.clear();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Command> items_;
    bool closed_ = false;
};

struct StatusCell {
    mutable std::mutex mu;
    HotkeyCaptureStatus status;

    void publish(const HotkeyCaptureStatus& next) {
        std::lock_guard lk(mu);
        if (status != next) status = next;
    }
};

Error hotkey_unavailable() { return Error("music_hotkey_unavailable", "music_hotkey_unavailable"); }

// The queue and status are held as shared pointers so the thread can outlive the handle. The key
// source is a parameter and the table a local, so the table, which keeps a reference to it, is
// destroyed first.
void run_hotkey_thread(std::shared_ptr<CommandQueue> queue, std::shared_ptr<StatusCell> status,
                       HotkeySettings settings, std::unique_ptr<platform::KeyStateSource> keys, SkipRequest skip) {
    ::pthread_setname_np(::pthread_self(), "music-hotkey");
    HotkeyTable table(std::move(settings), *keys, HotkeyClock::now());
    status->publish(table.status());
    for (;;) {
        // The command wait is the poll interval.
        auto command = queue->wait(kPollInterval);
        const auto now = HotkeyClock::now();
        if (!command) {
            // The table is polled even when there is no callback, so its held state keeps
            // following the keys.
            if (table.idle(now) && skip) skip();
            status->publish(table.status());
            continue;
        }
        if (command->kind == Command::Kind::stop) break;
        if (command->kind == Command::Kind::configure) {
            table.configure(command->settings, now);
        } else {
            table.capture(command->active, now);
        }
        // Published before the acknowledgement, so a caller whose begin_capture has succeeded
        // doesn't read the state from before its command.
        status->publish(table.status());
        if (command->ack) command->ack->ack();
    }
    status->publish({"disabled", table.status().binding});
    queue->close();
}

Status send_and_wait(HotkeyHandle& handle, Command command);

}  // namespace

// A null `sender` means no running thread to talk to. sender_mu guards `sender` and join_mu guards
// `thread`; start_hotkey takes them in that order, while stop_hotkey never holds both.
struct HotkeyHandle {
    std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>();
    std::mutex sender_mu;
    std::shared_ptr<CommandQueue> sender;
    std::mutex join_mu;
    std::thread thread;

    HotkeyHandle() = default;
    HotkeyHandle(const HotkeyHandle&) = delete;
    HotkeyHandle& operator=(const HotkeyHandle&) = delete;
    ~HotkeyHandle() { stop_hotkey(*this); }
};

namespace {

Status send_and_wait(HotkeyHandle& handle, Command command) {
    std::shared_ptr<CommandQueue> queue;
    {
        // Only the pointer is copied under the lock. Waiting happens outside it, so a slow answer
        // doesn't block stop_hotkey or other senders. A call from within the skip callback would
        // time out, because the thread that must answer is the one waiting.
        std::lock_guard lk(handle.sender_mu);
        queue = handle.sender;
    }
    if (!queue) return ok_status();
    // Shared with the command, so the thread can still acknowledge after the sender has given up
    // and returned.
    auto ack = std::make_shared<AckSlot>();
    command.ack = ack;
    if (!queue->push(std::move(command))) return hotkey_unavailable();
    if (!ack->wait(kAckLimit)) return hotkey_unavailable();
    return ok_status();
}

}  // namespace

std::shared_ptr<HotkeyHandle> new_hotkey_state() { return std::make_shared<HotkeyHandle>(); }

void start_hotkey(HotkeyHandle& handle, const HotkeySettings& settings, SkipRequest skip,
                  const KeySourceOpener& open_keys) {
    // Held for the whole start, so two simultaneous calls can't make two threads. The opener runs
    // under this lock and must not call back into functions that take it. A skip that stops the
    // hotkey at once waits here until the thread has been stored.
    std::lock_guard lk(handle.sender_mu);
    if (handle.sender) return;
    auto mark_unavailable = [&handle](std::string_view reason) {
        {
            std::lock_guard slk(handle.status->mu);
            // Only the state changes; the binding shown before stays.
            handle.status->status.state = "unavailable";
        }
        log::warn("music", "skip hotkey unavailable", {{"reason", std::string(reason)}});
    };
    // A missing opener is handled as a source that failed to open.
    auto keys = open_keys ? open_keys() : Result<std::unique_ptr<platform::KeyStateSource>>(
                                              Error("key_state_unavailable", "no key source"));
    if (!keys.ok()) {
        mark_unavailable(keys.error().message());
        return;
    }
    auto queue = std::make_shared<CommandQueue>();
    std::thread thread;
    try {
        thread = std::thread(run_hotkey_thread, queue, handle.status, settings, std::move(*keys), std::move(skip));
    } catch (const std::system_error& e) {
        // `sender` is still null here, so a later start_hotkey tries again.
        mark_unavailable(e.what());
        return;
    }
    std::lock_guard jlk(handle.join_mu);
    handle.thread = std::move(thread);
    handle.sender = std::move(queue);
}

HotkeyCaptureStatus hotkey_status(const HotkeyHandle& handle) {
    std::lock_guard lk(handle.status->mu);
    return handle.status->status;
}

Status begin_capture(HotkeyHandle& handle, bool active) {
    Command command;
    command.kind = Command::Kind::capture;
    command.active = active;
    return send_and_wait(handle, std::move(command));
}

Status apply_binding(HotkeyHandle& handle, const HotkeySettings& settings) {
    // Checked before anything is sent, so a refused text leaves the thread's binding as it was,
    // and is reported even when no thread runs.
    if (!parse_binding(settings.binding)) return Error("music_hotkey_invalid", "music_hotkey_invalid");
    Command command;
    command.kind = Command::Kind::configure;
    command.settings = settings;
    return send_and_wait(handle, std::move(command));
}

void stop_hotkey(HotkeyHandle& handle) {
    std::shared_ptr<CommandQueue> queue;
    {
        std::lock_guard lk(handle.sender_mu);
        // Moving the pointer out leaves null, so later commands find no thread and return success
        // without waiting.
        queue = std::move(handle.sender);
    }
    // The stop goes behind commands already queued, which are still applied and acknowledged
    // first.
    if (queue) (void)queue->push(Command{});
    std::thread thread;
    {
        std::lock_guard lk(handle.join_mu);
        // Moving the thread out under the lock gives it to one caller only; the join then runs
        // without a lock. Other callers find nothing joinable and return, possibly before the
        // thread has ended.
        thread = std::move(handle.thread);
    }
    if (!thread.joinable()) return;
    // The last holder of the runtime may be the skip itself, running on
    // the thread: it cannot wait for its own end.
    if (thread.get_id() == std::this_thread::get_id()) {
        // The detached thread keeps its own shares of the queue and status. Once the callback
        // returns, it takes the stop queued above and ends by itself.
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace korvanel::donation_music::hotkey
