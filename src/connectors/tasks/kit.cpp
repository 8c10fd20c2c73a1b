/*
 * Carries what a connector task has to say to the runtime as messages on one channel, and supplies
 * its HTTP requests and interruptible waits. Statuses, raw frames and money events each become a
 * ConnectorMessage whose send is awaited, so a full channel slows the task down. The result of a
 * send is ignored; a task learns that the receiving side has gone from the outcome of its wait
 * between attempts. Every request passes through one wrapper that imposes the connector rules on
 * whatever the caller filled in.
 */
#include "connectors/tasks/kit.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "core/log.h"
#include "core/redact.h"

namespace korvanel::connectors::tasks {

namespace msg = runtime::connectors::message;

// The other status helpers end here, so this is the one place where a status's error text is
// redacted.
asio::awaitable<void> send_status(const ConnectorSender& sender, std::string_view source, std::string_view status,
                                  std::string_view transport, std::optional<std::string> error,
                                  std::optional<std::uint16_t> http_status, std::uint32_t attempt, bool event) {
    msg::Status s;
    s.source = std::string(source);
    s.status = std::string(status);
    s.transport = std::string(transport);
    if (error) s.error = redact(*error);
    s.http_status = http_status;
    s.attempt = attempt;
    s.event = event;
    ConnectorMessage m(std::move(s));
    (void)co_await sender.send(std::move(m));
}

// Sends no HTTP status and attempt 0; a task that wants either of them reported must call
// send_status itself.
asio::awaitable<void> report_status(const ConnectorSender& sender, std::string_view source, std::string_view status,
                                    std::string_view transport, std::optional<std::string> error, bool event) {
    co_await send_status(sender, source, status, transport, std::move(error), std::nullopt, 0, event);
}

asio::awaitable<void> log_raw_frame(const ConnectorSender& sender, std::string_view source, std::string_view transport,
                                    std::optional<std::string> event_type, std::optional<std::string> external_id,
                                    Json payload, bool normalized) {
    msg::RawFrame f{std::string(source), std::string(transport), std::move(event_type), std::move(external_id),
                    std::move(payload), normalized};
    ConnectorMessage m(std::move(f));
    (void)co_await sender.send(std::move(m));
}

// Each send is awaited before the next begins, which is what keeps the order raw frame, event,
// "live". Without an event only the raw frame goes out, marked as not normalized, and no status
// follows.
asio::awaitable<void> emit_money_event(const ConnectorSender& sender, std::string_view source,
                                       std::string_view transport, std::optional<std::string> event_type,
                                       std::optional<std::string> external_id, Json payload,
                                       std::optional<runtime::MoneyEvent> event) {
    // `event` is only asked whether it holds a value here; it is moved from further down, after
    // this send has finished.
    co_await log_raw_frame(sender, source, transport, std::move(event_type), std::move(external_id),
                           std::move(payload), event.has_value());
    if (!event) co_return;
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    ConnectorMessage m(msg::Event{std::make_unique<runtime::MoneyEvent>(std::move(*event))});
    (void)co_await sender.send(std::move(m));
    co_await send_status(sender, source, "live", transport, std::nullopt, std::nullopt, 0, true);
}

asio::awaitable<void> send_message(const ConnectorSender& sender, ConnectorMessage message) {
    (void)co_await sender.send(std::move(message));
}

namespace {
constexpr std::string_view kLogTarget = "korvanel::connectors";

log::Field size_field(std::string key, std::size_t bytes) {
    return log::Field{std::move(key), std::to_string(bytes), false};
}
}  // namespace

void log_oversized_frame(std::string_view source, std::size_t bytes, std::size_t limit) {
    log::warn(kLogTarget, "frame over the size cap dropped",
              {log::Field{"source", std::string(source)}, size_field("bytes", bytes), size_field("limit", limit)});
}

// Races the timer against the closing of the channel; whichever finishes first cancels the other.
// Callers should return on channel_closed, since later sends would reach nobody.
asio::awaitable<WaitOutcome> sleep_unless_cancelled(const ConnectorSender& sender, std::chrono::milliseconds delay) {
    using namespace asio::experimental::awaitable_operators;
    try {
        auto outcome = co_await (async::sleep_for(delay) || sender.wait_closed());
        // The index follows the order of the operands above: 0 is the timer, 1 the closed channel.
        // Swapping the operands would swap the outcomes.
        co_return outcome.index() == 0 ? WaitOutcome::elapsed : WaitOutcome::channel_closed;
    } catch (const asio::multiple_exceptions& e) {
        // An abort cancels both branches; pass on the plain cancellation so
        // the task ends as aborted, not as failed.
        std::rethrow_exception(e.first_exception());
    }
}

ConnectorHttpClient::ConnectorHttpClient(async::IoRuntime& io)
    : client_(io, net::HttpClientOptions{std::string(kConnectorUserAgent), {}}) {}

// Redirect, https, connect timeout and body limit settings are overwritten whatever the request
// says. The overall timeout is left as the caller set it, and a User-Agent is filled in only when
// the request has none.
asio::awaitable<Result<net::HttpResponse>> ConnectorHttpClient::send(net::HttpRequest request,
                                                                     std::size_t body_limit) const {
    request.follow_redirects = false;
    request.require_https = true;
    request.connect_timeout = std::chrono::seconds(10);
    request.max_body_bytes = body_limit;
    if (request.user_agent.empty()) request.user_agent = std::string(kConnectorUserAgent);
    auto response = co_await client_.send(std::move(request));
    if (!response.ok()) {
        const auto& code = response.error().code();
        // These three errors are rebuilt from their code alone, so callers get the bare code and
        // none of the original error's other details; every other error is passed on unchanged.
        if (code == "response_too_large" || code == "response_read_failed" || code == "http_invalid_url")
            co_return Error::coded(code);
        co_return response.error();
    }
    co_return response;
}

ConnectorHttpClient http_user_agent_client(async::IoRuntime& io) { return ConnectorHttpClient(io); }

}  // namespace korvanel::connectors::tasks
