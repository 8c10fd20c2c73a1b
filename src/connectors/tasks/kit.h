// The connector task kit: how a connector task reports its status, stores a
// raw frame and hands a money event to the runtime's connector message loop,
// plus the HTTP client and the reconnect waits that every platform client
// uses.
//
// A platform client is one coroutine per source, taking a TaskLaunch:
//
//   asio::awaitable<void> run(runtime::connectors::TaskLaunch launch) {
//       auto http = tasks::http_user_agent_client(*launch.io);
//       for (std::uint32_t attempt = 0;; attempt = async::saturating_increment(attempt)) {
//           co_await tasks::report_status(launch.sender, "gank", attempt ? "reconnecting" : "connecting", "websocket");
//           ... connect, read frames, tasks::emit_money_event(launch.sender, ...) ...
//           auto waited = co_await tasks::sleep_unless_cancelled(launch.sender, async::backoff_delay(attempt));
//           if (waited == tasks::WaitOutcome::channel_closed) co_return;
//       }
//   }
//
// and is offered to the supervisor at start-up with
// runtime::connectors::register_task_factory("gank", &run) (see
// connectors::register_connector_tasks). The supervisor aborts it at its
// current wait when the settings no longer want it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::connectors::tasks {

namespace asio = boost::asio;
using runtime::connectors::ConnectorMessage;
using runtime::connectors::ConnectorSender;

// Every send waits for room; once the receiving side is gone the message is
// dropped as if it had been sent. Error texts are redacted before they leave.
asio::awaitable<void> send_status(const ConnectorSender& sender, std::string_view source, std::string_view status,
                                  std::string_view transport, std::optional<std::string> error,
                                  std::optional<std::uint16_t> http_status, std::uint32_t attempt, bool event);
asio::awaitable<void> report_status(const ConnectorSender& sender, std::string_view source, std::string_view status,
                                    std::string_view transport, std::optional<std::string> error = std::nullopt,
                                    bool event = false);
asio::awaitable<void> log_raw_frame(const ConnectorSender& sender, std::string_view source, std::string_view transport,
                                    std::optional<std::string> event_type, std::optional<std::string> external_id,
                                    Json payload, bool normalized);
// The raw frame (normalized exactly when an event is given), then the event
// and a "live" status with event true, in that order on one channel.
asio::awaitable<void> emit_money_event(const ConnectorSender& sender, std::string_view source,
                                       std::string_view transport, std::optional<std::string> event_type,
                                       std::optional<std::string> external_id, Json payload,
                                       std::optional<runtime::MoneyEvent> event);
asio::awaitable<void> send_message(const ConnectorSender& sender, ConnectorMessage message);

// A frame over the platform's cap ends the connection unread, with no raw
// frame to show for it: this warning is its only trace. It names the
// connector and the frame's size (at least `bytes` while it was still
// arriving), never a byte of its content. Once per frame.
void log_oversized_frame(std::string_view source, std::size_t bytes, std::size_t limit);

enum class WaitOutcome { elapsed, channel_closed };
// Waits `delay` unless the channel of `sender` closes first (shutdown, or the
// relay of the task has ended).
asio::awaitable<WaitOutcome> sleep_unless_cancelled(const ConnectorSender& sender, std::chrono::milliseconds delay);

// The connector HTTP client: User-Agent "Korvanel/5.1.0", redirects never
// followed (a 3xx reaches the caller), connect timeout 10 s, https only, no
// overall timeout unless the request sets one. Honours the test seam.
inline constexpr std::string_view kConnectorUserAgent = "Korvanel/5.1.0";
class ConnectorHttpClient {
public:
    explicit ConnectorHttpClient(async::IoRuntime& io);
    // Refuses a non-https URL before sending ("http_invalid_url"); the body is
    // bounded by `body_limit` ("response_too_large"; a failed read
    // "response_read_failed").
    asio::awaitable<Result<net::HttpResponse>> send(net::HttpRequest request, std::size_t body_limit) const;
    const net::HttpClient& raw() const { return client_; }

private:
    net::HttpClient client_;
};
ConnectorHttpClient http_user_agent_client(async::IoRuntime& io);

}  // namespace korvanel::connectors::tasks
