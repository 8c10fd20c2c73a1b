// The Gank connector task: one secure WebSocket to Gank's media-share
// endpoint for the overlay's user, pinged every 25 seconds; every frame is
// stored as a raw frame and each donation alert handed to the engine.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::connectors::tasks::gank {

inline constexpr std::string_view kTransport = "websocket";

// The defaults are the real service and its timings; tests point the origin
// at a loopback stand-in (the test seam keeps the host name) and shorten the
// waits.
struct GankOptions {
    std::string socket_origin = "wss://api.gank.gg";  // connectors::gank::kSocketOrigin
    std::chrono::milliseconds ping_period{25'000};
    std::chrono::milliseconds connect_limit{20'000};
    std::chrono::milliseconds backoff_base{1'000};
};

// Ends after reporting a refused overlay address; otherwise runs until the
// supervisor aborts it (or its channel has closed when a wait ends).
boost::asio::awaitable<void> run(std::string overlay_url, runtime::connectors::ConnectorSender sender,
                                 GankOptions options = {});
// The form the supervisor starts ("gank": the launch's url is the overlay URL).
boost::asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch);

// Offers the task ("gank") and the webhook's membership mapping
// ("gank_webhook") to the supervision.
void register_gank();

}  // namespace korvanel::connectors::tasks::gank
