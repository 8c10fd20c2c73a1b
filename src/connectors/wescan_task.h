// The WeScan connector task: anonymous login, the banner's realtime channel,
// the Pusher key and cluster read from the banner's own app script, and the
// Pusher Channels WebSocket (protocol 7) with its subscriptions, heartbeat
// and reconnection. Every notification on the confirmed channels is stored
// as a raw frame and, when it maps, handed to the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::connectors::tasks::wescan {

inline constexpr std::string_view kSource = "wescan";
inline constexpr std::string_view kTransport = "wescan-pusher";

// Where the task connects and how long it waits. The defaults are the real
// services and the platform's timings; tests point the origins at loopback
// stand-ins (through the test seam, which keeps the host names) and shorten
// the waits.
struct WescanOptions {
    std::string api_origin = "https://api.wescan.vn";
    std::string stream_origin = "https://stream.wescan.vn";
    std::uint16_t pusher_port = 443;  // Pusher's host is "ws-<cluster>.pusher.com"
    std::chrono::milliseconds backoff_base{1000};
    std::chrono::milliseconds request_limit{20000};
    std::chrono::milliseconds connect_limit{20000};
    std::chrono::milliseconds subscribe_limit{20000};
    std::chrono::milliseconds ping_answer_limit{30000};
    std::chrono::milliseconds write_limit{10000};
    // An attempt that lasted longer counts as a healthy connection.
    std::chrono::milliseconds long_lived{60000};
    // How often the connection loop looks at its deadline.
    std::chrono::milliseconds deadline_tick{100};
};

// The task body; ends when the runtime channel closes, or at once after
// reporting a refused banner address.
boost::asio::awaitable<void> run(std::string banner_url, runtime::connectors::ConnectorSender sender,
                                 async::IoRuntime& io, WescanOptions options = {});
// The form the supervisor starts ("wescan": the launch's url is the banner URL).
boost::asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch);

// Offers the task ("wescan") and the replay mapping of its frames to the supervisor.
void register_wescan();

// `socket_channel` of a config answer: 1..180 of A-Z a-z 0-9 _ - = @ , . ;
// and no private-/presence- channel.
std::optional<std::string> socket_channel(const Json& config_answer);
// The app script path ("/js/app.<name>.js") the banner page loads.
std::optional<std::string> find_app_script(std::string_view page);
// The Pusher application key and cluster written in the app script.
std::optional<std::pair<std::string, std::string>> extract_socket_key(std::string_view script);
// A login token that may go verbatim into a header: at most 8192 bytes, no
// control characters but tab, no DEL.
bool is_header_safe_token(std::string_view token);

}  // namespace korvanel::connectors::tasks::wescan
