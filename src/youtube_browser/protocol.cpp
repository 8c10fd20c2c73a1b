/*
 * Carries commands, replies and events between the program and a browser over two pipes, with one
 * detached reader thread and one detached writer thread. send() checks a command, registers a
 * reply channel under a fresh id in State::pending, then queues the frame for run_writer.
 * run_reader cuts incoming bytes into frames for handle_frame, which matches replies to pending by
 * id and passes the rest through EventFilter to the subscribers. The threads reach State through a
 * weak pointer, and whichever side stops first calls State::disconnect(), which ends both threads
 * and fails the waiting calls.
 */
#include "youtube_browser/protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/ids.h"
#include "core/async/channel.h"
#include "core/async/task.h"
#include "core/descriptor_io.h"
#include "core/text.h"
#include "youtube_browser/origins.h"

namespace korvanel::youtube_browser {

namespace {

// Compared exactly, letter case included. Keep the count equal to the number of entries: too small
// does not compile, while too large leaves empty strings at the end, and an empty method name
// would then count as allowed.
constexpr std::array<std::string_view, 17> kAllowedMethods = {
    "Page.enable",           "Page.navigate",           "Page.bringToFront",       "Page.getFrameTree",
    "Browser.close",         "Browser.getVersion",      "Browser.setWindowBounds", "Browser.getWindowForTarget",
    "Network.enable",        "Network.getResponseBody", "Runtime.evaluate",        "Target.getTargets",
    "Target.createTarget",   "Target.attachToTarget",   "Target.activateTarget",   "Target.detachFromTarget",
    "Target.closeTarget",
};

// Reply error messages that mean the page under the command went away.
constexpr std::array<std::string_view, 3> kContextChanged = {
    "Execution context was destroyed.",
    "Cannot find context with specified id",
    "Inspected target navigated or closed",
};

constexpr std::string_view kLiveChatDataPath = "/youtubei/v1/live_chat/get_live_chat";

Error browser_error(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }
Error disconnected() { return browser_error("youtube_browser_disconnected", "the owned browser is not connected"); }

// https, no user name, password or port: the only shape an allowed address has.
std::optional<boost::urls::url_view> plain_https(std::string_view text) {
    // The returned view points into `text` and owns nothing, so the caller's string must outlive
    // it. parse_uri needs a scheme, so a relative address such as "/watch" already fails here.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    // A written port is refused even when it is the default one, ":443".
    if (text::ascii_lower(u.scheme()) != "https" || u.has_password() || u.has_port() || !u.encoded_user().empty()) {
        return std::nullopt;
    }
    if (!u.has_authority()) return std::nullopt;
    return u;
}

// A name that is absent is skipped, not written as null, so whoever reads the result must cope
// with missing members.
void copy_members(const Json& from, Json& to, std::initializer_list<std::string_view> names) {
    if (!from.is_object()) return;
    for (const auto name : names) {
        const auto it = from.find(std::string(name));
        if (it != from.end()) to[std::string(name)] = *it;
    }
}

// Absent, not a string and truly empty all give "", so callers cannot tell them apart; filter()
// treats an empty session id as none.
std::string string_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return {};
    const auto it = object.find(std::string(name));
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into `object`, which must outlive it. A miss gives the shared null, so
// lookups can be chained: a missing "frame" followed by "url" ends in null, not in an error.
const Json& member_or_null(const Json& object, std::string_view name) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(std::string(name));
    return it != object.end() ? *it : null_value;
}

bool valid_session_id(std::string_view id) {
    return !id.empty() && id.size() <= kMaxSessionIdBytes && id.find('\0') == std::string_view::npos;
}

}  // namespace

// handle_frame measures this form against kMaxEventBytes, so a member added here counts towards
// that limit.
Json DevToolsEvent::to_json() const {
    Json out = Json::object();
    out["method"] = method;
    out["params"] = params;
    if (session_id) out["sessionId"] = *session_id;
    return out;
}

bool is_allowed_method(std::string_view method) {
    for (const auto allowed : kAllowedMethods) {
        if (allowed == method) return true;
    }
    return false;
}

namespace protocol {

std::string reduce_event_url(const Json& value) {
    constexpr std::string_view blank = "about:blank";
    if (!value.is_string()) return std::string(blank);
    const auto u = plain_https(value.get_ref<const std::string&>());
    if (!u) return std::string(blank);
    // The host is compared without regard to case, but the path is compared as written and still
    // encoded: "/%77atch" is not taken for "/watch".
    const std::string host = text::ascii_lower(u->encoded_host());
    const std::string path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (host == kGoogleSignInHost) return std::string(kGoogleSignInOrigin) + "/";
    if (host != kYoutubeWebHost) return std::string(blank);
    // Query and fragment are left out: "/watch?v=abc&t=5" becomes the origin plus "/watch".
    if (path == "/watch" || path == "/") return std::string(kYoutubeWebOrigin) + path;
    if (path == "/live_chat") {
        std::optional<std::string> video;
        int seen = 0;
        // The count matters as much as the value: "?v=A&v=B" gives seen == 2 and ends as
        // about:blank instead of letting the last one win. Other parameters are ignored and do not
        // reach the result.
        for (const auto param : u->params()) {
            if (param.key != "v") continue;
            ++seen;
            video = std::string(param.value);
        }
        if (seen == 1 && video && is_youtube_video_id(*video)) {
            return std::string(kYoutubeWebOrigin) + "/live_chat?v=" + *video;
        }
    }
    return std::string(blank);
}

std::optional<std::string> reduce_live_chat_data_url(std::string_view url) {
    const auto u = plain_https(url);
    // A fragment makes the address fail, while a query is accepted and dropped. The result is
    // built from constants, so no text of the input survives in it.
    if (!u || u->has_fragment()) return std::nullopt;
    if (text::ascii_lower(u->encoded_host()) != kYoutubeWebHost || u->encoded_path() != kLiveChatDataPath) {
        return std::nullopt;
    }
    return std::string(kYoutubeWebOrigin) + std::string(kLiveChatDataPath);
}

// Page and target events are reduced on their own, while the Network events follow a life cycle
// kept in tracked_: a request adds its key, a response needs it, and the finish or failure removes
// it. Unknown methods and malformed frames give an empty result; the one error is a full tracking
// table.
Result<std::optional<DevToolsEvent>> EventFilter::filter(const Json& frame) {
    using Out = std::optional<DevToolsEvent>;
    if (!frame.is_object()) return Out();
    const auto method_it = frame.find("method");
    if (method_it == frame.end() || !method_it->is_string()) return Out();
    const std::string& method = method_it->get_ref<const std::string&>();
    const Json& params = member_or_null(frame, "params");
    const std::string session = string_member(frame, "sessionId");
    const std::string request_id = string_member(params, "requestId");
    // The session is part of the key, so the same request id in two sessions makes two separate
    // entries.
    const auto key = std::make_pair(session, request_id);

    DevToolsEvent event;
    event.method = method;
    if (!session.empty()) event.session_id = session;
    Json& out = event.params;

    if (method == "Inspector.detached") {
        // nothing passed on beyond the name
    } else if (method == "Page.frameNavigated") {
        const Json& frame_info = member_or_null(params, "frame");
        Json reduced = Json::object();
        copy_members(frame_info, reduced, {"id", "parentId", "loaderId"});
        reduced["url"] = reduce_event_url(member_or_null(frame_info, "url"));
        out["frame"] = std::move(reduced);
    } else if (method == "Page.navigatedWithinDocument") {
        copy_members(params, out, {"frameId"});
        out["url"] = reduce_event_url(member_or_null(params, "url"));
    } else if (method == "Page.loadEventFired" || method == "Page.domContentEventFired") {
        copy_members(params, out, {"timestamp"});
    } else if (method == "Target.targetCrashed" || method == "Target.targetDestroyed") {
        copy_members(params, out, {"targetId", "status", "errorCode"});
    } else if (method == "Target.detachedFromTarget") {
        // The session that ended is the one in the parameters, not the frame's own "sessionId".
        // Its requests will see no finishing event, so their entries go here; left in place they
        // would use up the 128 slots until a new request stops the reader.
        const Json& detached = member_or_null(params, "sessionId");
        if (detached.is_string()) {
            const std::string& gone = detached.get_ref<const std::string&>();
            std::erase_if(tracked_, [&](const auto& entry) { return entry.first.first == gone; });
        }
        copy_members(params, out, {"targetId", "sessionId"});
    } else if (method == "Network.requestWillBeSent") {
        const auto url = reduce_live_chat_data_url(string_member(member_or_null(params, "request"), "url"));
        if (!url) return Out();
        // A request seen again under its key is passed on without taking a second slot, even when
        // the table is full. A new key on top of 128 tracked ones is an error and ends the
        // connection.
        if (!tracked_.contains(key)) {
            if (tracked_.size() >= kMaxTrackedRequests) {
                return browser_error("youtube_browser_cdp_request_tracking_full",
                                     "too many live-chat requests are waiting for their answer");
            }
            tracked_.emplace(key, true);
        }
        copy_members(params, out, {"requestId", "wallTime", "timestamp", "frameId", "loaderId", "type"});
        out["request"] = Json{{"url", *url}};
    } else if (method == "Network.responseReceived") {
        if (!tracked_.contains(key)) return Out();
        copy_members(params, out, {"requestId", "timestamp", "type", "frameId", "loaderId"});
        const Json& response = member_or_null(params, "response");
        Json reduced = Json::object();
        copy_members(response, reduced, {"status", "mimeType", "encodedDataLength"});
        // Tracking decides whether the response is passed on, not this address: if it is not the
        // live-chat one, the event still goes out with an empty "url".
        reduced["url"] = reduce_live_chat_data_url(string_member(response, "url")).value_or("");
        out["response"] = std::move(reduced);
    } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
        // erase is both the test and the release: 0 means the request was not tracked or has
        // already ended. A response arriving after this for the same key is dropped too.
        if (tracked_.erase(key) == 0) return Out();
        copy_members(params, out, {"requestId", "timestamp", "encodedDataLength", "canceled", "type"});
    } else {
        return Out();
    }
    return Out(std::move(event));
}

}  // namespace protocol

// ---- The connection -------------------------------------------------------------

namespace {

// Hand-over from send() to run_writer. `mu` guards `frames` and `closed`, and `closed` is not
// reset once set. Entries are whole frames with their NUL; the limit on their number is kept by
// send(), not here.
struct WriterQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> frames;
    bool closed = false;

    void close() {
        {
            // Set under the mutex the writer waits with; otherwise the change could fall between
            // its test and its sleep, and the wake-up would be missed.
            std::lock_guard lk(mu);
            closed = true;
        }
        cv.notify_all();
    }
};

}  // namespace

// Can outlive the DevToolsConnection, because a suspended send() holds its own pointer.
// pending_mu, writer_mu and the queue's mutex are taken one after another and not nested, so there
// is no lock order to respect; keep it that way.
struct DevToolsConnection::State {
    async::Broadcast<DevToolsEvent> events{kEventCapacity};
    std::atomic<std::uint64_t> next_id{1};
    std::mutex pending_mu;
    // Reply channels by command id. An entry is removed by handle_frame, PendingEntry or
    // disconnect(), whichever comes first; erasing an id that is already gone does nothing.
    std::unordered_map<std::uint64_t, async::Sender<Result<Json>>> pending;
    std::mutex writer_mu;
    // Null once disconnect() has taken it, which send() reports as disconnected.
    std::shared_ptr<WriterQueue> writer;
    std::atomic<bool> alive{true};
    platform::UniqueFd wake;  // an eventfd; written once at disconnect

    void disconnect() {
        // The reader, the writer and the owner may all get here; the exchange lets one of them
        // write. The eventfd is not read back, so it stays readable and the reader's poll cannot
        // miss it.
        if (alive.exchange(false)) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
        }
        std::shared_ptr<WriterQueue> queue;
        {
            std::lock_guard lk(writer_mu);
            // The queue is closed before `pending` is emptied, and send() registers before it
            // queues. A call whose frame got in is therefore already in `pending` and fails with
            // the swap; a later one finds the queue null or closed. In the reverse order a call
            // could register after the swap, still queue its frame and wait out the full 15
            // seconds.
            queue = std::move(writer);
        }
        if (queue) queue->close();
        // Dropping the reply senders wakes every waiting call with nothing,
        // which it reports as a disconnect.
        std::unordered_map<std::uint64_t, async::Sender<Result<Json>>> gone;
        {
            std::lock_guard lk(pending_mu);
            // Swapped out so that the senders are destroyed after the lock is released: a woken
            // call takes the same mutex in ~PendingEntry.
            gone.swap(pending);
        }
    }
};

namespace {

using State = DevToolsConnection::State;

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// One finished frame. An error stops the reader (and so the connection).
Status handle_frame(const std::weak_ptr<State>& weak, protocol::EventFilter& filter, std::string_view text) {
    auto parsed = parse_json(text, kMaxFrameDepth);
    if (!parsed.ok()) {
        return browser_error("youtube_browser_cdp_frame_invalid", "the browser sent a frame that is not JSON");
    }
    const auto state = weak.lock();
    if (!state || !state->alive.load()) return disconnected();
    const Json& frame = *parsed;
    // An "id" marks a reply; a frame without one is treated as an event.
    if (frame.is_object() && frame.contains("id")) {
        const Json& id = frame["id"];
        // Ids count up from 1, so a negative, fractional or non-numeric one cannot match a call.
        // The frame is ignored and the connection goes on.
        if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) return ok_status();
        const auto key = id.get<std::uint64_t>();
        async::Sender<Result<Json>> slot;
        {
            std::lock_guard lk(state->pending_mu);
            const auto it = state->pending.find(key);
            if (it == state->pending.end()) return ok_status();  // late, or never asked
            // Moved out under the lock and used after it, so the mutex is free while the caller is
            // woken. A second reply with the same id finds no entry.
            slot = std::move(it->second);
            state->pending.erase(it);
        }
        const auto error = frame.find("error");
        if (error != frame.end()) {
            const std::string message = string_member(*error, "message");
            // The whole message must match; one that merely contains such a text counts as an
            // ordinary refused command.
            const bool context =
                std::find(kContextChanged.begin(), kContextChanged.end(), message) != kContextChanged.end();
            // The browser's own wording is not passed on.
            (void)slot.try_send(context ? browser_error("youtube_browser_cdp_context_changed",
                                                        "the page changed under the command")
                                        : browser_error("youtube_browser_cdp_command_failed",
                                                        "the browser refused the command"));
        } else {
            // A reply with neither "error" nor "result" succeeds with null.
            const auto result = frame.find("result");
            (void)slot.try_send(result != frame.end() ? *result : Json());
        }
        return ok_status();
    }
    KV_TRY(auto event, filter.filter(frame));
    if (!event) return ok_status();
    // Measured after the reduction, so the raw event may be far larger. Going over the limit ends
    // the connection rather than skipping the event.
    if (write_sorted(event->to_json()).size() > kMaxEventBytes) {
        return browser_error("youtube_browser_cdp_event_too_large", "the browser sent an oversized event");
    }
    state->events.send(std::move(*event));
    return ok_status();
}

// The reader: bytes to frames to replies and events, until the pipe ends,
// a limit is broken or the connection goes. Why it stopped is not reported:
// callers see the disconnect.
void run_reader(std::weak_ptr<State> weak, platform::UniqueFd pipe, platform::UniqueFd wake) {
    name_thread("youtube-browser-pipe-read");
    protocol::EventFilter filter;
    // Keeps a partial frame between reads. If one read brings "ab", a NUL and "cd", then "ab" is
    // handled at once and "cd" stays here until a later read brings its NUL.
    std::string frame;
    std::vector<char> buf(kPipeReadBytes);
    for (bool running = true; running;) {
        // The wait has no time limit, so the eventfd is what gets an idle reader out after a
        // disconnect.
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested first, so a disconnect wins over bytes still waiting. Otherwise the pipe must be
        // what ended the poll, and read() needs no look at its revents: after a hang-up it gives
        // the remaining bytes, then 0.
        if (fds[1].revents != 0) break;  // disconnected
        const ssize_t n = ::read(pipe.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;  // youtube_browser_pipe_read_failed
        }
        if (n == 0) break;  // youtube_browser_pipe_closed
        const char* p = buf.data();
        const char* end = p + n;
        while (p < end) {
            const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
            const std::size_t take = static_cast<std::size_t>((nul != nullptr ? nul : end) - p);
            // Tested before appending, so a frame of exactly 8,388,608 bytes passes and the buffer
            // does not grow beyond that.
            if (frame.size() + take > kMaxIncomingFrameBytes) {
                running = false;  // youtube_browser_cdp_frame_too_large
                break;
            }
            frame.append(p, take);
            p += take;
            if (nul == nullptr) break;
            ++p;
            if (frame.empty()) continue;
            if (!handle_frame(weak, filter, frame).ok()) {
                running = false;
                break;
            }
            // A large reply's buffer is not kept for the small frames after it.
            if (frame.capacity() > (std::size_t{1} << 20)) std::string().swap(frame);
            else frame.clear();
        }
    }
    if (auto state = weak.lock()) state->disconnect();
}

void run_writer(std::weak_ptr<State> weak, std::shared_ptr<WriterQueue> queue, platform::UniqueFd pipe) {
    name_thread("youtube-browser-pipe-write");
    // A browser gone from its end answers EPIPE instead of a signal.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
        std::string frame;
        {
            std::unique_lock lk(queue->mu);
            queue->cv.wait(lk, [&] { return !queue->frames.empty() || queue->closed; });
            // The wait ended with nothing queued, so the queue must be closed.
            if (queue->frames.empty()) break;
            frame = std::move(queue->frames.front());
            queue->frames.pop_front();
        }
        {
            // The strong pointer ends with this block, so the writer does not keep the state alive
            // during the write. Frames still queued at a disconnect are dropped here, not written.
            const auto state = weak.lock();
            if (!state || !state->alive.load()) break;
        }
        // A failed write may leave half a frame in the pipe, after which the browser could not
        // find the next frame's start, so the connection ends.
        if (descriptor_io::write_all(pipe.get(), frame).failed()) break;
    }
    if (auto state = weak.lock()) state->disconnect();
}

// Removes a call's entry however the call ends: reply, error, time-out or
// the caller giving up.
struct PendingEntry {
    // Owning the state keeps the mutex and the map valid in the destructor, even if the connection
    // object went away during the wait.
    std::shared_ptr<State> state;
    std::uint64_t id = 0;
    ~PendingEntry() {
        std::lock_guard lk(state->pending_mu);
        state->pending.erase(id);
    }
};

// A JSON string literal.
std::string json_string(std::string_view text) { return write_sorted(Json(std::string(text))); }

}  // namespace

Result<std::shared_ptr<DevToolsConnection>> DevToolsConnection::start(platform::UniqueFd reply_read,
                                                                      platform::UniqueFd command_write) {
    auto state = std::make_shared<State>();
    state->wake = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    // The duplicate shares the counter of the original, so a write to state->wake is seen by the
    // reader, and it stays open after the state closes its own descriptor.
    platform::UniqueFd reader_wake(state->wake ? ::fcntl(state->wake.get(), F_DUPFD_CLOEXEC, 3) : -1);
    if (!state->wake || !reader_wake) {
        return browser_error("youtube_browser_reader_start_failed", "cannot prepare the pipe reader");
    }
    // The writer gets its queue from here, not from the state: a browser gone
    // at once has its reader disconnect, which takes the queue out of the
    // state, before the writer is started.
    auto queue = std::make_shared<WriterQueue>();
    state->writer = queue;
    // From here an early return destroys `connection`, whose destructor disconnects and so ends a
    // reader that was already started.
    std::shared_ptr<DevToolsConnection> connection(new DevToolsConnection(state));
    std::weak_ptr<State> weak = state;
    try {
        std::thread(run_reader, weak, std::move(reply_read), std::move(reader_wake)).detach();
    } catch (const std::system_error&) {
        return browser_error("youtube_browser_reader_start_failed", "cannot start the pipe reader");
    }
    try {
        std::thread(run_writer, weak, std::move(queue), std::move(command_write)).detach();
    } catch (const std::system_error&) {
        state->disconnect();
        return browser_error("youtube_browser_writer_start_failed", "cannot start the pipe writer");
    }
    return connection;
}

// A waiting send() keeps the state alive, so dropping the pointer would not wake it; the explicit
// disconnect does.
DevToolsConnection::~DevToolsConnection() { state_->disconnect(); }

void DevToolsConnection::disconnect() { state_->disconnect(); }

bool DevToolsConnection::alive() const { return state_->alive.load(); }

async::Broadcast<DevToolsEvent>::Receiver DevToolsConnection::subscribe() const { return state_->events.subscribe(); }

std::size_t DevToolsConnection::pending_calls_for_tests() const {
    std::lock_guard lk(state_->pending_mu);
    return state_->pending.size();
}

asio::awaitable<Result<Json>> DevToolsConnection::send(std::string method, Json params,
                                                       std::optional<std::string> session_id, CommandScope scope) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The connection object may be destroyed while this coroutine is suspended, so the code below
    // uses this copy and not `this`.
    const std::shared_ptr<State> state = state_;
    if (!is_allowed_method(method) || (method == "Runtime.evaluate" && scope != CommandScope::page_script)) {
        co_return browser_error("youtube_browser_cdp_method_forbidden", "the method " + method + " may not be sent");
    }
    if (!params.is_object()) {
        co_return browser_error("youtube_browser_cdp_request_invalid", "command parameters must be an object");
    }
    if (session_id && !valid_session_id(*session_id)) {
        co_return browser_error("youtube_browser_cdp_request_invalid", "the session id is not usable");
    }
    if (!state->alive.load()) co_return disconnected();

    // A call refused further down leaves a gap in the ids, which is harmless because replies are
    // matched by id and not by order.
    const std::uint64_t id = state->next_id.fetch_add(1);
    std::string text;
    text.reserve(128);
    // With id 7, "Page.enable", empty parameters and no session the text is
    // {"id":7,"method":"Page.enable","params":{}}, followed by the NUL.
    text += "{\"id\":";
    text += std::to_string(id);
    text += ",\"method\":";
    text += json_string(method);
    text += ",\"params\":";
    text += write_sorted(params);
    if (session_id) {
        text += ",\"sessionId\":";
        text += json_string(*session_id);
    }
    text += '}';
    // The NUL is added afterwards and not counted, so a text of exactly 262,144 bytes passes.
    if (text.size() > kMaxCommandBytes) {
        co_return browser_error("youtube_browser_cdp_request_too_large", "the command is too large to send");
    }
    text.push_back('\0');

    auto [slot_tx, slot_rx] = async::make_channel<Result<Json>>(1);
    {
        // Registered before the frame is queued: otherwise the reply could arrive first and be
        // dropped as unknown. With 32 calls waiting, the next one is refused at once.
        std::lock_guard lk(state->pending_mu);
        if (state->pending.size() >= kMaxPendingCalls) {
            co_return browser_error("youtube_browser_cdp_busy", "too many commands wait for the browser");
        }
        state->pending.emplace(id, std::move(slot_tx));
    }
    PendingEntry entry{state, id};
    {
        std::shared_ptr<WriterQueue> queue;
        {
            std::lock_guard lk(state->writer_mu);
            queue = state->writer;
        }
        if (!queue) co_return disconnected();
        bool queued = false;
        bool closed = false;
        {
            std::lock_guard lk(queue->mu);
            closed = queue->closed;
            // A full queue is not waited for: with 8 frames unwritten the caller gets "busy"
            // immediately.
            if (!closed && queue->frames.size() < kWriterQueueFrames) {
                queue->frames.push_back(std::move(text));
                queued = true;
            }
        }
        // A disconnect after this call's liveness check closes the queue; the
        // call is told the browser is gone, not that it is busy.
        if (closed) co_return disconnected();
        if (!queued) co_return browser_error("youtube_browser_cdp_busy", "the browser does not take commands fast enough");
        queue->cv.notify_one();
    }
    auto reply = slot_rx.receive();
    auto limit = async::sleep_for(kReplyLimit);
    // The first to finish wins and the other is cancelled; index 0 is the reply, 1 the limit. A
    // time-out does not take the command back: the browser may still carry it out, and its late
    // reply is ignored.
    auto outcome = co_await (std::move(reply) || std::move(limit));
    if (outcome.index() == 1) {
        co_return browser_error("youtube_browser_cdp_timeout", "the browser did not answer " + method + " in time");
    }
    auto& answer = std::get<0>(outcome);
    // Empty means the sender was destroyed without a reply, as disconnect() does.
    if (!answer) co_return disconnected();
    co_return std::move(*answer);
}

}  // namespace korvanel::youtube_browser
