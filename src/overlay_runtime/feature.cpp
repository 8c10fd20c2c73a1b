// The overlay features in the runtime's links. The spin a donation draws is
// recorded on the donation's road; the goal and leaderboard publications
// after a change of the totals are not: one worker coalesces them, so a
// burst of donations costs the road one goal evaluation and one ranking per
// interval, and the leaderboard ranks from the donor totals it keeps
// (LeaderboardStandings) rather than reading the session again.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "overlay_runtime/overlay_features.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "store/kept_setting.h"
#include "store/overlay_features.h"

namespace korvanel::runtime::overlay_features {

namespace {

constexpr std::string_view kTarget = "runtime::overlay_features";
// At most this often under a burst of donations; the first change after a
// quiet spell is published at once.
constexpr auto kMinInterval = std::chrono::milliseconds(200);

// Both run even when the first fails, so a broken goal document does not
// freeze the leaderboard on stream.
Status publish_both(AppRuntime& rt) {
    Status goals = publish_goals_updated(rt);
    Status board = publish_leaderboard_updated(rt);
    return goals.ok() ? board : goals;
}

// Shared by the feature and its thread, so that it outlives the feature
// when the thread ends last.
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    bool stopping = false;
};

void run_worker(const std::shared_ptr<Worker>& w, const std::weak_ptr<AppRuntime>& runtime) {
    auto last = std::chrono::steady_clock::now() - kMinInterval;
    std::unique_lock lock(w->mutex);
    while (true) {
        w->wake.wait(lock, [&] { return w->stopping || w->pending; });
        if (w->stopping) return;
        const auto due = last + kMinInterval;
        if (w->wake.wait_until(lock, due, [&] { return w->stopping; })) return;
        w->pending = false;
        lock.unlock();
        if (auto rt = runtime.lock()) {
            const Status published = publish_both(*rt);
            if (!published.ok()) {
                log::warn(kTarget, "goal or leaderboard not published",
                          {{"error", korvanel::redact(published.error().full_text())}});
            }
        }
        last = std::chrono::steady_clock::now();
        lock.lock();
    }
}

class OverlayFeature final : public Feature {
public:
    ~OverlayFeature() override { end_worker(); }

    std::vector<std::string> available_names() const override { return {"goals", "leaderboard", "spinwheel"}; }

    Status start(AppRuntime& rt) override {
        standings_ = std::make_shared<LeaderboardStandings>();
        std::weak_ptr<AppRuntime> runtime = rt.weak_from_this();
        thread_ = std::thread([w = worker_, runtime] { run_worker(w, runtime); });
        return ok_status();
    }

    void stop(AppRuntime&) override { end_worker(); }

    // The running donor totals, made by start (none before: the leaderboard
    // is then read whole).
    std::shared_ptr<LeaderboardStandings> standings() const { return standings_; }

    // The state is read when the worker gets to it, so what it publishes is
    // never older than the change that asked for it. A runtime that was
    // never started (a test's) publishes at once.
    Status ledger_changed(AppRuntime& rt) override {
        if (!thread_.joinable()) return publish_both(rt);
        // Only the first change since the last publication wakes the
        // worker: while it waits out the interval a change is already
        // pending, and waking it for each donation of a burst cost the road
        // a wake-up and the worker a turn on a core per donation.
        bool first = false;
        {
            std::lock_guard lock(worker_->mutex);
            first = !worker_->pending;
            worker_->pending = true;
        }
        if (first) worker_->wake.notify_all();
        return ok_status();
    }

    Result<std::optional<nlohmann::json>> donation_recorded(AppRuntime& rt, std::string_view donation_id,
                                                            std::string_view amount_vnd) override {
        // Kept between donations: most donations reach no wheel, and reading
        // the document for each was a second store trip on the road.
        KV_TRY(auto settings, spin_settings_.read(
                                  rt.session_id,
                                  [&] { return store::features::spinwheel_text(*rt.store, rt.session_id); },
                                  [&](const std::optional<std::string>& text) {
                                      return store::features::spinwheel_from_text(rt.session_id, text);
                                  }));
        KV_TRY(auto spin, store::features::record_donation_spin(*rt.store, rt.session_id, *settings, donation_id,
                                                                amount_vnd));
        if (!spin) return std::optional<nlohmann::json>{};
        return std::optional<nlohmann::json>(spinwheel::to_json(*spin));
    }

private:
    void end_worker() {
        {
            std::lock_guard lock(worker_->mutex);
            worker_->stopping = true;
        }
        worker_->wake.notify_all();
        if (!thread_.joinable()) return;
        // The thread holds the runtime while it publishes; when that was the
        // runtime's last owner, this runs on the thread itself, which then
        // ends on its own once back in its loop.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
            return;
        }
        thread_.join();
    }

    std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
    // Set once by start, before events flow, and read by the routes' and the
    // worker's threads afterwards: never reassigned while they read it.
    std::shared_ptr<LeaderboardStandings> standings_;
    store::KeptSetting<spinwheel::SpinWheelSettings> spin_settings_{"spin wheel settings read lock poisoned"};
    std::thread thread_;
};

}  // namespace

Status publish_goals_updated(AppRuntime& rt) {
    KV_TRY(auto progress, store::features::load_goal_state(*rt.store, rt.session_id));
    publish_goals(rt, goals::to_json(progress));
    return ok_status();
}

Status publish_leaderboard_updated(AppRuntime& rt) {
    KV_TRY(auto board, current_leaderboard(rt));
    publish_leaderboard(rt, leaderboard::to_json(board));
    return ok_status();
}

Result<leaderboard::Leaderboard> LeaderboardStandings::load(store::Store& store, std::string_view session_id) {
    std::lock_guard lock(mutex_);
    auto changes = store::features::read_leaderboard_changes(store, session_id, mark_);
    if (!changes.ok()) {
        mark_.reset();
        return changes.error();
    }
    // The folding (ICU case mapping of every name) runs outside the store's
    // lock, as the whole read's does.
    leaderboard::DonorTotals rebuilt;
    leaderboard::DonorTotals& into = changes->from_start ? rebuilt : totals_;
    for (const auto& row : changes->rows) {
        const Status added = into.add(row);
        if (!added.ok()) {
            // A donation that cannot be counted fails every load until it
            // is mended, as the whole read does; the totals start again then.
            mark_.reset();
            totals_ = leaderboard::DonorTotals();
            return added.error();
        }
    }
    if (changes->from_start) {
        totals_ = std::move(rebuilt);
        ++rebuilds_;
    }
    mark_ = std::move(changes->mark);
    return leaderboard::rank_board(std::move(changes->settings), totals_);
}

std::uint64_t LeaderboardStandings::rebuilds_for_tests() const {
    std::lock_guard lock(mutex_);
    return rebuilds_;
}

Result<leaderboard::Leaderboard> current_leaderboard(AppRuntime& rt) {
    if (!rt.store) return Error("store_missing", "the runtime has no store");
    const auto feature = rt.features->find<OverlayFeature>();
    if (auto standings = feature ? feature->standings() : nullptr) return standings->load(*rt.store, rt.session_id);
    return store::features::load_leaderboard(*rt.store, rt.session_id);
}

std::shared_ptr<Feature> make_feature() { return std::make_shared<OverlayFeature>(); }

void register_feature() {
    runtime::register_feature([] { return make_feature(); });
}

}  // namespace korvanel::runtime::overlay_features
