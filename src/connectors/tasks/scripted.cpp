/*
 * Plays a fixed list of steps as if it were a platform connector, sending statuses, frames and
 * fetch results through the same kit functions as a real task. Steps run strictly in order, each
 * finished before the next starts, and the task then stays idle so that it doesn't end with its
 * script.
 */
#include "connectors/tasks/scripted.h"

namespace korvanel::connectors::tasks::scripted {

namespace {

asio::awaitable<void> play(std::vector<Step> steps, runtime::connectors::TaskLaunch launch) {
    const auto& tx = launch.sender;
    const std::string source = launch.source;
    for (auto& step : steps) {
        if (auto* s = std::get_if<SendStatus>(&step)) {
            co_await report_status(tx, source, s->status, s->transport, s->error);
        } else if (auto* f = std::get_if<EmitFrame>(&step)) {
            co_await emit_money_event(tx, source, f->transport, f->event_type, f->external_id, f->payload, f->event);
        } else if (auto* w = std::get_if<Wait>(&step)) {
            auto waited = co_await sleep_unless_cancelled(tx, w->delay);
            // A closed channel ends the script here and skips the remaining steps.
            if (waited == WaitOutcome::channel_closed) co_return;
        } else if (auto* g = std::get_if<Fetch>(&step)) {
            auto http = http_user_agent_client(*launch.io);
            net::HttpRequest request;
            request.url = g->url;
            request.timeout = std::chrono::seconds(10);
            auto answer = co_await http.send(std::move(request), g->body_limit);
            // A failed fetch is also recorded as a frame, holding only the error code, and the
            // script carries on.
            Json payload = answer.ok() ? Json{{"status", answer->status}, {"body", answer->body}}
                                       : Json{{"error", answer.error().code()}};
            co_await log_raw_frame(tx, source, "scripted", std::string("fetch"), std::nullopt, std::move(payload), false);
        }
    }
    (void)co_await sleep_unless_cancelled(tx, std::chrono::hours(24));
}

}  // namespace

runtime::connectors::TaskFactory factory(std::vector<Step> steps) {
    // Each launch gets its own copy of the steps, so a restarted task plays the script from the
    // beginning.
    return [steps = std::move(steps)](runtime::connectors::TaskLaunch launch) { return play(steps, std::move(launch)); };
}

}  // namespace korvanel::connectors::tasks::scripted
