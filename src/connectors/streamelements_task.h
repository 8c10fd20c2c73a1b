// The StreamElements connector task: the Astro socket with the credentials of
// the streamer's widget URL, its two subscriptions ("channel.activities" and
// the relayed YouTube "channel.chat.message"), the server's reconnect token,
// and the YouTube roundtrip that lets each paid moment count once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::connectors::tasks::streamelements {

inline constexpr std::string_view kSource = "streamelements";
inline constexpr std::string_view kTransport = "astro-websocket";
inline constexpr std::string_view kTransportWithChat = "astro-websocket+youtube-raw-chat";

// The defaults are the real service and its timings; tests point the socket
// at a loopback stand-in (the test seam keeps the host name) and shorten waits.
struct StreamElementsOptions {
    std::string astro_origin = "wss://astro.streamelements.com";
    std::chrono::milliseconds tick{250};
    std::chrono::milliseconds backoff_base{1000};
    std::chrono::milliseconds connect_limit{20000};
    std::chrono::milliseconds write_limit{10000};
    // A socket that stays silent this long is probed with a WebSocket ping;
    // no pong or frame within pong_limit ends it (a half-open connection).
    std::chrono::milliseconds idle_probe{30000};
    std::chrono::milliseconds pong_limit{20000};
    // The least wait after a server "reconnect", so a server repeating it
    // cannot spin the task.
    std::chrono::milliseconds reconnect_floor{1000};
};

// Ends only after reporting a refused widget URL; otherwise runs until aborted.
boost::asio::awaitable<void> run(std::string widget_url, runtime::connectors::ConnectorSender sender,
                                 StreamElementsOptions options = {});
boost::asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch);

// Whether a subscribe response's `error` counts as a refusal.
bool error_truthy(const Json* error);

}  // namespace korvanel::connectors::tasks::streamelements

namespace korvanel::connectors::tasks::streamelements {
// Offers the task ("streamelements") and the replay mapping of its stored
// payloads to the supervision.
void register_streamelements_tasks();
}  // namespace korvanel::connectors::tasks::streamelements
