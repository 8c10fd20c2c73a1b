/*
 * Runs the support delivery worker and the connector report task on two background threads, tied
 * to the start and stop of the program's feature. Both threads share the support state, which the
 * feature builds first and the reports object is loaded from. Status and source callbacks are
 * handed on to the reports object, whose task runs on the second thread. At shutdown the report
 * task is ended before the delivery worker, and each wait is bounded.
 */
#include <chrono>
#include <future>
#include <thread>

#include "core/log.h"
#include "runtime/app_runtime.h"
#include "support_runtime/register.h"
#include "system/connector_reports.h"
#include "system/support.h"

namespace korvanel::runtime::support {

namespace {

constexpr std::string_view kTarget = "korvanel::system::support";
// The shutdown waits this long for each task to finish its round.
constexpr auto kStopWait = std::chrono::seconds(2);

// A task on a thread of its own whose end can be awaited with a bound; one
// that does not end in time is left to end with the process.
class BackgroundTask {
public:
    // The promise is fulfilled after the body returns, which gives finish something to wait on
    // with a time limit, as std::thread::join has none. A task must not be started again before
    // finish: assigning over a joinable std::thread terminates the process.
    template <class F>
    void start(F body) {
        std::promise<void> ended;
        done_ = ended.get_future();
        thread_ = std::thread([body = std::move(body), ended = std::move(ended)]() mutable {
            body();
            ended.set_value();
        });
    }
    // A task that was never started is not joinable and has no valid future, so it returns before
    // the wait. Otherwise the thread is joined or detached in each branch, because destroying a
    // joinable std::thread terminates the process.
    void finish(std::string_view name) {
        if (!thread_.joinable()) return;
        if (done_.wait_for(kStopWait) == std::future_status::ready) {
            thread_.join();
        } else {
            log::warn(kTarget, "support task did not stop in time", {{"task", std::string(name)}});
            thread_.detach();
        }
    }

private:
    std::thread thread_;
    std::future<void> done_;
};

class SupportFeature final : public Feature {
public:
    std::vector<std::string> available_names() const override { return {"connectorReports"}; }

    Status start(AppRuntime& rt) override {
        // A failure returns here, before a thread exists, and stop then finds no state and does
        // nothing.
        KV_TRY(state_, system::support_transport::build_client(rt.config));
        reports_ = system::connector_reports::load_rate_state(state_);
        // Each thread captures its own shared_ptr, so a task that finish had to detach still has
        // its state after the feature is destroyed.
        worker_.start([state = state_] { system::support_transport::run_delivery_worker(*state); });
        reporter_.start([reports = reports_] { system::connector_reports::run_report_task(*reports); });
        return ok_status();
    }

    void stop(AppRuntime&) override {
        if (!state_) return;
        // The report task files what is queued before it ends.
        system::connector_reports::close(*reports_);
        // Reports come first, so the delivery worker is still running while the last of them are
        // filed. With both tasks stuck, the two waits add up to about four seconds.
        reporter_.finish("connector reports");
        system::support_transport::stop_delivery_worker(*state_);
        worker_.finish("support delivery");
    }

    void connector_status_reported(AppRuntime&, std::string_view source, std::string_view status,
                                   const std::optional<std::string>& transport, const std::optional<std::string>& error,
                                   std::optional<std::uint16_t> http_status, std::uint32_t attempt) override {
        if (!reports_) return;
        // The state's own clock is used when one is set, otherwise the system clock in whole
        // seconds since the epoch.
        const std::int64_t now = state_->unix_now
                                     ? state_->unix_now()
                                     : std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
        // The attempt goes before the HTTP status here, the reverse of this callback's own
        // parameter order.
        system::connector_reports::classify_failure(*reports_, source, status, transport, error, attempt, http_status,
                                                    now);
    }

    void active_sources_changed(AppRuntime&, const ActiveSources& sources) override {
        if (reports_) system::connector_reports::set_active_sources(*reports_, sources.active, sources.restarted);
    }

    std::shared_ptr<system::SupportState> state() const { return state_; }

private:
    // Set once by start, before the routes are served.
    std::shared_ptr<system::SupportState> state_;
    std::shared_ptr<system::connector_reports::ConnectorReports> reports_;
    BackgroundTask worker_;
    BackgroundTask reporter_;
};

}  // namespace

std::shared_ptr<Feature> make_feature() { return std::make_shared<SupportFeature>(); }

std::shared_ptr<system::SupportState> support_state_of(const AppRuntime& rt) {
    const auto feature = rt.features->find<SupportFeature>();
    return feature ? feature->state() : nullptr;
}

void register_feature() {
    // The qualified name is needed, since the plain one would find this function itself.
    runtime::register_feature([] { return make_feature(); });
}

}  // namespace korvanel::runtime::support
