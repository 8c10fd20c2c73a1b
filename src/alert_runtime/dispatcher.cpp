// The one dispatcher that shows alerts, music requests and spins one after
// another, the completion timers that end queue entries, and the spin
// presentation shared with the alerts.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "alert_runtime/alert_runtime.h"
#include "core/async/io_runtime.h"
#include "core/log.h"
#include "core/time.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/transport/music_transport.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "store/feature_settings.h"
#include "store/overlay_features.h"

namespace korvanel::runtime::alerts {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "runtime::alert_runtime";

void record_music_stage(AppRuntime& rt, std::string_view job_id, std::string_view stage, Json detail) {
    if (const auto transport = music_transport_of(rt)) {
        donation_music::diagnostics::record_job_event(*transport->journal(), job_id, stage, std::move(detail));
    }
}

asio::awaitable<Status> show_spin_and_hold(std::shared_ptr<AppRuntime> rt, std::optional<Json> spin) {
    auto show = [rt, spin = std::move(spin)]() mutable { return present_spin(*rt, std::move(spin)); };
    auto shown = co_await rt->io->run_blocking(std::move(show));
    if (!shown.ok()) co_return shown.error();
    if (*shown) {
        auto clock = alert_runtime(*rt)->clock;
        const auto hold = std::chrono::milliseconds(**shown);
        co_await clock->sleep_for(hold);
    }
    co_return ok_status();
}

asio::awaitable<Status> run_music_path(std::shared_ptr<AppRuntime> rt, AlertJob job, std::optional<Json> spin) {
    if (!job.music) co_return Error("music_plan_missing", "music_plan_missing");
    MusicPlan plan = std::move(*job.music);
    job.music.reset();
    set_queue_item_state(*rt, job.id, "preparing");
    if (!job.preview) {
        auto load = [rt] { return music_enabled(*rt); };
        auto enabled = co_await rt->io->run_blocking(std::move(load));
        if (!enabled.ok()) co_return enabled.error();
        if (!*enabled) co_return co_await present_donation_alert(rt, std::move(job), std::move(spin));
    }
    AlertRuntime& ar = *alert_runtime(*rt);
    const auto output = find_ready_output(*rt, plan.preview_owner);
    if (!output) {
        broadcast_music_status(*rt, job.id, "music_output_missing");
        co_return co_await present_donation_alert(rt, std::move(job), std::move(spin));
    }
    MusicJobRunner runner;
    if (auto held = ar.music_job.lock(); held.ok()) runner = **held;
    bool notified = false;
    std::optional<std::string> code;
    if (runner) {
        // Named first: g++ 12 may destroy the temporaries of a co_await
        // expression twice.
        auto running = runner(rt, job, plan, *output, notified);
        code = co_await std::move(running);
    } else {
        code = "music_not_available";
    }
    // Whatever the job's end, the page lets go of it.
    if (const auto transport = music_transport_of(*rt)) transport->stop_for_alerts(*output, job.id);
    if (code) {
        broadcast_music_status(*rt, job.id, *code);
        if (!notified && !is_presentation_closed(*rt)) {
            record_music_stage(*rt, job.id, "notification_fallback", Json{{"code", *code}});
            const std::string id = job.id;
            Status shown = co_await present_donation_alert(rt, std::move(job), std::move(spin));
            record_music_stage(*rt, id, "completed", Json{{"spinOk", shown.ok()}});
            co_return shown;
        }
    }
    set_queue_item_state(*rt, job.id, "spinning");
    Status spun = co_await show_spin_and_hold(rt, std::move(spin));
    record_music_stage(*rt, job.id, "completed", Json{{"spinOk", spun.ok()}});
    remove_queue_item(*rt, job.id);
    co_return spun;
}

asio::awaitable<void> run_alert_dispatcher(std::weak_ptr<AppRuntime> weak, async::Receiver<PresentationItem> rx) {
    for (;;) {
        auto next = co_await rx.receive();
        if (!next) co_return;
        std::shared_ptr<AppRuntime> rt = weak.lock();
        if (!rt) co_return;
        std::optional<std::string> id;
        if (next->alert) id = next->alert->id;
        Status presented = co_await run_presentation_item(rt, std::move(*next));
        if (!presented.ok()) {
            log::warn(kTarget, "donation alert dispatch failed", {{"error", presented.error().full_text()}});
            if (id) remove_queue_item(*rt, *id);
        }
    }
}

asio::awaitable<void> run_completion_timer(std::shared_ptr<AppRuntime> rt, std::shared_ptr<async::Clock> clock,
                                           std::string id, std::uint64_t hold_ms) {
    if (hold_ms > 0) {
        const auto hold = std::chrono::milliseconds(hold_ms);
        co_await clock->sleep_for(hold);
    }
    remove_queue_item(*rt, id);
}

}  // namespace

void spawn_alert_dispatcher(const std::shared_ptr<AppRuntime>& rt) {
    AlertRuntime* ar = alert_runtime(*rt);
    if (ar == nullptr || rt->io == nullptr) return;
    auto rx = ar->take_receiver();
    if (!rx) return;
    ar->dispatcher = async::spawn(rt->io->executor(), run_alert_dispatcher(rt, std::move(*rx)));
}

asio::awaitable<Status> run_presentation_item(std::shared_ptr<AppRuntime> rt, PresentationItem item) {
    if (!item.alert) co_return co_await show_spin_and_hold(rt, std::move(item.spin));
    if (item.alert->music) co_return co_await run_music_path(rt, std::move(*item.alert), std::move(item.spin));
    co_return co_await present_donation_alert(rt, std::move(*item.alert), std::move(item.spin));
}

std::uint64_t spin_hold_ms(std::int64_t result_hold_seconds) {
    const std::int64_t seconds = std::clamp<std::int64_t>(result_hold_seconds, 1, 30);
    return static_cast<std::uint64_t>(seconds) * 1000 + 6880;
}

Result<std::optional<std::uint64_t>> present_spin(AppRuntime& rt, std::optional<Json> spin) {
    if (!spin) return std::optional<std::uint64_t>{};
    KV_TRY(auto wheel, store::load_spinwheel_settings_locked(*rt.store, rt.session_id));
    const auto enabled = wheel.find("enabled");
    if (enabled == wheel.end() || !enabled->is_boolean() || !enabled->get<bool>()) {
        return std::optional<std::uint64_t>{};
    }
    std::int64_t seconds = 1;
    const auto hold = wheel.find("resultHoldSeconds");
    if (hold != wheel.end() && hold->is_number_integer()) seconds = hold->get<std::int64_t>();
    AlertRuntime* ar = alert_runtime(rt);
    const std::int64_t now = ar ? ar->clock->unix_ms() : time::to_unix_millis(time::now_utc());
    (*spin)["createdAt"] = alert_time_text(now);
    publish_spin(rt, *spin);
    return std::optional<std::uint64_t>(spin_hold_ms(seconds));
}

void spawn_completion_timer(const std::shared_ptr<AppRuntime>& rt, std::string id, std::uint64_t hold_ms) {
    AlertRuntime* ar = alert_runtime(*rt);
    if (ar == nullptr || rt->io == nullptr) return;
    async::spawn(rt->io->executor(), run_completion_timer(rt, ar->clock, std::move(id), hold_ms));
}

Result<std::optional<Json>> publish_spin_preview(AppRuntime& rt, std::string_view wheel_id) {
    KV_TRY(auto recorded, store::features::record_spin(*rt.store, rt.session_id, wheel_id));
    if (!recorded) return std::optional<Json>{};
    Json record = spinwheel::to_json(*recorded);
    // A preview skips the presentation queue: the streamer is looking at the
    // wheel now, whatever syncWithNotifications says.
    Json shown = record;
    AlertRuntime* ar = alert_runtime(rt);
    const std::int64_t now = ar ? ar->clock->unix_ms() : time::to_unix_millis(time::now_utc());
    shown["createdAt"] = alert_time_text(now);
    publish_spin(rt, shown);
    return std::optional<Json>(std::move(record));
}

std::optional<std::string> find_ready_output(AppRuntime& rt, const std::optional<std::string>& owner) {
    const auto transport = music_transport_of(rt);
    if (!transport) return std::nullopt;
    return transport->find_ready_output(owner);
}

void broadcast_music_status(AppRuntime& rt, std::string_view job_id, std::string_view code) {
    record_music_stage(rt, job_id, "status", Json{{"code", code}});
    publish_music_status(rt, Json{{"jobId", job_id}, {"code", code}});
}

bool is_presentation_closed(AppRuntime& rt) {
    const auto transport = music_transport_of(rt);
    return !transport || transport->is_closed();
}

void set_music_job_runner(AlertRuntime& alerts, MusicJobRunner runner) {
    if (auto held = alerts.music_job.lock(); held.ok()) **held = std::move(runner);
}

void set_music_transport(AlertRuntime& alerts, std::shared_ptr<donation_music::transport::MusicTransport> transport) {
    if (auto held = alerts.music_transport.lock(); held.ok()) **held = std::move(transport);
}

std::shared_ptr<donation_music::transport::MusicTransport> music_transport_of(AppRuntime& rt) {
    AlertRuntime* alerts = alert_runtime(rt);
    if (alerts == nullptr) return nullptr;
    auto held = alerts->music_transport.lock();
    return held.ok() ? **held : nullptr;
}

}  // namespace korvanel::runtime::alerts
