// The skip hotkey's press table on a scripted keyboard and made-up times,
// and its thread's commands on the same keyboard.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "donation_music/hotkey.h"

namespace korvanel::donation_music::hotkey {
namespace {

using namespace std::chrono_literals;

// The mutex lets a test press and release keys while the hotkey's thread is inside read. The table
// tests run on one thread and take the same lock without contention.
class ScriptedKeys final : public platform::KeyStateSource {
public:
    platform::KeyState read(std::uint32_t virtual_key) override {
        std::lock_guard lk(mu_);
        platform::KeyState s = modifiers_;
        // The modifiers come back whichever key is asked for, but key is true just for the one
        // held. With F8 pressed, a read for F9 gives key false.
        s.key = main_down_ && virtual_key == main_;
        return s;
    }
    // One main key is held at a time, so a second press replaces the first without a release, and
    // the earlier key then reads as up.
    void press(std::uint32_t vk, platform::KeyState modifiers = {}) {
        std::lock_guard lk(mu_);
        main_ = vk;
        main_down_ = true;
        modifiers_ = modifiers;
    }
    void release() {
        std::lock_guard lk(mu_);
        main_down_ = false;
        modifiers_ = {};
    }

private:
    std::mutex mu_;
    std::uint32_t main_ = 0;
    bool main_down_ = false;
    platform::KeyState modifiers_;
};

constexpr std::uint32_t kF9 = 120;

HotkeySettings bound(std::string binding, bool enabled = true) { return {enabled, std::move(binding)}; }

// Polls every 8 ms from `from` to `to`, counting the skips asked for.
int poll_span(HotkeyTable& table, HotkeyClock::time_point& now, std::chrono::milliseconds span) {
    int skips = 0;
    // now belongs to the caller and keeps moving across calls, so the spans join into one
    // timeline. The loop takes whole poll steps, which can overshoot: 250 ms takes 32 polls and
    // moves now by 256 ms.
    for (auto end = now + span; now < end; now += kPollInterval) skips += table.idle(now) ? 1 : 0;
    return skips;
}

struct PressCase {
    const char* name;
    std::chrono::milliseconds hold;
    std::chrono::milliseconds gap;  // from one press to the next
    int presses;
    int skips;
};

class PressTiming : public ::testing::TestWithParam<PressCase> {};

TEST_P(PressTiming, SkipsOncePerPressAndAtMostEvery200Ms) {
    const auto& c = GetParam();
    ScriptedKeys keys;
    auto now = HotkeyClock::time_point{} + 1h;
    HotkeyTable table(bound("F9"), keys, now);
    int skips = 0;
    for (int i = 0; i < c.presses; ++i) {
        keys.press(kF9);
        skips += poll_span(table, now, c.hold);
        keys.release();
        skips += poll_span(table, now, c.gap - c.hold);
    }
    EXPECT_EQ(skips, c.skips);
}

// The time between two presses is the hold plus the pause, both whole poll steps in the repeated
// cases. At 152 ms the second press falls within 200 ms of the first skip and is dropped; at 248
// ms it counts. Two seconds of holding are 250 polls and still one skip.
INSTANTIATE_TEST_SUITE_P(Presses, PressTiming,
                         ::testing::Values(PressCase{"held_two_seconds", 2000ms, 2100ms, 1, 1},
                                           PressCase{"twice_150ms_apart", 48ms, 152ms, 2, 1},
                                           PressCase{"twice_250ms_apart", 48ms, 248ms, 2, 2},
                                           PressCase{"five_300ms_apart", 96ms, 304ms, 5, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HotkeyTable, ModifiersMustMatchExactly) {
    ScriptedKeys keys;
    auto now = HotkeyClock::time_point{} + 1h;
    HotkeyTable table(bound("Ctrl+F9"), keys, now);
    keys.press(kF9, {.ctrl = true, .shift = true});
    EXPECT_EQ(poll_span(table, now, 80ms), 0) << "Ctrl+Shift+F9 is not Ctrl+F9";
    keys.release();
    // This is longer than the 200 ms between skips and the key is up, so the next result hangs on
    // the modifiers alone.
    poll_span(table, now, 250ms);
    keys.press(kF9);
    EXPECT_EQ(poll_span(table, now, 80ms), 0) << "F9 alone is not Ctrl+F9";
    keys.release();
    poll_span(table, now, 250ms);
    keys.press(kF9, {.ctrl = true});
    EXPECT_EQ(poll_span(table, now, 80ms), 1);

    // Alt+F watches Alt with the F key (70).
    keys.release();
    table.configure(bound("Alt+F"), now);
    poll_span(table, now, 250ms);
    keys.press(70, {.alt = true});
    EXPECT_EQ(poll_span(table, now, 80ms), 1);
}

TEST(HotkeyTable, AKeyHeldBeforeStartOrRebindWaitsForItsRelease) {
    ScriptedKeys keys;
    auto now = HotkeyClock::time_point{} + 1h;
    keys.press(kF9);
    // F9 is down before the table exists. Without the wait for a release, the first poll would
    // take it for a new press and skip.
    HotkeyTable table(bound("F9"), keys, now);
    EXPECT_EQ(poll_span(table, now, 500ms), 0);
    keys.release();
    poll_span(table, now, 40ms);
    keys.press(kF9);
    EXPECT_EQ(poll_span(table, now, 40ms), 1);

    // F8 held while the binding becomes F8.
    keys.press(119);
    // Pressing F8 made F9 read as up, while the table still watches F9. The 250 ms also clear the
    // 200 ms spacing after the last skip, so the zero after the rebind comes from F8 being held
    // already.
    poll_span(table, now, 250ms);
    table.configure(bound("F8"), now);
    EXPECT_EQ(poll_span(table, now, 250ms), 0);
    keys.release();
    poll_span(table, now, 40ms);
    keys.press(119);
    EXPECT_EQ(poll_span(table, now, 40ms), 1);
}

TEST(HotkeyTable, CaptureSilencesTheKeyUntilEndedOrExpired) {
    ScriptedKeys keys;
    auto now = HotkeyClock::time_point{} + 1h;
    HotkeyTable table(bound("F9"), keys, now);
    table.capture(true, now);
    EXPECT_EQ(table.status(), (HotkeyCaptureStatus{"capturing", "F9"}));
    keys.press(kF9);
    EXPECT_EQ(poll_span(table, now, 1s), 0);
    keys.release();
    // 20 s after the start the capture ends by itself.
    poll_span(table, now, 18s);
    // The spans add up from the capture's start: 1 s and 18 s make 19 s, still capturing. The next
    // 1100 ms round up to 138 polls and end at 20.104 s, past the limit.
    EXPECT_EQ(table.status().state, "capturing");
    poll_span(table, now, 1100ms);
    EXPECT_EQ(table.status(), (HotkeyCaptureStatus{"active", "F9"}));
    keys.press(kF9);
    EXPECT_EQ(poll_span(table, now, 40ms), 1);

    // The same settings during a capture end it; outside one they change nothing.
    table.capture(true, now);
    table.configure(bound("F9"), now);
    EXPECT_EQ(table.status().state, "active");
    table.configure(bound("F9", false), now);
    EXPECT_EQ(table.status(), (HotkeyCaptureStatus{"disabled", "F9"}));
    keys.release();
    poll_span(table, now, 250ms);
    keys.press(kF9);
    EXPECT_EQ(poll_span(table, now, 250ms), 0) << "switched off";
}

// ---- The thread through its handle ------------------------------------------------------

class HotkeyThread : public ::testing::Test {
protected:
    void start(HotkeySettings settings) {
        auto* keys = &keys_;
        // The callback just counts. The source factory hands over a new Forward, since the hotkey
        // takes a unique_ptr while keys_ stays with the fixture for the test to press.
        start_hotkey(*handle_, settings, [this] { skips_.fetch_add(1); },
                     [keys]() -> Result<std::unique_ptr<platform::KeyStateSource>> {
                         return std::unique_ptr<platform::KeyStateSource>(std::make_unique<Forward>(*keys));
                     });
    }
    // Waits for a status set by the other thread, looking up to 200 times with 5 ms between, about
    // a second. A false lets the caller's ASSERT stop the test.
    bool eventually_state(const HotkeyCaptureStatus& want) {
        for (int i = 0; i < 200; ++i) {
            if (hotkey_status(*handle_) == want) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    struct Forward final : platform::KeyStateSource {
        explicit Forward(ScriptedKeys& k) : keys(k) {}
        platform::KeyState read(std::uint32_t vk) override { return keys.read(vk); }
        ScriptedKeys& keys;
    };

    ScriptedKeys keys_;
    std::atomic<int> skips_{0};
    // Declared last, it is released first on teardown, while the keys_ and skips_ that the source
    // and the callback refer to still exist.
    std::shared_ptr<HotkeyHandle> handle_ = new_hotkey_state();
};

TEST_F(HotkeyThread, CommandsChangeWhatTheThreadWatches) {
    EXPECT_EQ(hotkey_status(*handle_), (HotkeyCaptureStatus{"disabled", "F9"}));
    // Without a thread the commands succeed and change nothing.
    EXPECT_TRUE(apply_binding(*handle_, bound("F8")).ok());
    EXPECT_TRUE(begin_capture(*handle_, true).ok());
    EXPECT_EQ(apply_binding(*handle_, bound("F12")).error().code(), "music_hotkey_invalid");

    start(bound("Ctrl+F5", false));
    ASSERT_TRUE(eventually_state({"disabled", "Ctrl+F5"}));
    ASSERT_TRUE(apply_binding(*handle_, bound("F9")).ok());
    // There is no waiting here: a command has to have taken effect by the time it returns.
    EXPECT_EQ(hotkey_status(*handle_), (HotkeyCaptureStatus{"active", "F9"}));
    EXPECT_EQ(apply_binding(*handle_, bound("Shift+A")).error().code(), "music_hotkey_invalid");
    EXPECT_EQ(hotkey_status(*handle_).binding, "F9");

    keys_.press(kF9);
    std::this_thread::sleep_for(100ms);
    keys_.release();
    for (int i = 0; i < 100 && skips_.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(skips_.load(), 1);

    ASSERT_TRUE(begin_capture(*handle_, true).ok());
    EXPECT_EQ(hotkey_status(*handle_), (HotkeyCaptureStatus{"capturing", "F9"}));
    // More than 200 ms pass since the last skip, so an unchanged count is owed to the capture and
    // not to the spacing.
    std::this_thread::sleep_for(250ms);
    keys_.press(kF9);
    std::this_thread::sleep_for(100ms);
    keys_.release();
    EXPECT_EQ(skips_.load(), 1) << "a capture does not skip";
    ASSERT_TRUE(begin_capture(*handle_, false).ok());
    EXPECT_EQ(hotkey_status(*handle_), (HotkeyCaptureStatus{"active", "F9"}));

    stop_hotkey(*handle_);
    EXPECT_EQ(hotkey_status(*handle_), (HotkeyCaptureStatus{"disabled", "F9"}));
    // Stopping an already stopped hotkey has to return normally as well.
    stop_hotkey(*handle_);
}

TEST(HotkeyStart, NoKeySourceLeavesTheHotkeyUnavailable) {
    auto handle = new_hotkey_state();
    start_hotkey(*handle, bound("F7"), [] {}, [] {
        return Result<std::unique_ptr<platform::KeyStateSource>>(Error("key_state_unavailable", "no X display"));
    });
    // The requested F7 is not taken over: without a key source the status names F9, as that of a
    // fresh handle does.
    EXPECT_EQ(hotkey_status(*handle), (HotkeyCaptureStatus{"unavailable", "F9"}));
    EXPECT_TRUE(apply_binding(*handle, bound("F8")).ok());
    EXPECT_TRUE(begin_capture(*handle, true).ok());
    EXPECT_EQ(hotkey_status(*handle).state, "unavailable");
}

}  // namespace
}  // namespace korvanel::donation_music::hotkey
