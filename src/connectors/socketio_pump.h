// The read side of a connector WebSocket beside its timer. A cancelled read
// closes a WebSocket, so one read stays outstanding all the time on a helper
// coroutine, and the connection loop takes frames and timer ticks from one
// channel in arrival order, losing neither. Both helpers stop when the pump
// goes away (also when the task is aborted).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/channel.h"
#include "core/error.h"
#include "core/net/websocket_client.h"

namespace korvanel::connectors::tasks {

struct PumpTick {};
using PumpIncoming = std::variant<Result<net::WebSocketMessage>, PumpTick>;

class SocketPump {
public:
    // The first tick comes at once, then one every `tick`.
    SocketPump(boost::asio::any_io_executor executor, std::shared_ptr<net::WebSocketClient> ws,
               std::chrono::milliseconds tick);
    ~SocketPump();
    SocketPump(const SocketPump&) = delete;
    SocketPump& operator=(const SocketPump&) = delete;

    // The next frame, read failure or tick; nullopt when both helpers ended.
    boost::asio::awaitable<std::optional<PumpIncoming>> next();

private:
    struct Stops;
    std::shared_ptr<Stops> stops_;
    async::Receiver<PumpIncoming> incoming_;
};

// How a connector socket ended its read.
enum class ReadEnd { close_frame, end_of_stream, failure };
ReadEnd classify_read_end(const Error& error);

enum class WriteOutcome { done, timed_out, failed };
// A text write that must complete within `limit`.
boost::asio::awaitable<WriteOutcome> write_within(net::WebSocketClient& ws, std::string text,
                                                  std::chrono::milliseconds limit);

// application/x-www-form-urlencoded values (space as "+").
std::string form_encode(std::string_view value);
std::optional<std::string> form_decode(std::string_view value);

}  // namespace korvanel::connectors::tasks
