// The alerts feature in the runtime's links: the engine's and the
// connectors' alerts come in here, and the dispatcher starts and stops with
// the features.
#include <boost/asio/co_spawn.hpp>

#include "alert_runtime/alert_runtime.h"
#include "alert_runtime/media_index.h"
#include "alert_runtime/register.h"
#include "core/async/io_runtime.h"
#include "core/log.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "store/feature_settings.h"

namespace korvanel::runtime::alerts {

namespace {

constexpr std::string_view kFeatureTarget = "runtime::alert_runtime";
// The runtime's shutdown waits this long for the dispatcher, then goes on.
constexpr auto kDispatcherStopWait = std::chrono::milliseconds(1000);

// Owns the alert runtime from the first successful start on. Until then alerts_ is null, so the
// state, count and stop hooks must cope with its absence: stop returns at once, presentation_used
// answers 0 and add_pending_by_platform leaves its object untouched.
class AlertsFeature final : public Feature {
public:
    AlertsFeature(std::shared_ptr<async::Clock> clock, Synthesizer synthesize)
        : clock_(std::move(clock)), synthesize_(std::move(synthesize)) {}

    std::vector<std::string> available_names() const override { return {"alerts"}; }

    // The media scan runs on a local runtime that reaches alerts_ once the scan succeeds. A failed
    // scan therefore leaves alerts_ null, and a later start scans again instead of using a
    // half-built runtime. When alerts_ is already set, it is kept and the scan is skipped.
    Status start(AppRuntime& rt) override {
        if (!alerts_) {
            auto alerts = std::make_shared<AlertRuntime>(clock_, synthesize_);
            KV_TRY_STATUS(scan_portable_media(*alerts, rt.config));
            alerts_ = std::move(alerts);
        }
        // shared_from_this needs a runtime already held by a shared_ptr; for one on the stack it
        // throws.
        spawn_alert_dispatcher(rt.shared_from_this());
        // Warming is a convenience: settings that cannot be read warm nothing
        // and never stop the start.
        if (rt.store) {
            if (auto settings = store::features::load_alert_settings(*rt.store, rt.session_id); settings.ok()) {
                prewarm_speech_for_settings(rt, settings.value());
            }
        }
        return ok_status();
    }

    // Closes the job channel, aborts the dispatcher, then waits for it. alerts_ itself is kept, so
    // recorded decisions and pending items can still be read after a stop.
    void stop(AppRuntime& rt) override {
        if (!alerts_) return;
        // Later alerts are refused as "channel closed"; the dispatcher ends
        // once it finishes its item (or at once when its wait is cancelled).
        if (alerts_->jobs) alerts_->jobs.channel()->close();
        alerts_->dispatcher.abort();
        if (rt.io == nullptr) return;
        try {
            // Blocks the calling thread until the dispatcher ends or kDispatcherStopWait (one
            // second) is over. A timeout and an exception are logged; other error results pass
            // silently, and none of them reaches the caller.
            const Status ended = rt.io->block_on(alerts_->dispatcher.join(kDispatcherStopWait));
            if (!ended.ok() && ended.error().code() == "task_join_timeout") {
                log::warn(kFeatureTarget, "alert dispatcher did not stop in time");
            }
        } catch (const std::exception& e) {
            log::warn(kFeatureTarget, "alert dispatcher not stopped cleanly", {{"error", e.what()}});
        }
    }

    // The entries keep the order of the decision log, oldest first. Without decisions the key
    // still appears, as an empty array.
    void add_state(AppRuntime& rt, Json& state) const override {
        Json recent = Json::array();
        for (const auto& d : alert_decisions(rt)) recent.push_back(decision_json(d));
        state["recentDelivery"] = std::move(recent);
    }

    Status event_ready_to_show(AppRuntime& rt, const MoneyEvent* event, const EventValuation* valuation,
                               const Json* spin) override {
        return alerts::enqueue_presentation(rt, event, valuation, spin ? std::optional<Json>(*spin) : std::nullopt);
    }

    // The kind is a view, so it is copied into a string for the call. The hook returns nothing, so
    // the result of the call is dropped.
    void untimed_event_arrived(AppRuntime& rt, std::string_view kind, const MoneyEvent& event) override {
        (void)enqueue_donation_alert(rt, event, std::nullopt, false, std::string(kind), std::nullopt, std::nullopt);
    }

    // Zero before the start rather than none, so a caller gets a number either way.
    std::optional<std::size_t> presentation_used() const override {
        if (!alerts_ || !alerts_->jobs) return std::size_t{0};
        return alerts_->jobs.channel()->size();
    }

    // Adds to counts already in the object: a platform at 2 with one live item ends at 3. Expired
    // items are skipped but not removed, and a poisoned lock adds nothing.
    void add_pending_by_platform(Json& out) const override {
        if (!alerts_) return;
        auto guard = alerts_->pending.lock();
        if (!guard.ok()) return;
        const std::int64_t now = alerts_->clock->unix_ms();
        for (const auto& item : **guard) {
            if (pending_item_expired(item, now)) continue;
            out[item.platform] = out.value(item.platform, 0) + 1;
        }
    }

    // A borrowed pointer, null until a start has succeeded.
    AlertRuntime* alerts() const { return alerts_.get(); }

private:
    // A missing reason is written as null, so the key is present in either case.
    static Json decision_json(const AlertDecision& d) {
        return Json{{"at", d.at},       {"platform", d.platform},
                    {"kind", d.kind},   {"stage", d.stage},
                    {"reason", d.reason ? Json(*d.reason) : Json(nullptr)}, {"preview", d.preview}};
    }

    std::shared_ptr<async::Clock> clock_;
    // May be empty, as in the registered feature; finish_speech_job then uses the runtime's own
    // speech service.
    Synthesizer synthesize_;
    // Set once by start, before the routes are served.
    std::shared_ptr<AlertRuntime> alerts_;
};

}  // namespace

// The channel exists from construction on, so jobs can be queued before a dispatcher has taken the
// receiver.
AlertRuntime::AlertRuntime(std::shared_ptr<async::Clock> c, Synthesizer s)
    : clock(std::move(c)), synthesize(std::move(s)) {
    auto [tx, rx] = async::make_channel<PresentationItem>(kAlertJobCapacity);
    jobs = std::move(tx);
    receiver_ = std::move(rx);
}

// Hands out the receiver once; a second call gets none, so two dispatchers cannot read the same
// channel.
std::optional<async::Receiver<PresentationItem>> AlertRuntime::take_receiver() {
    std::lock_guard lock(receiver_mutex_);
    auto out = std::move(receiver_);
    // A moved-from optional still counts as filled, so without this reset a second caller would
    // get an emptied receiver.
    receiver_.reset();
    return out;
}

AlertRuntime* alert_runtime(AppRuntime& runtime) {
    // The feature stays in the links for the runtime's life, so its alert
    // runtime outlives every caller that holds the runtime.
    const auto feature = runtime.features->find<AlertsFeature>();
    return feature ? feature->alerts() : nullptr;
}

// Appends to a bounded log: past alert_decision_limit the oldest entries go first. Without an
// alert runtime, or with a poisoned lock, the decision is dropped and the caller learns nothing of
// it.
void record_alert_decision(AppRuntime& runtime, const std::optional<std::string>& platform, std::string_view kind,
                           std::string_view stage, const std::optional<std::string>& reason, bool preview) {
    AlertRuntime* alerts = alert_runtime(runtime);
    if (alerts == nullptr) return;
    AlertDecision decision{time::format_rfc3339_shortest(time::now_utc_precise()), platform.value_or("unknown"),
                           std::string(kind), std::string(stage), reason, preview};
    auto guard = alerts->decisions.lock();
    if (!guard.ok()) return;
    (*guard)->push_back(std::move(decision));
    while ((*guard)->size() > alert_decision_limit) (*guard)->pop_front();
}

std::vector<AlertDecision> alert_decisions(AppRuntime& runtime) {
    AlertRuntime* alerts = alert_runtime(runtime);
    if (alerts == nullptr) return {};
    auto guard = alerts->decisions.lock();
    if (!guard.ok()) return {};
    // Copied while the lock is held, so the caller can walk the result while new decisions come
    // in.
    return {(*guard)->begin(), (*guard)->end()};
}

std::shared_ptr<Feature> make_feature(std::shared_ptr<async::Clock> clock, Synthesizer synthesize) {
    return std::make_shared<AlertsFeature>(std::move(clock), std::move(synthesize));
}

void install(AppRuntime& runtime, std::shared_ptr<async::Clock> clock, Synthesizer synthesize) {
    auto feature = make_feature(std::move(clock), std::move(synthesize));
    // Added before the start because alert_runtime finds the feature through these links; code
    // that runs during the start could not reach it otherwise.
    runtime.features->add(feature);
    (void)feature->start(runtime);
}

void register_feature() {
    runtime::register_feature([] { return make_feature(async::system_clock(), {}); });
}

}  // namespace korvanel::runtime::alerts
