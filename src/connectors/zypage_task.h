// The ZyPage connector tasks: the realtime stream (server-sent events from
// the hosted realtime database behind the donation page) and its child, the
// music-queue poller, which the stream wakes whenever a record announces a
// change of the queue.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/channel.h"
#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::connectors::tasks::zypage {

inline constexpr std::string_view kSource = "zypage";
inline constexpr std::string_view kStreamTransport = "firebase-sse";
inline constexpr std::string_view kQueueTransport = "zypage-rest";

// Where the tasks connect and how long they wait; the defaults are the real
// services and timings, tests point the origins at loopback stand-ins
// (through the test seam, which keeps the host names) and shorten the waits.
struct ZypageOptions {
    std::string web_origin = "https://zypage.com";
    std::string realtime_origin = "https://zypage-default-rtdb.firebaseio.com";
    std::chrono::milliseconds backoff_base{1000};
    std::chrono::milliseconds connect_limit{10000};
    // The database sends a keep-alive event about every 30 s; a stream
    // silent for this long is taken as a dead connection.
    std::chrono::milliseconds stream_idle_limit{90000};
    std::chrono::milliseconds poll_interval{2000};
    std::chrono::milliseconds queue_request_limit{20000};
};

// A wake-up of the poller; carries nothing.
struct QueueSignal {};
inline constexpr std::size_t kQueueSignalCapacity = 16;

// The stream task body: runs until cancelled; ends by itself only after
// reporting a refused page address.
boost::asio::awaitable<void> run_stream(std::string url, std::string default_currency,
                                        std::optional<std::string> stored_cursor,
                                        runtime::connectors::ConnectorSender sender, async::IoRuntime& io,
                                        ZypageOptions options = {});
// The form the supervisor starts ("zypage": url, zypage_currency and cursor of the launch).
boost::asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch);

// Offers the task ("zypage") to the supervisor.
void register_zypage();

// The poller body: ends when the signal channel closes (the stream task is gone).
boost::asio::awaitable<void> run_music_queue(std::string page_id, std::string default_currency,
                                             runtime::connectors::ConnectorSender sender,
                                             async::Receiver<QueueSignal> signals, async::IoRuntime& io,
                                             ZypageOptions options = {});

// Takes the first complete event block (up to the earlier "\r\n\r\n" or
// "\n\n") out of `pending`, or nothing while none is complete.
std::optional<std::string> find_event_boundary(std::string& pending);

// The digits of the first shop_id in a music-queue page.
std::optional<std::string> find_shop_id(std::string_view page);

}  // namespace korvanel::connectors::tasks::zypage
