// The live-chat page reader: YouTube's popout live-chat page of one video in
// the owned browser, watched over DevTools. The page fetches its chat by
// itself with the streamer's own sign-in; the reader picks its get_live_chat
// responses out of the network events, fetches their bodies and hands each
// batch on. It never sends a chat request of its own, never reads cookies
// or account data, and keeps no page that is not the chat of the video.
//
// Every problem becomes one WebChatError code, which the connector task
// turns into a status and a retry. Failures leave the reader usable.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/broadcast.h"
#include "core/async/task.h"
#include "core/error.h"
#include "core/json.h"
#include "runtime/connectors/message.h"
#include "youtube_browser/browser.h"

namespace korvanel::connectors::youtube_web_browser {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct WebChatError {
    std::string code;
    milliseconds retry_after{15000};
    bool from_http_status = false;
};
// The task's output channel closed first: the operation gave up.
struct Stopped {};
template <class T>
using Outcome = std::variant<T, WebChatError, Stopped>;

enum class SignedIn { no, yes, unknown };
enum class ProbeState { unknown, live, upcoming, ended, login_required, permission_required, unavailable };
ProbeState probe_state_from_text(std::string_view text);

struct FrameRef {
    std::string id;
    std::string loader_id;
    friend bool operator==(const FrameRef&, const FrameRef&) = default;
};
// `id` and `loaderId` of a frame object: 1 to 256 bytes without C0 or C1 controls.
std::optional<FrameRef> frame_ref(const Json& frame);

enum class SnapshotClass {
    not_ready = 0,
    ready = 1,
    sign_in_needed = 2,
    no_permission = 3,
    chat_unavailable = 4,
    chat_disabled = 5,
    browser_unsupported = 6,
    location_not_allowed = 7,
};
SnapshotClass classify_snapshot(const Json& result);

struct ProbeResult {
    std::optional<std::string> channel;
    ProbeState state = ProbeState::unknown;
};

// The waits of the reader; tests shorten them.
struct ReaderOptions {
    milliseconds not_ready_wait{250};
    milliseconds verify_interval{2000};
    milliseconds ready_limit{30000};
    milliseconds first_response_limit{30000};
    milliseconds response_limit{90000};
    milliseconds probe_interval{30000};
    milliseconds probe_limit{9000};
    // The retry hint of a chat fetch that YouTube refused with an HTTP status.
    milliseconds http_retry_hint{30000};
};

inline constexpr std::size_t kMaxQueuedEvents = 256;
inline constexpr std::size_t kMaxPendingRequests = 32;
inline constexpr std::size_t kMaxInitialBytes = 4'194'304;
inline constexpr double kMaxEncodedDataLength = 4'194'304;

// "https://www.youtube.com/live_chat?is_popout=1&v=<id>&hl=en&gl=US";
// "youtube_web_url_invalid" for anything but a video id.
Result<std::string> live_chat_page_url(std::string_view video_id);
bool is_sign_in_page_url(std::string_view url);
bool is_watch_or_home_url(std::string_view url);

struct PendingChatRequest {
    std::optional<std::uint16_t> status;
    double wall_time_ms = 0;
};

struct ProbeSlot;  // the outcome of a running probe, shared with its task

// A fetched batch waiting for the page check that lets it out.
struct HeldBatch {
    Json batch;
    double wall_time_ms = 0;
};

class ChatPageReader {
public:
    ChatPageReader(std::shared_ptr<youtube_browser::AttachedTarget> attachment, std::string video_id,
                   async::Broadcast<youtube_browser::DevToolsEvent>::Receiver events, ReaderOptions options);
    ~ChatPageReader();
    ChatPageReader(const ChatPageReader&) = delete;
    ChatPageReader& operator=(const ChatPageReader&) = delete;

    const std::string& target_id() const { return attachment_->target_id(); }
    const std::string& session_id() const { return attachment_->session_id(); }
    const std::string& video_id() const { return video_id_; }
    const std::shared_ptr<youtube_browser::OwnedBrowser>& browser() const { return attachment_->browser(); }

    // Read by the connector task after each call.
    std::string channel;
    SignedIn signed_in = SignedIn::unknown;
    bool chat_ended = false;
    // The probe's verdict decides whether the chat may be read.
    bool probe_required = false;

    // The rest is the reader's own state, open for its operations.
    ReaderOptions options;
    std::deque<youtube_browser::DevToolsEvent> queue;
    async::Broadcast<youtube_browser::DevToolsEvent>::Receiver events;
    std::optional<FrameRef> tracked_frame;
    Clock::time_point next_verification;
    Clock::time_point next_probe_allowed;
    std::optional<Clock::time_point> response_deadline;
    std::map<std::string, PendingChatRequest> pending;
    double selection_boundary_ms = 0;
    std::shared_ptr<ProbeSlot> probe;
    bool sign_in_page_seen = false;
    bool returned_after_sign_in = false;
    std::optional<SignedIn> signed_in_at_last_probe;
    ProbeState probe_state = ProbeState::unknown;
    std::deque<HeldBatch> held_batches;
    asio::any_io_executor executor;  // where the probe runs

    void abort_probe();

private:
    std::shared_ptr<youtube_browser::AttachedTarget> attachment_;
    std::string video_id_;
};

// Opens the live-chat page of `video_id` in the browser's start-up page;
// `show_window` shows it (only the first attach after a visible start).
asio::awaitable<Outcome<std::unique_ptr<ChatPageReader>>> attach(std::shared_ptr<youtube_browser::OwnedBrowser> browser,
                                                                 std::string video_id, bool show_window,
                                                                 runtime::connectors::ConnectorSender stop,
                                                                 ReaderOptions options = {});
asio::awaitable<std::optional<WebChatError>> navigate_chat(ChatPageReader& reader);
asio::awaitable<std::variant<Json, WebChatError>> read_snapshot(ChatPageReader& reader, bool initial);
asio::awaitable<std::optional<WebChatError>> verify_page(ChatPageReader& reader);
void refresh_probe(ChatPageReader& reader);
asio::awaitable<Result<ProbeResult>> probe_video(std::shared_ptr<youtube_browser::OwnedBrowser> browser,
                                                 std::string session_id, std::string video_id, milliseconds limit);
asio::awaitable<std::variant<Json, WebChatError>> page_call(ChatPageReader& reader, std::string method, Json params);

// Event tests.
bool is_target_gone_event(const youtube_browser::DevToolsEvent& event, std::string_view target_id,
                          std::string_view session_id);
bool is_tracked_frame(const FrameRef& frame, const Json& params);
std::optional<double> chat_request_wall_time(const Json& params, double boundary);

}  // namespace korvanel::connectors::youtube_web_browser

namespace korvanel::connectors::tasks::youtube_web::browser {

namespace asio = boost::asio;

// With `needs_initial` (after attach and every navigate_chat): waits for a
// ready page and returns its initial chat data; otherwise the next batch as
// the normalised live-chat response.
asio::awaitable<youtube_web_browser::Outcome<Json>> run(youtube_web_browser::ChatPageReader& reader,
                                                         bool needs_initial,
                                                         runtime::connectors::ConnectorSender stop);

}  // namespace korvanel::connectors::tasks::youtube_web::browser
