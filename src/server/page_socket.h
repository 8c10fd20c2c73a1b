// The session loop shared by the overlay pages' own sockets (the emote
// wall, the throwing sticker, the music page): one session per open page.
//
// Every source of a session feeds one queue of events that the session takes
// one at a time: the page's messages, a keep-alive interval and the
// feature's own sources (its queue for the page, the realtime channel).
// Taking from one queue serves them in arrival order, so none starves, no
// message is ever taken by a wait that another source won, and the session
// is the only writer to the socket. Its sends are watched: a page that stops
// reading is dropped once a send takes longer than the feature's limit.
// Only the sockets' own files include this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/broadcast.h"
#include "core/async/channel.h"
#include "core/async/shutdown.h"
#include "core/json.h"
#include "runtime/realtime_channel.h"

namespace korvanel::runtime {
struct AppRuntime;
}

namespace korvanel::server {

class WebSocketSession;
struct SendWatch;

struct PageSocketLimits {
    std::chrono::steady_clock::duration keep_alive;     // a ping this often; the first at once
    std::chrono::steady_clock::duration silence_limit;  // no sign of life for longer ends the page
    std::chrono::steady_clock::duration send_limit;     // a send that takes longer drops the page
};

struct PageEvent {
    enum class Kind { outgoing, lagged, source_closed, page, page_ended, tick };
    Kind kind = Kind::tick;
    std::string text;  // outgoing: written to the page as is; page: what the page sent
};
using PageEvents = async::Sender<PageEvent>;

// The feature's sources. Each ends when the session raises `ended`; a wait
// that loses that race only loses what the ending session would not send.
//
// The dashboard language's envelopes (the rest of the channel does not
// concern the page); a lag is told, the page may have missed a change.
boost::asio::awaitable<void> forward_language(runtime::RealtimeReceiver receiver, PageEvents out,
                                              async::ShutdownSignal ended);
// Every message of a broadcast, written sorted.
boost::asio::awaitable<void> forward_messages(async::Broadcast<Json>::Receiver receiver, PageEvents out,
                                              async::ShutdownSignal ended);
// The feature's queue for this page; its end ends the session.
boost::asio::awaitable<void> forward_queue(async::Receiver<std::string> queue, PageEvents out,
                                           async::ShutdownSignal ended);
boost::asio::awaitable<void> forward_queue(async::Receiver<Json> queue, PageEvents out, async::ShutdownSignal ended);

// The dashboard language as the page is greeted with it (read on the
// blocking pool).
boost::asio::awaitable<std::string> current_language_text(std::shared_ptr<runtime::AppRuntime> runtime);

// One page's session. A feature derives from it, registers its page, then
// runs serve(): the greeting, then the events until one ends the session.
class PageSocketSession {
public:
    virtual ~PageSocketSession();

protected:
    PageSocketSession(std::shared_ptr<WebSocketSession> socket, PageSocketLimits limits);

    boost::asio::awaitable<void> serve();

    // Written before any other source starts; false ends the session.
    virtual boost::asio::awaitable<bool> greet();
    // Spawns the feature's sources on the socket's executor; `ended` is
    // raised when the session ends.
    virtual void start_sources(const PageEvents& out, const async::ShutdownSignal& ended) = 0;
    // A text message of the page; false ends the session.
    virtual boost::asio::awaitable<bool> on_page(std::string text) = 0;
    // A source missed messages.
    virtual boost::asio::awaitable<bool> on_lagged() = 0;
    // Asked on each keep-alive tick, after the silence check.
    virtual bool still_wanted(std::chrono::steady_clock::time_point now) const {
        (void)now;
        return true;
    }
    // The session has ended, the socket is not dropped yet.
    virtual void let_go() {}

    // A send within the send limit; false when it failed.
    boost::asio::awaitable<bool> send(std::string text);
    // The dashboard language read now, sent within the send limit.
    boost::asio::awaitable<bool> send_current_language(std::shared_ptr<runtime::AppRuntime> runtime);
    // A sign of life of the page: the silence limit counts from here.
    void note_activity();
    std::chrono::steady_clock::time_point connected_at() const { return connected_at_; }
    WebSocketSession& socket() { return *socket_; }

private:
    boost::asio::awaitable<bool> handle(PageEvent event);
    boost::asio::awaitable<bool> on_tick();

    std::shared_ptr<WebSocketSession> socket_;
    PageSocketLimits limits_;
    std::shared_ptr<SendWatch> watch_;
    async::ShutdownSignal ended_ = async::ShutdownSignal::create();
    std::chrono::steady_clock::time_point last_activity_{};
    std::chrono::steady_clock::time_point connected_at_{};
    std::uint64_t pongs_seen_ = 0;
};

}  // namespace korvanel::server
