// The runner's Warudo output: the one bridge connection, its status polls,
// the throws handed to it, and the plug-in version check with its
// confirmation and roll-back.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "throwing_sticker/output.h"
#include "throwing_sticker/paid/paid_throws.h"
#include "throwing_sticker/runner/runner.h"
#include "throwing_sticker/status.h"
#include "throwing_sticker/warudo/plugin_template.h"
#include "throwing_sticker/warudo/plugin_updater.h"

namespace korvanel::throwing_sticker::runner {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Advances the Warudo link by one step per drive_warudo call: a roll-back that is due, the
// connect, the one plug-in check, the status refresh and then the queued throws. A failed connect
// or refresh ends in drop_warudo, which fails what is waiting and sets the time of the next
// attempt. An update stretches over several calls and connections, held together by
// warudo_checked_, warudo_confirm_ and warudo_rollback_at_. Blocking updater work goes through
// on_pool, and the state lock is released before a co_await.
constexpr auto kRetry = 3s;
constexpr auto kRefreshGap = 150ms;
constexpr auto kRollbackWait = 45s;
constexpr auto kReconnectAfterUpdate = 250ms;
constexpr auto kReconnectAfterRollback = 1s;

// A plain coroutine, not a capturing lambda: its arguments live in its own
// frame, where a lambda coroutine's captures would not.
template <class R, class F>
asio::awaitable<void> run_job(std::shared_ptr<std::optional<R>> slot, F f) {
    slot->emplace(f());
    co_return;
}

// Runs a blocking job on the pool and waits for its value. The job is kept
// out of any cancellation: it always runs to its end. Callers name the job
// before awaiting (g++ 12 destroys a capturing lambda built inside a
// co_await expression twice).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::any_io_executor pool, F f) {
    using R = std::invoke_result_t<F&>;
    // Shared because the job on the pool and the waiting coroutine both use it; the optional lets
    // R be a type without a default constructor.
    auto slot = std::make_shared<std::optional<R>>();
    auto body = run_job<R>(slot, std::move(f));
    auto detached = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    auto work = asio::co_spawn(pool, std::move(body), detached);
    co_await std::move(work);
    // The value is there because the job has finished by now; if f had thrown, the await above
    // would have thrown it again.
    co_return std::move(**slot);
}

std::string update_state_name(const StateData& data) {
    return data.warudo_update.is_object() ? data.warudo_update.value("state", "") : std::string();
}

// A paid throw is settled by its own outcome record and gets neither the trace entry nor the skip
// below. The function takes the lock itself, so callers have released theirs.
void throw_failed(ThrowingStickerState& state, const ThrowRequest& request, std::string_view code) {
    if (request.paid_origin) return paid::record_paid_outcome(state, request, code);
    auto data = state.lock();
    preparation::record_stage(data->trace, request, "failed", code, {}, false, state.trace_clock());
    record_skip(state, *data, code);
}

std::string reason_of(const Error& e) {
    const auto code = failure_reason_code(e);
    return code.empty() ? std::string("warudo_disconnected") : std::string(code);
}

}  // namespace

// Works without a connection too: the times are still set and queued launches still fail. Throws
// already sent fail with the given reason, those still queued with warudo_disconnected.
// fail_pending needs the connection, so it runs before the reset.
void RunnerCore::drop_warudo(std::string_view reason, SteadyTime retry_at) {
    if (warudo_) {
        warudo::fail_pending(*warudo_, *state_, reason);
        auto data = state_->lock();
        // The bridge's last report stays in the state and is only marked inactive.
        if (data->warudo_bridge.is_object()) {
            data->warudo_bridge["active"] = false;
            if (data->warudo_bridge["bodyReaction"].is_object()) data->warudo_bridge["bodyReaction"]["active"] = false;
        }
    }
    // Closing the socket makes the bridge remove everything it shows.
    warudo_.reset();
    warudo_refreshed_at_.reset();
    warudo_connect_at_ = retry_at;
    for (auto& launch : warudo_launches_) throw_failed(*state_, launch.prepared.request, "warudo_disconnected");
    warudo_launches_.clear();
}

asio::awaitable<void> RunnerCore::warudo_update_step(SteadyTime now) {
    if (!warudo_rollback_at_ || now < *warudo_rollback_at_) co_return;
    // Cleared before the await, so one deadline leads to one roll-back even if it fails. The
    // connection is dropped in either case and may return after 1 s.
    warudo_rollback_at_.reset();
    auto state = state_;
    auto job = [state] { return warudo::updater::roll_back(*state); };
    auto rolling = on_pool(blocking_, std::move(job));
    auto rolled = co_await std::move(rolling);
    if (!rolled.ok()) warudo::updater::set_update_state(*state_, "failed", "warudo_update_failed");
    drop_warudo("settings_changed", now + kReconnectAfterRollback);
}

asio::awaitable<void> RunnerCore::drive_warudo(const ThrowingStickerSettings& settings, SteadyTime now) {
    co_await warudo_update_step(now);
    if (!warudo_) {
        // Throws that arrive during the wait fail at once instead of piling up and all flying when
        // the bridge comes back.
        if (now < warudo_connect_at_) {
            for (auto& launch : warudo_launches_) throw_failed(*state_, launch.prepared.request, "warudo_disconnected");
            warudo_launches_.clear();
            co_return;
        }
        auto connecting = warudo::connect(settings, *state_);
        auto connected = co_await std::move(connecting);
        // Read after the attempt, so the 3 s until the next one do not include the time this one
        // took.
        const auto after = state_->clock().steady();
        if (!connected.ok()) {
            set_output_state(*state_, reason_of(connected.error()));
            drop_warudo("warudo_disconnected", after + kRetry);
            co_return;
        }
        warudo_.emplace(std::move(*connected));
        warudo_refreshed_at_.reset();
        warudo_confirm_ = true;
        if (!warudo_checked_) {
            // Set before the check starts, so later connects skip it, including the one that
            // follows an update or a failed check.
            warudo_checked_ = true;
            {
                auto data = state_->lock();
                warudo::updater::set_update_state(*data, "checking", "");
                set_output_state(*state_, *data, "warudo_updating");
            }
            auto state = state_;
            auto job = [state] { return warudo::updater::check_and_update(*state); };
            auto checking = on_pool(blocking_, std::move(job));
            auto checked = co_await std::move(checking);
            if (!checked.ok()) {
                warudo::updater::set_update_state(*state_, "failed", warudo::updater::failure_reason(checked.error()));
            } else if (*checked) {
                // The new plug-in is compiled by Warudo once the file changed:
                // reconnect soon and give it 45 s to report its version.
                warudo_rollback_at_ = after + kRollbackWait;
                // With after at 100 s, the reconnect is allowed from 100.25 s and the roll-back
                // falls due at 145 s. drop_warudo leaves warudo_rollback_at_ alone, so the
                // deadline outlives this connection.
                drop_warudo("settings_changed", after + kReconnectAfterUpdate);
                co_return;
            } else {
                auto data = state_->lock();
                // Only the state set above is replaced by idle; another state set during the check
                // stays.
                if (update_state_name(*data) == "checking") warudo::updater::set_update_state(*data, "idle", "");
            }
        }
    }

    // A new connection has no refresh time, so its first status is asked for immediately. After a
    // refresh at 1.00 s the next one is due at 1.15 s.
    if (!warudo_refreshed_at_ || now - *warudo_refreshed_at_ >= kRefreshGap) {
        warudo_refreshed_at_ = now;
        auto refreshing = warudo::refresh_status(*warudo_, *state_, settings);
        auto refreshed = co_await std::move(refreshing);
        if (!refreshed.ok()) {
            const std::string reason = reason_of(refreshed.error());
            set_output_state(*state_, reason);
            drop_warudo(reason, state_->clock().steady() + kRetry);
            co_return;
        }
        // Throws still waiting in the shared queue were meant for the old model and are cancelled
        // with a trace entry each. Launches already handed to this output are still sent below.
        if (warudo_->model_changed) {
            warudo_->model_changed = false;
            auto data = state_->lock();
            for (const auto& queued : data->queue) {
                preparation::record_stage(data->trace, queued, "cancelled", "model_changed", {}, false, state_->trace_clock());
            }
            data->queue.clear();
        }
        if (warudo_confirm_) {
            // The hello carries no version; the first status reply after a
            // connection does, and only it can confirm an update.
            warudo_confirm_ = false;
            std::string version, update;
            {
                auto data = state_->lock();
                const auto& doc = data->warudo_bridge;
                if (doc.is_object() && doc.contains("bridgeVersion") && doc["bridgeVersion"].is_string()) {
                    version = doc["bridgeVersion"].get<std::string>();
                }
                update = update_state_name(*data);
            }
            // Any other version leaves the deadline running, so an update whose new version does
            // not report in time is rolled back by warudo_update_step.
            if (version == warudo::kTargetVersion && (update == "updating" || update == "waiting" || update == "idle")) {
                auto state = state_;
                auto job = [state, version] { return warudo::updater::verify_installed(*state, version); };
                auto verifying = on_pool(blocking_, std::move(job));
                auto verified = co_await std::move(verifying);
                // Needs both a check that ran and a positive answer. Otherwise the state becomes
                // failed and the deadline is kept.
                if (verified.ok() && *verified) {
                    warudo_rollback_at_.reset();
                    auto data = state_->lock();
                    if (update_state_name(*data) != "current") warudo::updater::set_update_state(*data, "current", "");
                } else {
                    warudo::updater::set_update_state(*state_, "failed", "warudo_update_failed");
                }
            }
        }
    }

    // A failed send costs only its own throw and the loop goes on with the next; the connection is
    // judged by the status refresh instead.
    while (warudo_ && !warudo_launches_.empty()) {
        WarudoLaunch launch = std::move(warudo_launches_.front());
        warudo_launches_.pop_front();
        const auto& media = launch.prepared.media;
        warudo::ThrowMedia given{media->media, media->mesh};
        auto sending = warudo::send_throw(*warudo_, *state_, launch.prepared.request, launch.snapshot, std::move(given),
                                          launch.from_left);
        auto sent = co_await std::move(sending);
        if (!sent.ok()) throw_failed(*state_, launch.prepared.request, sent.error().code());
    }
}

}  // namespace korvanel::throwing_sticker::runner
