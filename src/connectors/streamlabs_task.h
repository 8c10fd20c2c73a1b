// The Streamlabs alert-box socket task: widget info for the socket address
// and Engine.IO version, the socket.io WebSocket and its loop, reconnection
// with back-off, and the status relay that labels one socket's statuses with
// the sources it serves ("streamlabs" for relayed YouTube events,
// "streamlabs_tipping" for Streamlabs tips).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::connectors::tasks::streamlabs {

inline constexpr std::string_view kSource = "streamlabs";
inline constexpr std::string_view kTransport = "alertbox-socketio";
inline constexpr std::size_t kLocalChannelCapacity = 64;

// The real service and its timings by default; tests point the origin at a
// loopback stand-in (the test seam keeps the host name) and shorten waits.
struct StreamlabsOptions {
    std::string web_origin = "https://streamlabs.com";
    std::uint16_t socket_port = 443;  // the one port a socket address may name
    std::chrono::milliseconds backoff_base{1000};
    std::chrono::milliseconds waiting_floor{5000};
    std::chrono::milliseconds request_limit{15000};
    std::chrono::milliseconds connect_limit{15000};
    std::chrono::milliseconds write_limit{5000};
    std::chrono::milliseconds long_lived{60000};
    std::chrono::milliseconds tick{100};
};

// The Engine.IO revision (3 or 4) the socket must speak. A JSON value counts
// as a non-negative integer held as one, or as a text of ASCII digits (one
// leading "+", leading zeros allowed, at most 255) inside Unicode white space.
std::optional<std::uint8_t> engine_io_version_from_value(const Json* value);
// The value of the socket URL's first "EIO" pair, as it stands: digits with
// one leading "+" allowed, at most 255. Any number; the caller keeps 3 or 4.
std::optional<std::uint8_t> parse_eio_query_value(std::optional<std::pair<std::string, std::string>> pair);
// An earlier revision is handed on; otherwise the first of "eio",
// "engineIoVersion", "engine_io_version" of the widget info (or, for the
// second, of its object "settings") that gives one.
std::optional<std::uint8_t> engine_io_version_from_info(std::optional<std::uint8_t> earlier, const Json& widget_info);
std::optional<std::uint8_t> engine_io_version_from_settings(std::optional<std::uint8_t> earlier,
                                                            const Json& widget_info);

struct SocketRequest {
    std::string url;
    int version = 4;
};
std::optional<SocketRequest> socket_request_url(const Json& widget_info, std::uint16_t socket_port = 443);
std::optional<std::string> socket_url(const SocketRequest& request);
std::string widget_info_error(std::string_view code, std::optional<std::uint16_t> http_status);

// What one socket frame sends: raw frames, gift alerts, events and "live".
std::vector<runtime::connectors::ConnectorMessage> socket_event_messages(std::string_view text,
                                                                         std::string_view transport,
                                                                         bool forward_youtube,
                                                                         bool forward_streamlabs);

// The socket task on its task-local channel.
boost::asio::awaitable<void> run(runtime::connectors::SocketLaunch launch, runtime::connectors::ConnectorSender sender,
                                 async::IoRuntime& io, StreamlabsOptions options = {});
boost::asio::awaitable<void> relay_socket_statuses(bool forward_youtube, bool forward_streamlabs,
                                                   runtime::connectors::ConnectorReceiver local,
                                                   runtime::connectors::ConnectorSender runtime_sender);
// The socket task and its relay on one local channel, until both have ended.
boost::asio::awaitable<void> join_socket_and_sources(runtime::connectors::SocketLaunch launch,
                                                     runtime::connectors::ConnectorSender runtime_sender,
                                                     async::IoRuntime& io, StreamlabsOptions options = {});
// The form the supervisor starts for "streamlabs" and "streamlabs_tipping".
boost::asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch);

}  // namespace korvanel::connectors::tasks::streamlabs

namespace korvanel::connectors::tasks::streamlabs {
// Offers the alert-box sockets ("streamlabs", "streamlabs_tipping"), the chat
// poller ("streamlabs_chat") and the replay mapping of stored payloads.
void register_streamlabs_tasks();
}  // namespace korvanel::connectors::tasks::streamlabs
