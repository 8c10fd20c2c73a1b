// The program's side of the DevTools pipes of an owned browser: the browser
// reads commands on its descriptor 3 and writes replies and events on its
// descriptor 4, one JSON object per frame, each frame ended by a NUL byte.
//
// Two threads per connection move the bytes ("youtube-browser-pipe-read",
// "youtube-browser-pipe-write"); callers on the asynchronous runtime send a
// command and wait for its reply without ever blocking on a pipe. The
// transport is deliberately narrow: only the methods of a fixed list may be
// sent, only a dozen event kinds are passed on, each cut down to a few
// members, and every address an event carries is reduced to one of a few
// allowed forms, so nothing the streamer browses in the owned browser
// reaches the rest of the program. A peer that breaks the framing or a limit
// loses the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/broadcast.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/process_job.h"

namespace korvanel::youtube_browser {

namespace asio = boost::asio;

// Fixed limits of the transport.
inline constexpr std::size_t kMaxCommandBytes = 262'144;
inline constexpr std::size_t kMaxSessionIdBytes = 256;
inline constexpr std::size_t kMaxPendingCalls = 32;
inline constexpr std::size_t kWriterQueueFrames = 8;
inline constexpr auto kReplyLimit = std::chrono::seconds(15);
inline constexpr std::size_t kMaxIncomingFrameBytes = 8'388'608;
inline constexpr std::size_t kPipeReadBytes = 16'384;
inline constexpr std::size_t kMaxEventBytes = 65'536;
inline constexpr std::size_t kMaxTrackedRequests = 128;
inline constexpr std::size_t kEventCapacity = 128;
// Nesting depth of an incoming frame that the JSON reader accepts.
inline constexpr std::size_t kMaxFrameDepth = 64;

// What subscribers receive: the event's name, its filtered parameters, and
// the session it came from (only when the browser named one).
struct DevToolsEvent {
    std::string method;
    Json params = Json::object();
    std::optional<std::string> session_id;
    Json to_json() const;
};

// Is `method` one of the commands the program may send (exact comparison)?
bool is_allowed_method(std::string_view method);

namespace protocol {

// The address of a page event, reduced: Google sign-in pages to the sign-in
// origin, YouTube's "/" and "/watch" to the bare path, "/live_chat" to its
// one valid "v"; everything else (and anything not a string) "about:blank".
std::string reduce_event_url(const Json& value);
// The live-chat data request's address without its query, when `url` is one.
std::optional<std::string> reduce_live_chat_data_url(std::string_view url);

// The reader's filter, exposed for tests: the event passed on (or none),
// with the network requests it tracks. An error stops the reader.
class EventFilter {
public:
    Result<std::optional<DevToolsEvent>> filter(const Json& frame);
    std::size_t tracked() const { return tracked_.size(); }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& p) const {
            return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
        }
    };
    std::unordered_map<std::pair<std::string, std::string>, bool, PairHash> tracked_;
};

}  // namespace protocol

// Who may send Runtime.evaluate: only the compiled-in page scripts
// (youtube_browser/page_script.h) pass `page_script`.
enum class CommandScope { ordinary, page_script };

class DevToolsConnection {
public:
    // Starts the two threads on the program's ends of the pipes: `reply_read`
    // (the browser's descriptor 4) and `command_write` (its descriptor 3).
    // Each thread owns and finally closes its descriptor; they hold the
    // connection only weakly, so it ends when its last owner drops it.
    // Errors: "youtube_browser_reader_start_failed",
    // "youtube_browser_writer_start_failed".
    static Result<std::shared_ptr<DevToolsConnection>> start(platform::UniqueFd reply_read,
                                                            platform::UniqueFd command_write);
    ~DevToolsConnection();  // disconnects
    DevToolsConnection(const DevToolsConnection&) = delete;
    DevToolsConnection& operator=(const DevToolsConnection&) = delete;

    // Sends one command and waits for its reply (at most 15 seconds from the
    // moment its frame was queued). `params` must be an object. Errors:
    // "youtube_browser_cdp_method_forbidden", "youtube_browser_cdp_request_invalid",
    // "youtube_browser_cdp_request_too_large", "youtube_browser_cdp_busy",
    // "youtube_browser_disconnected", "youtube_browser_cdp_timeout",
    // "youtube_browser_cdp_context_changed", "youtube_browser_cdp_command_failed".
    // A caller that stops waiting (cancellation) leaves no pending entry behind.
    asio::awaitable<Result<Json>> send(std::string method, Json params,
                                       std::optional<std::string> session_id = std::nullopt,
                                       CommandScope scope = CommandScope::ordinary);

    // Marks the connection dead, closes the writer queue (the writer drains
    // and ends) and fails every waiting call with "youtube_browser_disconnected".
    // Idempotent.
    void disconnect();

    bool alive() const;
    // A receiver of the events sent from now on (the most recent 128 kept;
    // one that falls further behind is told how many it lost).
    async::Broadcast<DevToolsEvent>::Receiver subscribe() const;
    // Test hook: calls waiting for their reply.
    std::size_t pending_calls_for_tests() const;

    struct State;

private:
    explicit DevToolsConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The names the other parts of the browser layer use.
inline Result<std::shared_ptr<DevToolsConnection>> start_pipe_threads(platform::UniqueFd reply_read,
                                                                      platform::UniqueFd command_write) {
    return DevToolsConnection::start(std::move(reply_read), std::move(command_write));
}

}  // namespace korvanel::youtube_browser
